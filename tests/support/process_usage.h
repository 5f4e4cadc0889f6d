// What this process holds at one moment, for tests and benchmarks that look
// for growth over many cycles. Linux only: it reads /proc/self; elsewhere
// every figure is 0.
#pragma once

#include <cstddef>

namespace tavrel::testing {

struct ProcessUsage {
  std::size_t descriptors = 0;     // entries of /proc/self/fd
  std::size_t heapBytes = 0;       // allocated and not yet freed
  std::size_t residentBytes = 0;   // VmRSS
  std::size_t anonymousBytes = 0;  // RssAnon: resident and not backed by a file
};

// The figures now. The heap comes from the allocator's own count: glibc's
// mallinfo2 over every arena, or AddressSanitizer's when it replaces the
// allocator.
ProcessUsage currentUsage();

}  // namespace tavrel::testing
