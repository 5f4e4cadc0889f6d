// The trust store of a build that hands libcurl its roots as a blob (every
// Mac build; a Linux build with TAVREL_TRUST_BLOB): the system's roots read
// through readSystemRootRecords() and kept for the process, read again only
// when systemRootsVersion() changes.
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform.h"
#include "trust_roots.h"

namespace tavrel {
namespace {

const char* nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::shared_ptr<const std::string> systemRoots() {
  static std::mutex mutex;
  static std::shared_ptr<const std::string> roots;
  static std::string version;
  const std::lock_guard<std::mutex> lock(mutex);
  std::string now = systemRootsVersion();
  if (roots == nullptr || now != version) {
    roots = std::make_shared<const std::string>(rootsPem(readSystemRootRecords()));
    version = std::move(now);
  }
  return roots;
}

}  // namespace

bool systemRootsAsBlob() { return true; }

TrustOptions systemTrustOptions() {
  const char* file = nonEmptyEnvironment("SSL_CERT_FILE");
  // The system's roots are not read at all while a file replaces them.
  return blobTrustOptions(file, nonEmptyEnvironment("SSL_CERT_DIR"),
                          file != nullptr ? nullptr : systemRoots());
}

}  // namespace tavrel
