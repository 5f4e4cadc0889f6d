// One session of the end-to-end benchmark: the world the host runs in (the
// stand-in print service, nginx in front of it, the byte-counting relay, the
// job files, a test CA) and the runs of the real TavrelHost in it. Each
// measurement lives in a file of its own: start-up (e2e_startup.cc), idle
// polls (e2e_idle.cc), downloads by the host and by curl (e2e_download.cc).
//
// The host is built with https://localhost:49443/ as its service; the relay
// listens there. It also holds 127.0.0.1:47651 while it runs, as every print
// host does, so run this where no other print host runs (a network namespace
// of its own will do).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "e2e_child.h"
#include "e2e_figures.h"
#include "e2e_options.h"
#include "e2e_relay.h"
#include "e2e_standin_admin.h"

namespace tavrel::bench {

constexpr int kServicePort = 49443;  // the host's built-in service origin
constexpr int kHttp2Port = 49444;
constexpr int kHttp1Port = 49445;
constexpr int kStandInPort = 49446;
constexpr char kToken[] = "be7c0ffee0000000000000000000000000000000000000000000000000000001";
constexpr int64_t kMs = 1'000'000;

class Session {
 public:
  explicit Session(Options o) : o_(std::move(o)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Stops everything the session started; removes its directory unless
  // --keep was given.
  ~Session();

  // Makes the directory, the certificates and the job files and starts the
  // stand-in, nginx and the relay. False with *error set on any failure.
  bool setUp(std::string* error);
  // One run against the listener of protocol ("h2" or "h1"): the starts, the
  // idle polls, a small and a big job, then the Go client on the same jobs
  // (when one was given) and curl on the same files.
  bool run(const std::string& protocol, RunFigures* f, std::string* error);
  const std::string& dir() const { return dir_; }

 private:
  struct Start {
    int64_t wallNs = -1;
    int64_t cpuNs = -1;
  };

  std::map<std::string, std::string> hostEnvironment() const;
  bool freshHome(std::string* error);
  std::string installedPath() const {
    return home_ + "/Library/Application Support/Tavrel/TavrelHost";
  }

  // e2e_startup.cc: starts the installed program as the login item would,
  // and waits for its first claim to reach the relay.
  bool startHost(Start* s, std::string* error);
  // The relay's hook for the first request of each connection.
  void onFirstRequest(uint32_t connection, int64_t atNs);
  // e2e_idle.cc
  bool idlePolls(RunFigures* f, std::string* error);
  // e2e_download.cc
  bool job(const std::string& file, int64_t bytes, DownloadFigures* f, std::string* error);
  bool curlDownload(const std::string& file, DownloadFigures* f, std::string* error);
  // The same job through the Go client, which claims it, downloads it into
  // TMPDIR, reports it and leaves.
  bool goDownload(const std::string& file, int64_t bytes, DownloadFigures* f, std::string* error);

  Options o_;
  std::string dir_, home_, tmp_, ca_;
  Relay relay_;
  Child nginx_, standIn_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<StandInAdmin> admin_;
  int jobsDone_ = 0;

  // Filled by the relay's hook: first request of each connection.
  std::mutex mu_;
  std::map<uint32_t, int64_t> firstRequestNs_;
  std::atomic<pid_t> watched_{-1};
  std::optional<Start> watchedStart_;
  int64_t watchedSpawnNs_ = 0;
};

}  // namespace tavrel::bench
