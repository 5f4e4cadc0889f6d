// The Mac build's trust store: the roots the Keychain trusts for TLS, read
// once per process through the Security framework and handed to the system's
// libcurl, which on its own is built to check the file /etc/ssl/cert.pem,
// holding no root added to the Keychain. SSL_CERT_FILE names a file to trust
// instead, and SSL_CERT_DIR a hashed directory to trust as well, as OpenSSL's
// default paths do on Linux.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "platform.h"

namespace tavrel {
namespace {

// Owns one reference to a Core Foundation object: what a "Copy" or "Create"
// call handed over.
template <typename T>
class CfRef {
 public:
  CfRef() = default;
  explicit CfRef(T ref) : ref_(ref) {}
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  ~CfRef() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  T get() const { return ref_; }
  // Where a "Copy" call stores its result; for an empty holder only.
  T* out() { return &ref_; }

 private:
  T ref_ = nullptr;
};

// Whether a trust setting's policy (a SecPolicyRef on macOS) is the TLS one.
bool isTlsPolicy(const void* policy) {
  if (CFGetTypeID(policy) != SecPolicyGetTypeID()) return false;
  CfRef<CFDictionaryRef> properties(SecPolicyCopyProperties(static_cast<SecPolicyRef>(const_cast<void*>(policy))));
  if (properties.get() == nullptr) return false;
  const void* oid = CFDictionaryGetValue(properties.get(), kSecPolicyOid);
  return oid != nullptr && CFEqual(oid, kSecPolicyAppleSSL);
}

bool numberValue(const void* value, SInt32* out) {
  return value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, out);
}

enum class Verdict { kNone, kRoot, kDenied };

// What a certificate's trust settings in one domain say of it as the anchor
// of a TLS server's chain (SecTrustSettings.h describes the format). An entry
// counts only if this program's use meets all its constraints, so entries for
// another policy, one host name, one application or key usages without
// certificate signing are passed over. A denial in any entry wins.
Verdict verdictOf(SecCertificateRef cert, SecTrustSettingsDomain domain) {
  CfRef<CFArrayRef> settings;
  if (SecTrustSettingsCopyTrustSettings(cert, domain, settings.out()) != errSecSuccess ||
      settings.get() == nullptr) {
    return Verdict::kNone;
  }
  const CFIndex count = CFArrayGetCount(settings.get());
  // No entry at all: trusted as a root for every use.
  if (count == 0) return Verdict::kRoot;
  Verdict verdict = Verdict::kNone;
  for (CFIndex i = 0; i < count; ++i) {
    const void* item = CFArrayGetValueAtIndex(settings.get(), i);
    if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) continue;
    const auto entry = static_cast<CFDictionaryRef>(item);
    const void* policy = CFDictionaryGetValue(entry, kSecTrustSettingsPolicy);
    if (policy != nullptr && !isTlsPolicy(policy)) continue;
    if (CFDictionaryContainsKey(entry, kSecTrustSettingsPolicyString) ||
        CFDictionaryContainsKey(entry, kSecTrustSettingsApplication)) {
      continue;
    }
    if (const void* usage = CFDictionaryGetValue(entry, kSecTrustSettingsKeyUsage)) {
      SInt32 bits = 0;
      if (!numberValue(usage, &bits) ||
          (static_cast<uint32_t>(bits) & kSecTrustSettingsKeyUseSignCert) == 0) {
        continue;
      }
    }
    // Without a result the entry means "trust this root".
    SInt32 result = kSecTrustSettingsResultTrustRoot;
    if (const void* value = CFDictionaryGetValue(entry, kSecTrustSettingsResult)) {
      if (!numberValue(value, &result)) continue;
    }
    if (result == static_cast<SInt32>(kSecTrustSettingsResultDeny)) return Verdict::kDenied;
    if (result == static_cast<SInt32>(kSecTrustSettingsResultTrustRoot) ||
        result == static_cast<SInt32>(kSecTrustSettingsResultTrustAsRoot)) {
      verdict = Verdict::kRoot;
    }
  }
  return verdict;
}

// The certificates of a CFArray as their DER bytes.
template <typename Visit>
void forEachCertificate(CFArrayRef array, Visit visit) {
  for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
    const void* item = CFArrayGetValueAtIndex(array, i);
    if (item == nullptr || CFGetTypeID(item) != SecCertificateGetTypeID()) continue;
    const auto cert = static_cast<SecCertificateRef>(const_cast<void*>(item));
    CfRef<CFDataRef> der(SecCertificateCopyData(cert));
    if (der.get() == nullptr || CFDataGetLength(der.get()) <= 0) continue;
    visit(cert, std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(der.get())),
                            static_cast<std::size_t>(CFDataGetLength(der.get()))));
  }
}

void appendPem(std::string& pem, const std::string& der) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  pem += "-----BEGIN CERTIFICATE-----\n";
  std::size_t column = 0;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::size_t left = der.size() - i;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(der[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(der[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(der[i + 2]);
    const char quad[4] = {kDigits[(group >> 18) & 63], kDigits[(group >> 12) & 63],
                          left > 1 ? kDigits[(group >> 6) & 63] : '=',
                          left > 2 ? kDigits[group & 63] : '='};
    pem.append(quad, 4);
    column += 4;
    if (column == 64) {
      pem += '\n';
      column = 0;
    }
  }
  if (column != 0) pem += '\n';
  pem += "-----END CERTIFICATE-----\n";
}

// The roots the Keychain trusts for TLS, as one PEM bundle: the system's
// anchors and the certificates an administrator or the user marked trusted
// (a company's root for its proxy, installed through Keychain Access,
// `security add-trusted-cert` or a configuration profile), less those either
// marked "Never Trust". Empty when none could be read.
std::string readKeychainRoots() {
  std::set<std::string> roots;
  std::set<std::string> denied;
  for (const SecTrustSettingsDomain domain :
       {kSecTrustSettingsDomainAdmin, kSecTrustSettingsDomainUser}) {
    CfRef<CFArrayRef> certs;
    // errSecNoTrustSettings when the domain has none.
    if (SecTrustSettingsCopyCertificates(domain, certs.out()) != errSecSuccess ||
        certs.get() == nullptr) {
      continue;
    }
    forEachCertificate(certs.get(), [&](SecCertificateRef cert, std::string der) {
      switch (verdictOf(cert, domain)) {
        case Verdict::kRoot:
          roots.insert(std::move(der));
          break;
        case Verdict::kDenied:
          denied.insert(std::move(der));
          break;
        case Verdict::kNone:
          break;
      }
    });
  }
  CfRef<CFArrayRef> anchors;
  if (SecTrustCopyAnchorCertificates(anchors.out()) == errSecSuccess && anchors.get() != nullptr) {
    forEachCertificate(anchors.get(),
                       [&](SecCertificateRef, std::string der) { roots.insert(std::move(der)); });
  }
  std::string pem;
  for (const std::string& der : roots) {
    if (denied.count(der) == 0) appendPem(pem, der);
  }
  return pem;
}

// Read once, at the first request; the process keeps it for curl, which is
// told not to copy it.
const std::string& keychainRoots() {
  static const std::string pem = readKeychainRoots();
  return pem;
}

const char* nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Error useSystemTrustStore(void* handle) {
  CURL* curl = static_cast<CURL*>(handle);
  // The system's libcurl verifies with LibreSSL against /etc/ssl/cert.pem,
  // which holds neither the roots a user or a company added to the Keychain
  // nor the system's own changes to its roots. It is given the Keychain's
  // instead, or the file SSL_CERT_FILE names, as OpenSSL's default paths do
  // on Linux; SSL_CERT_DIR is a hashed directory trusted as well. The same
  // goes for an HTTPS proxy. Verification itself stays on.
  CURLcode rc = CURLE_OK;
  const char* variable = "";
  auto set = [&](CURLoption option, const char* name, auto value) {
    if (rc != CURLE_OK) return;
    rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK) variable = name;
  };
  if (const char* file = nonEmptyEnvironment("SSL_CERT_FILE")) {
    set(CURLOPT_CAINFO, "SSL_CERT_FILE", file);
    set(CURLOPT_PROXY_CAINFO, "SSL_CERT_FILE", file);
  } else if (const std::string& pem = keychainRoots(); !pem.empty()) {
    // CURLOPT_CAINFO_BLOB (7.77.0) replaces the CA file; below the floor of
    // 7.84.0 no libcurl is used (curl_features.h).
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, "the Keychain's roots", &blob);
    set(CURLOPT_PROXY_CAINFO_BLOB, "the Keychain's roots", &blob);
  }
  if (const char* dir = nonEmptyEnvironment("SSL_CERT_DIR")) {
    set(CURLOPT_CAPATH, "SSL_CERT_DIR", dir);
    set(CURLOPT_PROXY_CAPATH, "SSL_CERT_DIR", dir);
  }
  if (rc != CURLE_OK) {
    return Error(std::string("trust store: ") + variable + ": " + curl_easy_strerror(rc));
  }
  return {};
}

}  // namespace tavrel
