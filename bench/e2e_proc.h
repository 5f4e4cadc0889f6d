// What /proc and the kernel's clocks tell about another process: its CPU time
// (every thread, those that have ended included), its wake-ups, its memory,
// and its peak memory since a chosen moment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::bench {

struct ProcSample {
  bool ok = false;
  int64_t cpuNs = 0;              // user + system, all threads
  uint64_t voluntarySwitches = 0;  // summed over the live threads
  uint64_t rssAnonKiB = 0;        // private anonymous pages resident
  uint64_t rssKiB = 0;            // everything resident
  uint64_t peakRssKiB = 0;        // the high-water mark of rssKiB
};

// Reads pid's figures now; ok is false when the process is gone.
ProcSample sampleProcess(pid_t pid);

// The CPU time pid has used so far (all threads), -1 when it is gone.
int64_t processCpuNs(pid_t pid);

// pid's resident high-water mark (VmHWM) in KiB, 0 when it is gone.
uint64_t peakRssKiB(pid_t pid);

// Sets pid's resident high-water mark to what is resident now, so a later
// peakRssKiB covers only what came after. False when the kernel refuses.
bool resetPeakRss(pid_t pid);

}  // namespace tavrel::bench

namespace tavrel::bench {

// One line of where a process's resident memory goes: a mapped file by its
// base name, or [heap], [stack], [anon] (every other anonymous mapping).
struct MemoryShare {
  std::string name;
  uint64_t rssKiB = 0;
  uint64_t anonKiB = 0;  // private anonymous pages, relocated data included
};

// pid's resident memory by mapping, largest first; empty when it is gone.
std::vector<MemoryShare> memoryShares(pid_t pid);

}  // namespace tavrel::bench
