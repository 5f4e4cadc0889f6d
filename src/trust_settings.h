// Trust settings as the Mac's Keychain keeps them (SecTrustSettings.h), in
// plain values, and what they say of a certificate as the root of a TLS
// server's chain. trust_store_mac.cc turns what the Security framework gives
// into these records; everything from there on is portable and tested
// anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel {

// The numbers SecTrustSettings.h gives the results (kSecTrustSettingsResult*).
enum TrustResult : std::int32_t {
  kTrustResultInvalid = 0,
  kTrustResultTrustRoot = 1,
  kTrustResultTrustAsRoot = 2,
  kTrustResultDeny = 3,
  kTrustResultUnspecified = 4,
};

// kSecTrustSettingsKeyUseSignCert: the key signs certificates, what a root
// of a server's chain is used for.
inline constexpr std::uint32_t kTrustKeyUseSignCert = 0x08;

// kSecPolicyAppleSSL's object identifier: the policy a TLS server is checked
// by.
inline constexpr char kTlsPolicyOid[] = "1.2.840.113635.100.1.3";

// One usage-constraints dictionary of a certificate's trust settings. A key
// that is absent stays nullopt (or false).
struct TrustSetting {
  // kSecTrustSettingsPolicy, as the policy's object identifier; absent: every
  // policy.
  std::optional<std::string> policyOid;
  // kSecTrustSettingsPolicyString: for the TLS policy a host name.
  std::optional<std::string> policyString;
  // kSecTrustSettingsApplication: the setting is for one application alone.
  bool forApplication = false;
  // kSecTrustSettingsKeyUsage, as its 32 bits (kSecTrustSettingsKeyUseAny is
  // all of them); absent: every use.
  std::optional<std::uint32_t> keyUsage;
  // kSecTrustSettingsResult; absent means kTrustResultTrustRoot.
  std::optional<std::int32_t> result;
  // kSecTrustSettingsAllowedError: an error to overlook. This program never
  // overlooks one; the setting's result counts all the same.
  std::optional<std::int32_t> allowedError;
  // A value of a key above was of the wrong type: the setting is passed over.
  bool unreadable = false;
};

// The domains in the order they are asked: a user's settings override an
// administrator's, which override the system's.
enum class TrustDomain { kUser = 0, kAdmin = 1, kSystem = 2 };
inline constexpr std::size_t kTrustDomains = 3;

// What a certificate's settings in one domain say of it as a TLS root.
enum class TrustVerdict { kNone, kRoot, kDenied };

// The verdict of one domain's settings for a certificate (settings as
// SecTrustSettingsCopyTrustSettings gives them):
// - no settings at all (an empty array): kRoot, "always trust";
// - otherwise the first setting that applies to a TLS server's root and has
//   a result other than Unspecified decides: TrustRoot and TrustAsRoot give
//   kRoot, Deny gives kDenied; none such: kNone.
// A setting applies when its policy (if any) is the TLS one, it is for no
// one application, and its key usage (if any) includes signing
// certificates. A setting for one host name cannot be honoured for only that
// host by a store that serves every server: its Deny is taken for all of
// them and its trust for none (kNone from it, the next setting decides).
// Unreadable settings and unknown results are passed over.
TrustVerdict domainVerdict(const std::vector<TrustSetting>& settings);

// A certificate (its DER bytes) with its settings in each domain; nullopt
// where the domain has none for it.
struct CertificateRecord {
  std::string der;
  std::array<std::optional<std::vector<TrustSetting>>, kTrustDomains> domains;
};

// The verdict for a certificate: that of the first domain, user, admin,
// system, whose verdict is not kNone; kNone when none has one.
TrustVerdict certificateVerdict(const CertificateRecord& record);

}  // namespace tavrel
