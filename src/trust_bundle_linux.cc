// A Linux build with TAVREL_TRUST_BLOB takes the system's roots as the Mac
// takes the Keychain's: from the system bundle (OpenSSL's default CA file,
// /etc/ssl/certs/ca-certificates.crt on Debian), turned into records and
// handed over as one blob by the same code.
#include <openssl/x509.h>
#include <sys/stat.h>

#include "file_io.h"
#include "trust_roots.h"

namespace tavrel {
namespace {

// Far above any real bundle (Debian's is about 200 KiB); a bigger file is
// not read.
constexpr off_t kMaxBundleSize = 16 << 20;

const char* bundlePath() { return X509_get_default_cert_file(); }

}  // namespace

std::vector<CertificateRecord> readSystemRootRecords() {
  struct stat st {};
  std::string text;
  if (::stat(bundlePath(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBundleSize ||
      readWholeFile(bundlePath(), &text).failed()) {
    return {};
  }
  return bundleRecords(text);
}

std::string systemRootsVersion() { return fileVersion(bundlePath()); }

}  // namespace tavrel
