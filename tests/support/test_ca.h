// Throwaway certificate authorities for tests, made with the OpenSSL API so no
// command-line tool is needed. The server certificate covers every name the
// tests use for the stand-in service: localhost, sub.localhost,
// other.localhost, 127.0.0.1 and ::1.
#pragma once

#include <string>

#include "error.h"

namespace tavrel::testing {

// The files of one CA and one server certificate it signed, all PEM.
struct TestCertificates {
  std::string dir;       // holds everything below
  std::string caFile;    // the CA certificate: an SSL_CERT_FILE for clients
  std::string caDir;     // a directory holding only the CA under its hashed
                         // name: an SSL_CERT_DIR for clients
  std::string certFile;  // the server certificate
  std::string keyFile;   // the server's private key (mode 0600)
  // Two more certificates for keyFile from the same CA, each unusable for the
  // names above in one way: one for those names that expired a day ago, one
  // valid now but only for the name "elsewhere.test".
  std::string expiredCertFile;
  std::string otherNameCertFile;
};

// Writes a fresh CA and a server certificate signed by it into dir, which must
// exist. On success fills *out; on failure returns the reason and leaves files
// behind in dir.
Error makeTestCertificates(const std::string& dir, TestCertificates* out);

// The process's test CA, made on first use in a temporary directory that is
// removed at exit. Fails the calling test (and returns empty paths) when the
// files cannot be made.
const TestCertificates& testCertificates();

// A second CA, unrelated to testCertificates(), with its own server
// certificate for the same names: a server using it must be refused by a
// client that trusts only the first CA. Made once per process, like above.
const TestCertificates& untrustedCertificates();

// The first certificate of the PEM file caFile as a "TRUSTED CERTIFICATE"
// that rejects TLS servers, as p11-kit's bundles mark a distrusted root (what
// `openssl x509 -addreject serverAuth -trustout` writes). Fails the calling
// test (and returns "") when it cannot be made.
std::string distrustedForServers(const std::string& caFile);

}  // namespace tavrel::testing
