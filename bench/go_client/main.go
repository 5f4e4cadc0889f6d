// tavrel-go-client: the end-to-end benchmark's peer, a print host's loop on
// Go's standard library alone: claim jobs, download each one's file into a
// temporary file, report it done, remove the file. It prints nothing; it
// leaves after -jobs jobs, or with status 1 on the first failure, or when
// -limit passes.
//
//	tavrel-go-client -base https://localhost:49443/ -token T [-jobs N] [-limit 600s]
//
// The service's certificate is checked against the system's roots, which
// SSL_CERT_FILE replaces, as it does for the print host. HTTP/2 is used where
// the server offers it in the TLS handshake, otherwise HTTP/1.1. The
// temporary files go to $TMPDIR.
package main

import (
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"net/url"
	"os"
	"time"
)

const userAgent = "TavrelHost/1.1.1 (darwin)"

type job struct {
	DownloadURL string `json:"download_url"`
	CompleteURL string `json:"complete_url"`
}

type client struct {
	http  *http.Client
	base  *url.URL
	token string
}

func (c *client) do(method, target string, body []byte) (*http.Response, error) {
	ref, err := url.Parse(target)
	if err != nil {
		return nil, err
	}
	var reader io.Reader
	if body != nil {
		reader = bytes.NewReader(body)
	}
	req, err := http.NewRequest(method, c.base.ResolveReference(ref).String(), reader)
	if err != nil {
		return nil, err
	}
	req.Header.Set("Authorization", "Bearer "+c.token)
	req.Header.Set("User-Agent", userAgent)
	if body != nil {
		req.Header.Set("Content-Type", "application/json")
	}
	return c.http.Do(req)
}

// claim returns the next job, or nil when there is none now.
func (c *client) claim() (*job, error) {
	resp, err := c.do("POST", "/api/host/jobs/next", nil)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	if resp.StatusCode == http.StatusNoContent {
		return nil, nil
	}
	if resp.StatusCode != http.StatusOK {
		return nil, fmt.Errorf("claim: status %d", resp.StatusCode)
	}
	var answer struct {
		Job job `json:"job"`
	}
	if err := json.NewDecoder(io.LimitReader(resp.Body, 1<<20)).Decode(&answer); err != nil {
		return nil, err
	}
	return &answer.Job, nil
}

// download copies the job's file into a new temporary file and returns its
// path; the file is removed again when the copy fails.
func (c *client) download(j *job) (string, error) {
	resp, err := c.do("GET", j.DownloadURL, nil)
	if err != nil {
		return "", err
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		return "", fmt.Errorf("download: status %d", resp.StatusCode)
	}
	f, err := os.CreateTemp("", "job-*.pdf")
	if err != nil {
		return "", err
	}
	_, err = io.Copy(f, resp.Body)
	if closeErr := f.Close(); err == nil {
		err = closeErr
	}
	if err != nil {
		os.Remove(f.Name())
		return "", err
	}
	return f.Name(), nil
}

func (c *client) report(j *job, status, text string) error {
	body, err := json.Marshal(map[string]string{"status": status, "error": text})
	if err != nil {
		return err
	}
	resp, err := c.do("POST", j.CompleteURL, body)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	io.Copy(io.Discard, io.LimitReader(resp.Body, 1<<20))
	if resp.StatusCode < 200 || resp.StatusCode > 299 {
		return fmt.Errorf("report: status %d", resp.StatusCode)
	}
	return nil
}

func run(c *client, jobs int, limit time.Duration) error {
	deadline := time.Now().Add(limit)
	for done := 0; done < jobs; {
		if time.Now().After(deadline) {
			return fmt.Errorf("%d of %d jobs done within %v", done, jobs, limit)
		}
		j, err := c.claim()
		if err != nil {
			return err
		}
		if j == nil {
			time.Sleep(4 * time.Second)
			continue
		}
		path, err := c.download(j)
		if err != nil {
			c.report(j, "failed", err.Error())
			return err
		}
		err = c.report(j, "done", "")
		os.Remove(path)
		if err != nil {
			return err
		}
		done++
	}
	return nil
}

func main() {
	base := flag.String("base", "", "the service's base URL")
	token := flag.String("token", "", "the paired token")
	jobs := flag.Int("jobs", 1, "jobs to handle before leaving")
	limit := flag.Duration("limit", 600*time.Second, "the longest run")
	flag.Parse()
	baseURL, err := url.Parse(*base)
	if err != nil || *base == "" || *token == "" {
		fmt.Fprintln(os.Stderr, "usage: tavrel-go-client -base URL -token T [-jobs N] [-limit D]")
		os.Exit(2)
	}
	transport := http.DefaultTransport.(*http.Transport).Clone()
	transport.Proxy = nil
	c := &client{
		http:  &http.Client{Transport: transport, Timeout: 45 * time.Second},
		base:  baseURL,
		token: *token,
	}
	if err := run(c, *jobs, *limit); err != nil {
		fmt.Fprintln(os.Stderr, "tavrel-go-client:", err)
		os.Exit(1)
	}
}
