// A print service as it may be deployed on Go's own HTTP server: TLS on
// 127.0.0.1, HTTP/2 unless told otherwise, an idle limit on kept
// connections, and every request passed on to the service behind it.
// Standard library only.
package main

import (
	"crypto/tls"
	"crypto/x509"
	"flag"
	"log"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"time"
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	cert := flag.String("cert", "", "server certificate (PEM)")
	key := flag.String("key", "", "server key (PEM)")
	backend := flag.String("backend", "", "URL of the service behind this one")
	ca := flag.String("ca", "", "CA that signed the backend's certificate (PEM)")
	idle := flag.Duration("idle", 5*time.Second, "how long a kept connection may idle")
	http1 := flag.Bool("http1", false, "offer HTTP/1.1 only")
	flag.Parse()
	// One line per request: the client's address (one per connection),
	// method, path, protocol.
	log.SetFlags(0)

	target, err := url.Parse(*backend)
	if err != nil {
		log.Fatalf("backend: %v", err)
	}
	pem, err := os.ReadFile(*ca)
	if err != nil {
		log.Fatalf("ca: %v", err)
	}
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(pem) {
		log.Fatalf("ca: no certificate in %s", *ca)
	}
	proxy := httputil.NewSingleHostReverseProxy(target)
	// One backend connection per request: whatever the kept connections in
	// front do, the service behind sees each request once, on its own.
	proxy.Transport = &http.Transport{
		TLSClientConfig:   &tls.Config{RootCAs: roots},
		DisableKeepAlives: true,
	}
	// A slow body reaches the client as it comes.
	proxy.FlushInterval = -1

	server := &http.Server{
		Addr: *listen,
		Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			log.Printf("%s %s %s %s", r.RemoteAddr, r.Method, r.URL.Path, r.Proto)
			proxy.ServeHTTP(w, r)
		}),
		IdleTimeout: *idle,
	}
	if *http1 {
		server.TLSNextProto = map[string]func(*http.Server, *tls.Conn, http.Handler){}
	}
	log.Fatal(server.ListenAndServeTLS(*cert, *key))
}
