#include "e2e_proc.h"

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace tavrel::bench {
namespace {

// The number after "name:" in a /proc status file, 0 when absent.
uint64_t statusField(const std::string& path, const char* name) {
  std::ifstream in(path);
  std::string line;
  const std::size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':') {
      return std::strtoull(line.c_str() + len + 1, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

int64_t processCpuNs(pid_t pid) {
  // The process clock sums every thread, also the resolver threads that have
  // ended; /proc/<pid>/schedstat covers the main thread only.
  clockid_t clock;
  timespec ts;
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

ProcSample sampleProcess(pid_t pid) {
  ProcSample s;
  const std::string dir = "/proc/" + std::to_string(pid);
  s.cpuNs = processCpuNs(pid);
  if (s.cpuNs < 0) return s;
  const std::string status = dir + "/status";
  s.rssAnonKiB = statusField(status, "RssAnon");
  s.rssKiB = statusField(status, "VmRSS");
  s.peakRssKiB = statusField(status, "VmHWM");
  if (DIR* d = opendir((dir + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      s.voluntarySwitches +=
          statusField(dir + "/task/" + e->d_name + "/status", "voluntary_ctxt_switches");
    }
    closedir(d);
  }
  s.ok = s.rssKiB > 0;
  return s;
}

bool resetPeakRss(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace tavrel::bench
