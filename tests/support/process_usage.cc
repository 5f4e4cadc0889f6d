/*
 * Takes its figures one after another, so other threads may change them in between.
 */
#include "process_usage.h"

#include <unistd.h>

#include "test_platform.h"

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

long long heapInUse() {
#ifdef TAVREL_ASAN
  // The sanitizer's allocator serves malloc here, so its count is the one that applies.
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  return allocatorBytesInUse();
#endif
}

ProcessUsage currentUsage() {
  ProcessUsage u;
  u.descriptors = openDescriptors().size();
  const long long heap = heapInUse();
  // An unknown heap of -1 becomes 0; cast to the unsigned field it would be huge.
  u.heapBytes = heap > 0 ? static_cast<std::size_t>(heap) : 0;
  const MemoryFigures memory = memoryOf(getpid());
  u.residentBytes = memory.resident;
  u.anonymousBytes = memory.anonymous;
  return u;
}

}  // namespace tavrel::testing
