#include "process_usage.h"

#include <fstream>
#include <string>

#ifdef __linux__
#include <dirent.h>
#include <malloc.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_ASAN 1
#endif
#ifdef TAVREL_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace tavrel::testing {

#ifdef __linux__
namespace {

std::size_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The directory's own descriptor was open while it was read.
  return n > 0 ? n - 1 : 0;
}

// A "Name:   1234 kB" line of /proc/self/status, in bytes; 0 when missing.
std::size_t statusBytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

ProcessUsage currentUsage() {
  ProcessUsage u;
  u.descriptors = openDescriptors();
#ifdef TAVREL_ASAN
  u.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  u.heapBytes = m.uordblks + m.hblkhd;
#endif
  u.residentBytes = statusBytes("VmRSS");
  u.anonymousBytes = statusBytes("RssAnon");
  return u;
}
#else
ProcessUsage currentUsage() { return {}; }
#endif

}  // namespace tavrel::testing
