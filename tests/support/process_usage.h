// What this process holds at one moment, for tests and benchmarks that look
// for growth over many cycles. The figures come from test_platform.h: compare
// them with figures taken the same way, on the same system.
#pragma once

#include <cstddef>

namespace tavrel::testing {

struct ProcessUsage {
  std::size_t descriptors = 0;     // open descriptors
  std::size_t heapBytes = 0;       // allocated and not yet freed
  std::size_t residentBytes = 0;   // resident now
  std::size_t anonymousBytes = 0;  // Linux: resident and not backed by a file;
                                   // macOS: the physical footprint
};

// The figures now. The heap comes from the allocator's own count (glibc's
// mallinfo2 over every arena, macOS's malloc zones), or AddressSanitizer's
// when it replaces the allocator.
ProcessUsage currentUsage();

// The heap figure of currentUsage() alone; -1 where the allocator cannot tell.
long long heapInUse();

}  // namespace tavrel::testing
