// Start-up as the login item does it: the installed copy with --autostart,
// its output to the log file; exec to the first claim's arrival at the relay,
// and the host's CPU time read at that moment.
#include <chrono>
#include <mutex>
#include <thread>

#include "e2e_files.h"
#include "e2e_proc.h"
#include "e2e_session.h"

namespace tavrel::bench {

void Session::onFirstRequest(uint32_t connection, int64_t atNs) {
  // Read before the request is passed on: the host is now waiting for an
  // answer that cannot have come, so its CPU time stands still.
  const pid_t pid = watched_.exchange(-1);
  const int64_t cpu = pid > 0 ? processCpuNs(pid) : -1;
  std::lock_guard<std::mutex> lock(mu_);
  firstRequestNs_[connection] = atNs;
  if (pid > 0) watchedStart_ = Start{atNs - watchedSpawnNs_, cpu};
}

bool Session::startHost(Start* s, std::string* error) {
  host_ = std::make_unique<Child>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    watchedStart_.reset();
  }
  // As the launch agent starts it: the installed copy, "--autostart", and
  // the log file as standard output and error.
  const std::string log = home_ + "/Library/Application Support/Tavrel/tavrel.log";
  const std::map<std::string, std::string> env = hostEnvironment();
  if (!host_->start({installedPath(), "--autostart"}, env, log, error)) return false;
  // The claim comes milliseconds after the start, long after these are set.
  watchedSpawnNs_ = host_->startedNs();
  watched_ = host_->pid();
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (watchedStart_) {
        s->wallNs = watchedStart_->wallNs;
        s->cpuNs = watchedStart_->cpuNs;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watched_ = -1;
  *error = "no claim within 10 s of the start; the host's log:\n" + readText(log);
  return false;
}

}  // namespace tavrel::bench
