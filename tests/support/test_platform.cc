#include "test_platform.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tavrel::testing {

void resetConnection(int fd) {
  // A reset throws away whatever the kernel has not delivered yet (small
  // writes may wait to be sent together), so the peer gets that first.
  for (int i = 0; i < 200 && unsettledBytes(fd) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Closing with a zero linger time sends the reset, on every kernel; the
  // closing is done by putting an unconnected socket in the number's place.
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  const int placeholder = socketCloseOnExec(AF_INET, SOCK_STREAM);
  if (placeholder < 0 || dup2(placeholder, fd) < 0) {
    // No placeholder: shutting both ways at least ends the connection.
    shutdown(fd, SHUT_RDWR);
  } else {
    fcntl(fd, F_SETFD, FD_CLOEXEC);  // dup2 does not carry the flag over
  }
  if (placeholder >= 0) close(placeholder);
}

}  // namespace tavrel::testing
