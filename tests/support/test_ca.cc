/*
 * Builds an elliptic-curve CA and three server certificates in memory, then writes them as PEM
 * files for TLS tests. makeTestCertificates does the work through makeCert, which adds extensions
 * and signs, and through writeCert and writeKey. Errors travel back as Error values until an
 * accessor turns them into a test failure. testCertificates and untrustedCertificates each build
 * their set once and keep it in statics, under one temporary directory shared by the process.
 * distrustedForServers stands apart: it rereads a CA file and returns it with a rejection
 * attached.
 */
#include "test_ca.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace tavrel::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using File = std::unique_ptr<FILE, FileClose>;

// The most recent OpenSSL error as one line.
Error sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  // Drops whatever is left in OpenSSL's error queue, so that a later failure does not report an
  // entry from this one.
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(what + ": " + buf);
}

// P-256 keys: generated in microseconds, unlike RSA, and accepted everywhere.
Key newKey() { return Key(EVP_EC_gen("P-256")); }

// Builds an extension from its text form. ctx supplies the certificates that some values are
// computed from: "hash" needs the subject's public key, and "keyid" needs the issuer's subject key
// identifier, so both must be in place before the call.
Error addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return sslError(std::string("extension ") + value);
  int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  X509_EXTENSION_free(ext);
  if (added != 1) return sslError(std::string("add extension ") + value);
  return {};
}

struct Extension {
  int nid;
  const char* value;
};

// When a certificate is valid, in seconds from now.
struct Validity {
  long notBefore;
  long notAfter;
};
// An hour of slack before now covers clocks that disagree by a little.
constexpr Validity kValidNow{-3600, 30L * 24 * 3600};

// A certificate for key named cn, signed by issuerKey as issuer (or by key
// itself when issuer is null), with the given extensions.
Error makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
               std::initializer_list<Extension> extensions, Cert* out,
               Validity validity = kValidNow) {
  Cert cert(X509_new());
  if (!cert) return sslError("X509_new");
  X509* c = cert.get();
  X509_set_version(c, 2);  // v3
  BIGNUM* serial = BN_new();
  // At most 63 random bits keep the serial number positive and within eight bytes. The value is
  // written into the certificate's own serial field, so the BIGNUM can be freed on success and
  // failure alike.
  bool serialOk = serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
                  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(c)) != nullptr;
  BN_free(serial);
  if (!serialOk) return sslError("serial number");
  // Both offsets count from the current time, and a negative one lies in the past: -3600 makes the
  // certificate valid since an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(c), validity.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c), validity.notAfter);
  if (X509_set_pubkey(c, key) != 1) return sslError("X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(c);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1) {
    return sslError("subject name");
  }
  // Without an issuer the certificate is its own, which makes it self-signed. The subject name has
  // to be set by now, because it is copied as the issuer name below.
  X509* issuerCert = issuer != nullptr ? issuer : c;
  if (X509_set_issuer_name(c, X509_get_subject_name(issuerCert)) != 1) {
    return sslError("issuer name");
  }
  for (const Extension& e : extensions) {
    if (Error err = addExtension(c, issuerCert, e.nid, e.value); err.failed()) return err;
  }
  // The signature covers the fields set above, so signing comes last; a change after it would make
  // the signature invalid.
  if (X509_sign(c, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    return sslError("X509_sign");
  }
  *out = std::move(cert);
  return {};
}

// On success *out owns the stream, and closing the stream closes the descriptor too. The mode
// takes effect only when open creates the file, less the umask; an existing file is emptied and
// keeps its mode.
Error openForWrite(const std::string& path, mode_t mode, File* out) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    // close may change errno, so the reason fdopen failed is saved first.
    int err = errno;
    close(fd);
    return Error::fromErrno("fdopen", path, err);
  }
  out->reset(f);
  return {};
}

Error writeCert(const std::string& path, X509* cert) {
  File f;
  if (Error err = openForWrite(path, 0644, &f); err.failed()) return err;
  if (PEM_write_X509(f.get(), cert) != 1) return sslError("write " + path);
  // Buffered data may not reach the file until fclose, so its result is checked. release() gives
  // up ownership first; otherwise FileClose would close the stream a second time.
  if (fclose(f.release()) != 0) return Error::fromErrno("close", path, errno);
  return {};
}

Error writeKey(const std::string& path, EVP_PKEY* key) {
  File f;
  if (Error err = openForWrite(path, 0600, &f); err.failed()) return err;
  // No cipher and no passphrase are given, so the key is stored unencrypted and a server can load
  // it without a prompt.
  if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslError("write " + path);
  }
  if (fclose(f.release()) != 0) return Error::fromErrno("close", path, errno);
  return {};
}

// A directory made for the process and removed at exit with everything in it.
class ProcessDir {
 public:
  ProcessDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-ca-XXXXXX").string();
    // When mkdtemp fails path_ stays empty, which makeInProcessDir reports and the destructor
    // takes as nothing to remove.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;
  ~ProcessDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The files are attempted once, but a failure is reported on every call, so that each test asking
// for them fails and not just the first.
const TestCertificates& certificatesOnce(const char* subdir, TestCertificates* storage,
                                         const Error& made) {
  if (made.failed()) ADD_FAILURE() << "test certificates (" << subdir << "): " << made.text();
  return *storage;
}

TestCertificates makeInProcessDir(const char* subdir, Error* made) {
  // One directory serves both sets of certificates. The subdir names must differ, or the second
  // set would overwrite the first.
  static ProcessDir root;
  TestCertificates certs;
  if (root.path().empty()) {
    *made = Error("mkdtemp for the test certificates failed");
    return certs;
  }
  std::string dir = root.path() + "/" + subdir;
  std::error_code ec;
  std::filesystem::create_directory(dir, ec);
  if (ec) {
    *made = Error("mkdir " + dir + ": " + ec.message());
    return certs;
  }
  *made = makeTestCertificates(dir, &certs);
  return certs;
}

}  // namespace

// The CA comes first because its key signs the rest. Every certificate is ready in memory before
// the first file is written, and *out is assigned only after the last write, so a failure leaves
// it untouched.
Error makeTestCertificates(const std::string& dir, TestCertificates* out) {
  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return sslError("EC key generation");

  // Each CA gets a name of its own: OpenSSL looks issuers up by name, and two
  // CAs of one name in a trust store hide each other.
  unsigned char tag[4];
  if (RAND_bytes(tag, sizeof tag) != 1) return sslError("RAND_bytes");
  char caName[64];
  // The four random bytes become eight hex digits: 0a, 1b, 2c and 3d give "Tavrel Test CA
  // 0a1b2c3d".
  snprintf(caName, sizeof caName, "Tavrel Test CA %02x%02x%02x%02x", tag[0], tag[1], tag[2],
           tag[3]);
  Cert ca;
  Error err = makeCert(caKey.get(), caName, nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}},
                       &ca);
  if (err.failed()) return err;

  constexpr char kNames[] =
      "DNS:localhost,DNS:sub.localhost,DNS:other.localhost,IP:127.0.0.1,IP:::1";
  // The server certificates differ in names and validity but share serverKey, so the one key file
  // written below fits all three.
  auto serverCert = [&](const char* names, Validity validity, Cert* out) {
    return makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(),
                    {{NID_basic_constraints, "CA:FALSE"},
                     {NID_key_usage, "critical,digitalSignature"},
                     {NID_ext_key_usage, "serverAuth"},
                     {NID_subject_alt_name, names},
                     {NID_subject_key_identifier, "hash"},
                     {NID_authority_key_identifier, "keyid"}},
                    out, validity);
  };
  Cert server, expired, otherName;
  if (err = serverCert(kNames, kValidNow, &server); err.failed()) return err;
  // Valid from 172800 to 86400 seconds ago, that is, for one day that ended a day ago.
  if (err = serverCert(kNames, {-2L * 24 * 3600, -24L * 3600}, &expired); err.failed()) return err;
  // The subject's common name stays "localhost": a client must go by the
  // subjectAltName alone.
  if (err = serverCert("DNS:elsewhere.test", kValidNow, &otherName); err.failed()) return err;

  TestCertificates certs;
  certs.dir = dir;
  certs.caFile = dir + "/ca.pem";
  certs.caDir = dir + "/ca.d";
  certs.certFile = dir + "/server.pem";
  certs.keyFile = dir + "/server.key";
  certs.expiredCertFile = dir + "/server-expired.pem";
  certs.otherNameCertFile = dir + "/server-elsewhere.pem";

  std::error_code ec;
  std::filesystem::create_directory(certs.caDir, ec);
  if (ec) return Error("mkdir " + certs.caDir + ": " + ec.message());
  // OpenSSL looks a CA up in a directory by the hash of its subject name.
  char hashed[32];
  // The hash is padded to eight hex digits, and the suffix numbers certificates whose names share
  // a hash, starting at 0. A hash of 0x1a2b3c gives "/001a2b3c.0".
  snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(ca.get()));

  if (err = writeCert(certs.caFile, ca.get()); err.failed()) return err;
  if (err = writeCert(certs.caDir + hashed, ca.get()); err.failed()) return err;
  if (err = writeCert(certs.certFile, server.get()); err.failed()) return err;
  if (err = writeCert(certs.expiredCertFile, expired.get()); err.failed()) return err;
  if (err = writeCert(certs.otherNameCertFile, otherName.get()); err.failed()) return err;
  if (err = writeKey(certs.keyFile, serverKey.get()); err.failed()) return err;
  *out = certs;
  return {};
}

const TestCertificates& testCertificates() {
  static Error made;
  // The initializer runs once, even when threads race to it. It writes to made, so made has to be
  // declared before certs.
  static TestCertificates certs = makeInProcessDir("trusted", &made);
  return certificatesOnce("trusted", &certs, made);
}

const TestCertificates& untrustedCertificates() {
  static Error made;
  static TestCertificates certs = makeInProcessDir("untrusted", &made);
  return certificatesOnce("untrusted", &certs, made);
}

std::string distrustedForServers(const std::string& caFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(caFile.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // The rejection goes into the auxiliary trust data beside the certificate, not into its signed
  // part. The AUX writer includes that data; the plain PEM writer would leave it out.
  if (!cert || !out || X509_add1_reject_object(cert.get(), OBJ_nid2obj(NID_server_auth)) != 1 ||
      PEM_write_bio_X509_AUX(out.get(), cert.get()) != 1) {
    ADD_FAILURE() << "cannot write " << caFile << " as a distrusted root";
    return {};
  }
  char* data = nullptr;
  // data points into the memory BIO and has no terminating zero, so the string is copied by length
  // while out is still alive.
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace tavrel::testing
