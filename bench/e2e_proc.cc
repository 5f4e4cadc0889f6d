/*
 * Reads another process's figures from its CPU clock and from the text files under /proc.
 * statusField() serves the single numbers, memoryShares() parses smaps by itself, and
 * resetPeakRss() restarts the high-water mark that later samples report. Nothing is kept between
 * calls, and the values of one sample are read one after another, not at a single instant.
 */
#include "e2e_proc.h"

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tavrel::bench {
namespace {

// The number after "name:" in a /proc status file, 0 when absent.
uint64_t statusField(const std::string& path, const char* name) {
  std::ifstream in(path);
  std::string line;
  const std::size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    // Matching from the line's start and up to the colon keeps "nonvoluntary_ctxt_switches" from
    // passing for "voluntary_ctxt_switches".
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

uint64_t peakRssKiB(pid_t pid) {
  return statusField("/proc/" + std::to_string(pid) + "/status", "VmHWM");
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
      // A thread that ends after readdir() listed it has no status file any more and adds 0.
      s.voluntarySwitches +=
          statusField(dir + "/task/" + e->d_name + "/status", "voluntary_ctxt_switches");
    }
    closedir(d);
  }
  // A zombie's status has no VmRSS line, so it reads as 0 and the sample is not ok.
  s.ok = s.rssKiB > 0;
  return s;
}

std::vector<MemoryShare> memoryShares(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, MemoryShare> byName;
  MemoryShare* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    // A field such as "Rss: 12 kB" has its colon before any blank or dash; a mapping's header line
    // has the dash of its address range first.
    const std::size_t colon = line.find(':');
    const bool field = colon != std::string::npos && colon > 0 &&
                       line.find(' ') > colon && line.find('-') > colon;
    if (!field) {
      // "start-end perms offset dev inode [path]": the path may hold blanks.
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode, path;
      words >> range >> perms >> offset >> dev >> inode;
      std::getline(words >> std::ws, path);
      std::string name = path.empty() ? "[anon]" : path;
      // "/usr/lib/libc.so.6" becomes "libc.so.6"; a name without a slash stays whole, as npos + 1
      // is 0.
      if (name[0] != '[') name = name.substr(name.find_last_of('/') + 1);
      // Mappings of the same name add up in one entry. The pointer stays valid while others are
      // inserted, since a std::map does not move its elements.
      current = &byName[name];
      current->name = name;
      continue;
    }
    if (current == nullptr) continue;
    const uint64_t kib = std::strtoull(line.c_str() + colon + 1, nullptr, 10);
    if (line.compare(0, colon, "Rss") == 0) current->rssKiB += kib;
    if (line.compare(0, colon, "Anonymous") == 0) current->anonKiB += kib;
  }
  std::vector<MemoryShare> out;
  for (auto& [name, share] : byName) {
    if (share.rssKiB > 0) out.push_back(share);
  }
  std::sort(out.begin(), out.end(),
            [](const MemoryShare& a, const MemoryShare& b) { return a.rssKiB > b.rssKiB; });
  return out;
}

bool resetPeakRss(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  // The text is buffered, so a refusal by the kernel may show only when fclose() flushes it.
  return std::fclose(f) == 0 && ok;
}

}  // namespace tavrel::bench
