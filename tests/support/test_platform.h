// What the tests need from the operating system where Linux and macOS spell
// it differently. test_platform_linux.cc and test_platform_mac.cc implement
// the platform calls (CMake picks one); test_platform.cc the portable rest.
// Tests and their support name none of the Linux-only or Apple-only calls
// themselves.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace tavrel::testing {

// A pipe whose two ends are close-on-exec. 0 on success; -1 with errno set
// and nothing left open on failure.
int pipeCloseOnExec(int fds[2]);

// socket(2) with the descriptor close-on-exec; -1 with errno set on failure.
int socketCloseOnExec(int domain, int type, int protocol = 0);

// accept(2) on listenFd with the new connection close-on-exec, the peer's
// address not asked for; -1 with errno set on failure.
int acceptCloseOnExec(int listenFd);

// Where macOS has no atomic close-on-exec (pipes, sockets, accepted
// connections), the flag is set right after the call. A child spawned by
// another thread in between could inherit the descriptor; the support code
// that spawns children (HostProcess, ServerProcess) closes every descriptor
// beyond the standard three in the child, so none leaks into them.

// Bytes written to the TCP connection at fd that may still be lost to a
// reset: on Linux those the peer has not acknowledged, on macOS those still
// in the send buffer. -1 when the system cannot tell.
int unsettledBytes(int fd);

// The modification time recorded in st.
timespec modificationTime(const struct stat& st);

// Ends the TCP connection at fd with a reset (no orderly close, no TLS
// goodbye) once the peer has what was written before, waiting at most 2 s
// for that. The descriptor number stays valid for its owner, now on a fresh
// unconnected socket: reads and writes on it fail and closing it is the
// owner's business, so a server library that owns fd never closes a number
// that was reused meanwhile.
void resetConnection(int fd);

}  // namespace tavrel::testing
