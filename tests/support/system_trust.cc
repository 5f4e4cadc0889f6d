/*
 * Locates OpenSSL's default trust store and builds a replacement directory laid out the way
 * OpenSSL would look it up. PEM texts split out of an existing file can be passed back in, either
 * joined into one bundle or stored singly under hashed names. Both the writer and callers get the
 * bundle's place from one function, so they agree on it.
 */
#include "system_trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

// Falls back to the path as given when it cannot be resolved, for instance because it does not
// exist.
std::string resolved(const char* path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? std::string(path) : p.string();
}

Error writeWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also catches a write that fails only then.
  out.close();
  if (!out) return Error("cannot write " + path);
  return {};
}

std::string bundleInsideDir(const SystemTrustPaths& sys) {
  // The trailing slash keeps a sibling such as /etc/ssl/certs2 from matching /etc/ssl/certs.
  const std::string prefix = sys.dir + "/";
  if (sys.bundle.compare(0, prefix.size(), prefix) != 0) return {};
  return sys.bundle.substr(prefix.size());
}

}  // namespace

SystemTrustPaths systemTrustPaths() {
  return {resolved(X509_get_default_cert_dir()), resolved(X509_get_default_cert_file())};
}

Error pemCertificatesOf(const std::string& path, std::vector<std::string>* out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!in) return Error("cannot open " + path);
  // A read that yields no certificate ends the loop, so a file without any succeeds and adds
  // nothing to out.
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    const bool written = pem && PEM_write_bio_X509(pem.get(), cert) == 1;
    X509_free(cert);
    if (!written) return Error("cannot write a certificate of " + path + " as PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(pem.get(), &data);
    out->emplace_back(data, static_cast<std::size_t>(n));
  }
  return {};
}

std::string bundlePathIn(const std::string& dir) {
  const SystemTrustPaths sys = systemTrustPaths();
  const std::string inside = bundleInsideDir(sys);
  return dir + "/" + (inside.empty() ? fs::path(sys.bundle).filename().string() : inside);
}

Error writeTrustDirectory(const std::string& dir, const std::vector<std::string>& bundle,
                          const std::vector<std::string>& hashed) {
  if (!bundle.empty()) {
    std::string all;
    for (const std::string& pem : bundle) all += pem;
    const std::string path = bundlePathIn(dir);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (Error e = writeWholeFile(path, all); e.failed()) return e;
  }
  for (const std::string& pem : hashed) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 BIO_free);
    X509* cert = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert == nullptr) return Error("not a PEM certificate");
    const unsigned long hash = X509_subject_name_hash(cert);
    X509_free(cert);
    // Certificates with equal subject hashes get .0, .1 and so on without gaps, because OpenSSL's
    // lookup counts up from 0 and stops at the first missing number.
    for (int n = 0;; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/%08lx.%d", hash, n);
      if (fs::exists(dir + name)) continue;
      if (Error e = writeWholeFile(dir + name, pem); e.failed()) return e;
      break;
    }
  }
  return {};
}

}  // namespace tavrel::testing
