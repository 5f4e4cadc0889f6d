// The sanitizer runtimes ask these functions for their defaults before main
// runs; options in the environment (ASAN_OPTIONS, ...) still win. Linked into
// sanitizer builds only. Compiling them in means a process started with a
// scrubbed environment, as the end-to-end tests start TavrelHost, still stops
// at the first report, with a stack and a distinct exit status, and still
// checks for leaks at exit where LeakSanitizer exists.
#include "sanitizer_defaults.h"

// Exit status of a process that a sanitizer stopped: distinct from every
// status the print host and the tests give themselves.
#define TAVREL_SANITIZER_EXIT "exitcode=86"

#define TAVREL_SANITIZER_COMMON \
  TAVREL_SANITIZER_EXIT ":halt_on_error=1:abort_on_error=0:print_stacktrace=1:" \
  TAVREL_SANITIZER_BUILD_OPTIONS ":"

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier): names the runtimes look up.
// Apple's clang has no LeakSanitizer on macOS: its AddressSanitizer refuses
// detect_leaks=1 ("not supported on this platform") before main. Leaks are
// checked on Linux only.
#if defined(__APPLE__)
#define TAVREL_SANITIZER_LEAKS ""
#else
#define TAVREL_SANITIZER_LEAKS "detect_leaks=1:"
#endif

const char* __asan_default_options() {
  return TAVREL_SANITIZER_COMMON TAVREL_SANITIZER_LEAKS
      "check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1";
}

const char* __ubsan_default_options() { return TAVREL_SANITIZER_COMMON; }

const char* __lsan_default_options() { return TAVREL_SANITIZER_COMMON; }
// NOLINTEND(bugprone-reserved-identifier)

}  // extern "C"
