#include "platform.h"

#include <curl/curl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavrel {
namespace {

struct StartDirectory {
  std::string dir;
  Error error;
  StartDirectory() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) {
      dir = buf;
    } else {
      error = Error::fromErrno("getwd", "", errno);
    }
  }
};

// Captured during static initialisation, before main can change directory.
const StartDirectory startDirectory;

}  // namespace

std::string startedExecutablePath() {
  // The path the kernel handed to the process, as given: possibly relative.
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::char_traits<char>::length(path.c_str()));
  return path;
}

Error initialWorkingDirectory(std::string* dir) {
  if (startDirectory.error.failed()) return startDirectory.error;
  *dir = startDirectory.dir;
  return {};
}

Error closeOtherDescriptorsOnSpawn(posix_spawnattr_t* attr, posix_spawn_file_actions_t*) {
  short flags = 0;
  if (int rc = posix_spawnattr_getflags(attr, &flags); rc != 0) {
    return Error::fromErrno("posix_spawnattr_getflags", "", rc);
  }
  if (int rc = posix_spawnattr_setflags(attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT); rc != 0) {
    return Error::fromErrno("posix_spawnattr_setflags", "", rc);
  }
  return {};
}

Error useSystemTrustStore(void*) {
  // Apple's libcurl verifies against the system keychain by default.
  return {};
}

}  // namespace tavrel
