// The Linux build's trust store: OpenSSL's default verify paths (SSL_CERT_FILE,
// else the system bundle; SSL_CERT_DIR, else the system's hashed directory),
// read as far as a handshake needs them.
//
// libcurl makes a new SSL_CTX, and with it a new store, for every new
// connection, and parsing Debian's whole bundle (144 certificates) costs
// 25-40 ms of CPU. A store here starts with the directory alone, through OpenSSL's
// hashed lookup, which reads only the certificates named as issuers in the
// chain being verified. Only when the directory alone does not trust the
// server is the file part of the default paths loaded into the store and the
// chain verified once more; the verdict is then the one the full default paths
// give. So:
// - a hashed directory holding what the bundle holds (Debian's
//   /etc/ssl/certs, where update-ca-certificates writes both) trusts exactly
//   what the bundle does, at the price of one or two small files per
//   handshake;
// - a directory without hash links (some distributions keep only bundles
//   there), or one lacking certificates the bundle has, fails first and then
//   loads the bundle: the cost and the verdict of the full default paths;
// - every refusal (unknown issuer, expired, ...) is decided by the full
//   default paths, so it costs what any connection cost before.
// libcurl 7.87 and later keep the store of a connection for the following ones
// of the same multi handle (CURLOPT_CA_CACHE_TIMEOUT, a day by default, when
// no CA file or path is set), so the certificates once read, and the bundle
// once loaded, serve those connections too; a mark on the store keeps the
// bundle from being loaded into it twice.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform.h"

namespace tavrel {
namespace {

// What this file has put into a store, kept in the store's own ex_data slot
// so that it travels with a store that libcurl hands on to later connections.
const char kDirectoryAdded = 'd';
const char kFileLoaded = 'f';

int markIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const void* markOf(X509_STORE* store) { return X509_STORE_get_ex_data(store, markIndex()); }

void mark(X509_STORE* store, const char* what) {
  X509_STORE_set_ex_data(store, markIndex(), const_cast<char*>(what));
}

// SSL_CERT_DIR (a ':'-separated list) when set, else the system's directory.
bool addDirectory(X509_STORE* store) {
  if (markOf(store) != nullptr) return true;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup == nullptr) return false;
  // A directory that cannot be read just finds nothing, as with OpenSSL's own
  // default paths; its errors must not reach libcurl's error report.
  ERR_set_mark();
  X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
  ERR_pop_to_mark();
  mark(store, &kDirectoryAdded);
  return true;
}

// SSL_CERT_FILE when set, else the system bundle.
void loadFile(X509_STORE* store) {
  addDirectory(store);
  ERR_set_mark();
  if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
    X509_LOOKUP_load_file(lookup, nullptr, X509_FILETYPE_DEFAULT);
  }
  ERR_pop_to_mark();
  mark(store, &kFileLoaded);
}

// Verifies ctx's chain once more in a context of its own on ctx's store and
// hands the outcome to ctx, as if ctx had been verified so.
int verifyAgain(X509_STORE_CTX* ctx) {
  X509_STORE_CTX* again = X509_STORE_CTX_new();
  if (again == nullptr || X509_STORE_CTX_init(again, X509_STORE_CTX_get0_store(ctx),
                                              X509_STORE_CTX_get0_cert(ctx),
                                              X509_STORE_CTX_get0_untrusted(ctx)) != 1) {
    X509_STORE_CTX_free(again);
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  // libssl set up ctx: purpose, security level, flags from libcurl, its own
  // callback and its handle for that callback.
  X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again), X509_STORE_CTX_get0_param(ctx));
  X509_STORE_CTX_set_verify_cb(again, X509_STORE_CTX_get_verify_cb(ctx));
  const int sslIndex = SSL_get_ex_data_X509_STORE_CTX_idx();
  X509_STORE_CTX_set_ex_data(again, sslIndex, X509_STORE_CTX_get_ex_data(ctx, sslIndex));

  const int verdict = X509_verify_cert(again);

  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(again);
  const int depth = X509_STORE_CTX_get_error_depth(again);
  X509* current = X509_STORE_CTX_get0_cert(ctx);
  if (chain != nullptr && depth >= 0 && depth < sk_X509_num(chain)) {
    current = sk_X509_value(chain, depth);
  }
  X509_STORE_CTX_set0_verified_chain(ctx, chain);
  X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(again));
  X509_STORE_CTX_set_error_depth(ctx, depth);
  X509_STORE_CTX_set_current_cert(ctx, current);
  X509_VERIFY_PARAM_move_peername(X509_STORE_CTX_get0_param(ctx), X509_STORE_CTX_get0_param(again));
  X509_STORE_CTX_free(again);
  return verdict;
}

// libssl's verification of the server's chain: the directory first, the full
// default paths when it does not trust.
int verifyDirectoryFirst(X509_STORE_CTX* ctx, void*) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  ERR_set_mark();
  const int verdict = X509_verify_cert(ctx);
  if (verdict > 0 || markOf(store) == &kFileLoaded) {
    ERR_clear_last_mark();
    return verdict;
  }
  // libcurl words a refusal from the first error queued: anything the first
  // attempt queued must not stand before the second's.
  ERR_pop_to_mark();
  loadFile(store);
  return verifyAgain(ctx);
}

CURLcode prepareTrust(CURL*, void* sslctx, void*) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslctx);
  if (!addDirectory(SSL_CTX_get_cert_store(ctx))) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_verify_callback(ctx, verifyDirectoryFirst, nullptr);
  return CURLE_OK;
}

}  // namespace

Error useSystemTrustStore(void* handle) {
  CURL* curl = static_cast<CURL*>(handle);
  // libcurl would use its compiled-in bundle and ignore SSL_CERT_FILE and
  // SSL_CERT_DIR; the store prepared here honours both.
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, prepareTrust);
  if (rc != CURLE_OK) return Error(std::string("trust store: ") + curl_easy_strerror(rc));
  return {};
}

}  // namespace tavrel
