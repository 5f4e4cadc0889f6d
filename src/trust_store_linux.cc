// The Linux build's trust store: OpenSSL's default verify paths, made as
// X509_STORE_set_default_paths makes them: the file (SSL_CERT_FILE, else the
// system bundle) loaded first, then the hashed directory (SSL_CERT_DIR, else
// the system's) searched by name as a chain needs it. A certificate the file
// holds is found there first, with the trust the file gives it: a "TRUSTED
// CERTIFICATE" rejecting serverAuth (as p11-kit's bundles carry) stays
// rejected though the directory holds it plainly.
//
// One store serves the process: every SSL context libcurl makes (one per new
// connection) gets a reference to it. So the bundle (Debian's: 144
// certificates, 25-40 ms of CPU) is parsed once per process, not per
// connection, and every verdict is the default paths' whatever connections
// came before. libcurl 7.87 and later keep a store of their own per multi
// handle (CURLOPT_CA_CACHE_TIMEOUT); they put it into the context before
// calling the SSL_CTX callback, which replaces it.
//
// The store is made anew when SSL_CERT_FILE or SSL_CERT_DIR changes, or the
// file or a directory is replaced (the system's certificates updated while
// the host runs): a stat of each per new connection.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

#include "platform.h"
#include "trust_roots.h"

namespace tavrel {
namespace {

// The value of an environment variable OpenSSL reads, or its default.
std::string pathOrDefault(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : fallback;
}

// What the default paths would read now, each with its version.
std::string defaultPathsVersion() {
  const std::string file = pathOrDefault(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const std::string dirs = pathOrDefault(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::string version = file + '\n' + fileVersion(file.c_str()) + '\n' + dirs;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    version += '\n' + fileVersion(dirs.substr(start, end - start).c_str());
    start = end + 1;
  }
  return version;
}

// The process's store for the default paths as they are now, with a
// reference for the caller; nullptr when none could be made.
X509_STORE* sharedStore() {
  static std::mutex mutex;
  // Never freed at exit: OpenSSL may have been cleaned up by then.
  static X509_STORE* current = nullptr;
  static std::string version;
  const std::lock_guard<std::mutex> lock(mutex);
  std::string now = defaultPathsVersion();
  if (current == nullptr || now != version) {
    X509_STORE* store = X509_STORE_new();
    // A file or directory that cannot be read just adds nothing, and its
    // errors are cleared: they must not reach libcurl's error report.
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    // Connections made with the old one keep their reference.
    X509_STORE_free(current);
    current = store;
    version = std::move(now);
  }
  return X509_STORE_up_ref(current) == 1 ? current : nullptr;
}

CURLcode shareStore(CURL*, void* sslctx, void*) {
  X509_STORE* store = sharedStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  // Takes over the reference; the store libcurl put there loses its own.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  return CURLE_OK;
}

}  // namespace

bool systemRootsAsBlob() { return false; }

TrustOptions systemTrustOptions() {
  TrustOptions options;
  // libcurl would load its compiled-in bundle, which ignores SSL_CERT_FILE
  // and SSL_CERT_DIR; the shared store honours both.
  options.caFile.set = true;
  options.caDir.set = true;
  options.sslContext = shareStore;
  return options;
}

}  // namespace tavrel
