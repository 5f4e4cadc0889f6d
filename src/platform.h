// What differs between macOS and Linux, behind one narrow interface:
// platform_mac.cc and platform_linux.cc implement it.
#pragma once

#include <spawn.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "error.h"

namespace tavrel {

// The path under which the operating system started this program: on macOS
// the executable path the kernel handed to the process, which may be
// relative; on Linux the target of /proc/self/exe. Empty when unknown.
std::string startedExecutablePath();

// A pipe whose two ends are close-on-exec.
Error closeOnExecPipe(int fds[2]);

// A socket that is close-on-exec; -1 with errno set on failure.
int closeOnExecSocket(int domain, int type, int protocol);

// Arranges that a child started with these spawn attributes and file actions
// inherits no descriptor beyond 0, 1 and 2. Call after the file actions that
// set up those three.
Error closeOtherDescriptorsOnSpawn(posix_spawnattr_t* attr,
                                   posix_spawn_file_actions_t* actions);

// What a curl easy handle is told so that it trusts the operating system's
// store (trust_roots.h says what each field sets): on Linux one store per
// process of OpenSSL's default verify paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR (trust_store_linux.cc); on macOS, and on Linux built with
// TAVREL_TRUST_BLOB, the system's roots as one blob, or SSL_CERT_FILE
// instead, and SSL_CERT_DIR besides (trust_store_blob.cc). Verification
// itself stays on.
struct TrustOptions;
TrustOptions systemTrustOptions();

// Makes the kernel end a TCP connection once data it sent has gone
// unacknowledged for about limit (a dead network path), instead of
// retransmitting for many minutes: TCP_USER_TIMEOUT on Linux,
// TCP_RXT_CONNDROPTIME on macOS.
Error limitUnacknowledgedTime(int fd, std::chrono::seconds limit);

// What a TCP socket has carried so far, as its kernel counts it. Only
// differences between two readings of one socket mean anything.
struct SocketTraffic {
  // Grows when the socket takes bytes from the program to send; a byte that
  // may have reached the peer has grown it (Linux: bytes acknowledged plus
  // those still queued; macOS: new bytes transmitted plus those in the send
  // buffer, which can also shrink as earlier data is acknowledged).
  std::uint64_t out = 0;
  // Grows whenever data arrives from the peer (a connection's end alone
  // does not count).
  std::uint64_t in = 0;
  // Bytes taken but not yet acknowledged by the peer.
  std::uint64_t unacknowledged = 0;
};
Error socketTraffic(int fd, SocketTraffic* traffic);

// Now on a clock that keeps counting while the computer sleeps (and while
// the process is stopped): CLOCK_BOOTTIME on Linux, CLOCK_MONOTONIC on macOS.
std::chrono::nanoseconds sleepCountingNow();

// The platform's name in the User-Agent header.
inline constexpr char kUserAgentPlatform[] = "darwin";

}  // namespace tavrel
