// TCP on the loopback address for tests: a listener on 127.0.0.1, its
// accepted connections and connections to it, every descriptor close-on-exec
// through the test-platform seam (test_platform.h).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>

namespace tavrel::testing {

// 127.0.0.1:port as a socket address.
sockaddr_in loopbackAddress(int port);

// A listening TCP socket on 127.0.0.1, closed when the object goes. It never
// accepts by itself: a connection waits in the backlog until accept() takes
// it, so a listener nobody accepts on completes TCP connections and then
// stays silent.
class LoopbackListener {
 public:
  // port 0: one the system picks. SO_REUSEADDR is set, so a fixed port whose
  // last connections are still in TIME_WAIT can be had again. On failure
  // ok() is false and error() names the call and the reason.
  explicit LoopbackListener(int port = 0, int backlog = 8);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int fd() const { return fd_; }

  // Waits for the next connection and returns it, close-on-exec and owned
  // by the caller; -1 on failure and once shutDown() was called.
  int accept();
  // Ends every accept(), also one blocked in another thread, for good. It
  // wakes the waiter through a pipe of the listener's own (shutting a
  // listening socket down does not wake accept on macOS); the descriptors
  // are closed by the destructor only, so their numbers are not reused while
  // another thread may still use them.
  void shutDown();

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::string error_;
};

// A TCP connection to 127.0.0.1:port, close-on-exec and owned by the caller;
// -1 with errno set when none could be made.
int connectLoopback(int port);

// A TCP port on 127.0.0.1 that was free a moment ago (another process may
// take it before it is used); 0, with the current test failed, when none
// could be had.
int freeLoopbackPort();

}  // namespace tavrel::testing
