// The most heap that a piece of code held at once, measured through the
// sanitizer allocator's hooks. The fuzz targets run on one thread.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <cstddef>

namespace tavrel::fuzz {

class HeapWatch {
 public:
  // Starts counting; the hooks are installed once per process.
  HeapWatch() {
    static const bool installed = install();
    (void)installed;
    live() = 0;
    peak() = 0;
    active() = true;
  }
  ~HeapWatch() { active() = false; }
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // Bytes above the level at construction, at the highest point so far.
  long long peakBytes() const { return peak(); }

 private:
  static long long& live() {
    static long long v = 0;
    return v;
  }
  static long long& peak() {
    static long long v = 0;
    return v;
  }
  static bool& active() {
    static bool v = false;
    return v;
  }

  static void onMalloc(const volatile void*, std::size_t size) {
    if (!active()) return;
    live() += static_cast<long long>(size);
    if (live() > peak()) peak() = live();
  }
  // Frees of blocks allocated before the watch began lower the level too, so
  // the peak is never overstated.
  static void onFree(const volatile void* p) {
    if (!active() || p == nullptr) return;
    live() -= static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
  }

  static bool install() { return __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0; }
};

}  // namespace tavrel::fuzz
