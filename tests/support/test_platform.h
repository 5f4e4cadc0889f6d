// What the tests need from the operating system where Linux and macOS spell
// it differently. test_platform_linux.cc and test_platform_mac.cc implement
// the platform calls (CMake picks one); test_platform.cc the portable rest.
// Tests and their support name none of the Linux-only or Apple-only calls
// themselves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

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

// What the system tells about a process, for checks of the program's use of
// descriptors and memory (Linux: /proc; macOS: libproc and malloc zones).

// The descriptors this process has open, in ascending order.
std::vector<int> openDescriptors();

// Bytes that the C library's allocator has handed out and not had back; -1
// where it cannot tell.
long long allocatorBytesInUse();

// Memory figures of process pid in bytes; 0 where unknown. The same measure
// on both sides of a comparison, never one system's figure against
// another's.
struct MemoryFigures {
  std::uint64_t resident = 0;   // resident now
  std::uint64_t anonymous = 0;  // Linux: resident and not backed by a file;
                                // macOS: the physical footprint
  std::uint64_t peak = 0;       // Linux: the peak resident size; macOS: the
                                // peak physical footprint
};
MemoryFigures memoryOf(pid_t pid);

// The path of the executable file that process pid runs; empty when unknown
// (no such process, or not ours to look at).
std::string executableOf(pid_t pid);

// Connections on the listening TCP socket at 127.0.0.1:port, held by process
// pid, that completed their handshake and were not accepted yet; -1 when
// that process has no such listener (or the system cannot tell).
int unacceptedConnections(pid_t pid, int port);

// Ends the TCP connection at fd with a reset (no orderly close, no TLS
// goodbye) once the peer has what was written before, waiting at most 2 s
// for that. The descriptor number stays valid for its owner, now on a fresh
// unconnected socket: reads and writes on it fail and closing it is the
// owner's business, so a server library that owns fd never closes a number
// that was reused meanwhile.
void resetConnection(int fd);

// Moves the calling thread, and every thread and process it starts from now
// on, into a network namespace of its own with only loopback up (Linux,
// root). False with the reason when that cannot be done (macOS has none).
bool enterOwnNetworkNamespace(std::string* why);

}  // namespace tavrel::testing
