// What differs between macOS and Linux, behind one narrow interface:
// platform_mac.cc and platform_linux.cc implement it.
#pragma once

#include <spawn.h>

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

// Makes a curl easy handle trust the operating system's store: on Linux
// OpenSSL's default verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR,
// the bundle read only when the hashed directory alone does not trust the
// server (trust_store_linux.cc). Verification itself stays on.
Error useSystemTrustStore(void* curlEasyHandle);

// The platform's name in the User-Agent header.
inline constexpr char kUserAgentPlatform[] = "darwin";

}  // namespace tavrel
