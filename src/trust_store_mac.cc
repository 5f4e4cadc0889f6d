// The Mac build's system roots: the certificates the Keychain holds trust
// settings for in the user's and the administrator's domain, and the
// system's anchors, read through the Security framework and turned into
// plain records (trust_settings.h). What they make trusted, and how libcurl
// gets it, is portable code (trust_roots.h, trust_store_blob.cc): the
// system's libcurl on its own checks the file /etc/ssl/cert.pem, holding no
// root added to the Keychain.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trust_roots.h"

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

bool numberValue(const void* value, SInt32* out) {
  return value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID() &&
         CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, out);
}

// A CFString as UTF-8; false for anything else. Host names and object
// identifiers are short: a longer string is not read.
bool stringValue(const void* value, std::string* out) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return false;
  char buffer[1024];
  if (!CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer,
                          kCFStringEncodingUTF8)) {
    return false;
  }
  *out = buffer;
  return true;
}

// A trust setting's policy (a SecPolicyRef) as its object identifier.
bool policyOid(const void* policy, std::string* out) {
  if (CFGetTypeID(policy) != SecPolicyGetTypeID()) return false;
  CfRef<CFDictionaryRef> properties(SecPolicyCopyProperties(static_cast<SecPolicyRef>(const_cast<void*>(policy))));
  return properties.get() != nullptr &&
         stringValue(CFDictionaryGetValue(properties.get(), kSecPolicyOid), out);
}

// One usage-constraints dictionary, as SecTrustSettings.h describes it.
TrustSetting settingOf(const void* item) {
  TrustSetting s;
  if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) {
    s.unreadable = true;
    return s;
  }
  const auto entry = static_cast<CFDictionaryRef>(item);
  SInt32 number = 0;
  std::string text;
  if (const void* policy = CFDictionaryGetValue(entry, kSecTrustSettingsPolicy)) {
    if (policyOid(policy, &text)) s.policyOid = text;
    else s.unreadable = true;
  }
  if (const void* value = CFDictionaryGetValue(entry, kSecTrustSettingsPolicyString)) {
    // Only its presence matters to a store that serves every host.
    s.policyString = stringValue(value, &text) ? text : std::string();
  }
  s.forApplication = CFDictionaryContainsKey(entry, kSecTrustSettingsApplication);
  if (const void* value = CFDictionaryGetValue(entry, kSecTrustSettingsKeyUsage)) {
    if (numberValue(value, &number)) s.keyUsage = static_cast<std::uint32_t>(number);
    else s.unreadable = true;
  }
  if (const void* value = CFDictionaryGetValue(entry, kSecTrustSettingsResult)) {
    if (numberValue(value, &number)) s.result = number;
    else s.unreadable = true;
  }
  if (const void* value = CFDictionaryGetValue(entry, kSecTrustSettingsAllowedError)) {
    if (numberValue(value, &number)) s.allowedError = number;
    else s.unreadable = true;
  }
  return s;
}

// A certificate's settings in one domain; nullopt when it has none there.
std::optional<std::vector<TrustSetting>> settingsOf(SecCertificateRef cert,
                                                     SecTrustSettingsDomain domain) {
  CfRef<CFArrayRef> settings;
  if (SecTrustSettingsCopyTrustSettings(cert, domain, settings.out()) != errSecSuccess ||
      settings.get() == nullptr) {
    return std::nullopt;
  }
  std::vector<TrustSetting> out;
  for (CFIndex i = 0, n = CFArrayGetCount(settings.get()); i < n; ++i) {
    out.push_back(settingOf(CFArrayGetValueAtIndex(settings.get(), i)));
  }
  return out;
}

// The certificates of a CFArray with their DER bytes.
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

}  // namespace

// The system's anchors and the certificates an administrator or the user
// gave trust settings (a company's root for its proxy, installed through
// Keychain Access, `security add-trusted-cert` or a configuration profile;
// a root marked "Never Trust"), one record per certificate.
std::vector<CertificateRecord> readSystemRootRecords() {
  std::vector<CertificateRecord> records;
  std::map<std::string, std::size_t> index;
  auto recordOf = [&](std::string der) -> CertificateRecord& {
    const auto found = index.try_emplace(der, records.size());
    if (found.second) records.push_back(CertificateRecord{std::move(der), {}});
    return records[found.first->second];
  };
  const std::pair<SecTrustSettingsDomain, TrustDomain> domains[] = {
      {kSecTrustSettingsDomainUser, TrustDomain::kUser},
      {kSecTrustSettingsDomainAdmin, TrustDomain::kAdmin}};
  for (const auto& domain : domains) {
    CfRef<CFArrayRef> certs;
    // errSecNoTrustSettings when the domain has none.
    if (SecTrustSettingsCopyCertificates(domain.first, certs.out()) != errSecSuccess ||
        certs.get() == nullptr) {
      continue;
    }
    const std::size_t slot = static_cast<std::size_t>(domain.second);
    forEachCertificate(certs.get(), [&](SecCertificateRef cert, std::string der) {
      recordOf(std::move(der)).domains[slot] = settingsOf(cert, domain.first);
    });
  }
  // An anchor of the system is trusted unless a domain above says otherwise.
  CfRef<CFArrayRef> anchors;
  if (SecTrustCopyAnchorCertificates(anchors.out()) == errSecSuccess && anchors.get() != nullptr) {
    forEachCertificate(anchors.get(), [&](SecCertificateRef, std::string der) {
      recordOf(std::move(der)).domains[static_cast<std::size_t>(TrustDomain::kSystem)] =
          std::vector<TrustSetting>{};
    });
  }
  return records;
}

// The Keychain is read once per process, at the first request without
// SSL_CERT_FILE.
std::string systemRootsVersion() { return {}; }

}  // namespace tavrel
