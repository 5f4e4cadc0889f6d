// The roots a connection trusts, handed to libcurl: as one PEM blob made from
// the system's certificates and their trust settings (the Mac's Keychain, or
// a Linux build's system bundle with TAVREL_TRUST_BLOB), or the file
// SSL_CERT_FILE names instead; SSL_CERT_DIR is a hashed directory trusted
// besides. curl_options.cc sets the options; the rest is decided here.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trust_settings.h"

namespace tavrel {

// The certificates certificateVerdict() makes roots, less every certificate
// that any record denies, each once in the order first met, as PEM
// "CERTIFICATE" blocks. Each once: LibreSSL (the Mac's libcurl) refuses a
// whole blob in which one certificate appears twice.
std::string rootsPem(const std::vector<CertificateRecord>& records);

// The certificates of a PEM bundle, in file order. A "CERTIFICATE" block is
// trusted by the system (an empty settings array in the system domain). A
// "TRUSTED CERTIFICATE" block carries OpenSSL's own trust settings, which a
// blob cannot carry on: its certificate is denied, so it is left out even
// where the bundle also lists it plainly. Blocks whose base64 does not
// decode are skipped.
std::vector<CertificateRecord> bundleRecords(std::string_view pem);

// The bytes of a certificate as one PEM "CERTIFICATE" block, appended to pem.
void appendPem(std::string& pem, std::string_view der);

// Where a curl handle takes its trust from. A Path that is set replaces
// libcurl's built-in default: with its path, or with none at all when the
// path is empty.
struct TrustOptions {
  struct Path {
    bool set = false;
    std::string path;
  };
  Path caFile;  // CURLOPT_CAINFO
  Path caDir;   // CURLOPT_CAPATH
  // CURLOPT_CAINFO_BLOB when not empty: a copy is handed over.
  std::shared_ptr<const std::string> blob;
  // The same three for an HTTPS proxy (CURLOPT_PROXY_CAINFO, ...).
  bool alsoForProxy = false;
  // CURLOPT_SSL_CTX_FUNCTION when set.
  curl_ssl_ctx_callback sslContext = nullptr;
};

// The options for trusting roots as a blob, certFile and certDir being the
// values of SSL_CERT_FILE and SSL_CERT_DIR (nullptr or empty when unset):
// - certFile set: that file instead of the roots; a file that cannot be read
//   or holds no PEM block adds nothing, as with OpenSSL's default paths (no
//   CA file at all);
// - otherwise the roots as a blob when there are any, else libcurl's
//   built-in CA file;
// - certDir set: that directory besides, otherwise none.
// All of it for an HTTPS proxy too.
TrustOptions blobTrustOptions(const char* certFile, const char* certDir,
                              std::shared_ptr<const std::string> roots);

// Whether this build hands the system's roots over as a blob: every Mac
// build, a Linux build with TAVREL_TRUST_BLOB (trust_store_blob.cc), not
// otherwise (trust_store_linux.cc).
bool systemRootsAsBlob();

// The system's certificates with their trust settings: the Keychain's
// (trust_store_mac.cc) or the system bundle's (trust_bundle_linux.cc). Empty
// when none could be read.
std::vector<CertificateRecord> readSystemRootRecords();

// Changes whenever readSystemRootRecords() may give something else; the
// roots are read again then. "" where they are read once per process.
std::string systemRootsVersion();

// What tells one state of the file or directory at path from another: its
// device, inode, size and change times ("-" when it cannot be looked at). A
// file replaced, as updates of the system's certificates replace theirs,
// gives another.
std::string fileVersion(const char* path);

}  // namespace tavrel
