// Idle polls: two samples taken mid-pause, --polls claims apart: CPU,
// voluntary context switches, bytes each way and memory per poll.
#include <chrono>
#include <thread>

#include "e2e_proc.h"
#include "e2e_session.h"

namespace tavrel::bench {

bool Session::idlePolls(RunFigures* f, std::string* error) {
  // The first claim opened the connection; the next one is the first on a
  // kept connection. Samples are taken mid-pause, when the host is idle.
  const uint64_t first = relay_.activityPeriods();
  const int pollTimeoutMs = 15000;
  if (!relay_.waitForActivityPeriods(first + 1, pollTimeoutMs)) {
    *error = "the host stopped polling";
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const pid_t pid = host_->pid();
  const ProcSample a = sampleProcess(pid);
  const Totals ta = relay_.totals();
  if (!relay_.waitForActivityPeriods(first + 1 + static_cast<uint64_t>(o_.polls),
                                     (o_.polls + 2) * 5000)) {
    *error = "the host stopped polling";
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const ProcSample b = sampleProcess(pid);
  const Totals tb = relay_.totals();
  f->memory = memoryShares(pid);
  if (!a.ok || !b.ok) {
    *error = "the host ended while idle";
    return false;
  }
  const double n = o_.polls;
  f->toServicePerPoll = static_cast<double>(tb.toService - ta.toService) / n;
  f->fromServicePerPoll = static_cast<double>(tb.fromService - ta.fromService) / n;
  f->cpuPerPollMs = static_cast<double>(b.cpuNs - a.cpuNs) / n / 1e6;
  f->switchesPerPoll = static_cast<double>(b.voluntarySwitches - a.voluntarySwitches) / n;
  f->rssAnonMiB = static_cast<double>(b.rssAnonKiB) / 1024.0;
  f->rssMiB = static_cast<double>(b.rssKiB) / 1024.0;
  return true;
}

}  // namespace tavrel::bench
