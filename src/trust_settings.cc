#include "trust_settings.h"

namespace tavrel {
namespace {

// Whether the setting speaks of this program's use: the root of a TLS
// server's chain, checked for every server alike.
bool applies(const TrustSetting& s) {
  if (s.unreadable || s.forApplication) return false;
  if (s.policyOid && *s.policyOid != kTlsPolicyOid) return false;
  if (s.keyUsage && (*s.keyUsage & kTrustKeyUseSignCert) == 0) return false;
  return true;
}

}  // namespace

TrustVerdict domainVerdict(const std::vector<TrustSetting>& settings) {
  if (settings.empty()) return TrustVerdict::kRoot;
  for (const TrustSetting& s : settings) {
    if (!applies(s)) continue;
    const std::int32_t result = s.result.value_or(kTrustResultTrustRoot);
    if (result == kTrustResultDeny) return TrustVerdict::kDenied;
    // A trust for one host name is no trust for the others.
    if (s.policyString) continue;
    if (result == kTrustResultTrustRoot || result == kTrustResultTrustAsRoot) {
      return TrustVerdict::kRoot;
    }
  }
  return TrustVerdict::kNone;
}

TrustVerdict certificateVerdict(const CertificateRecord& record) {
  for (const auto& settings : record.domains) {
    if (!settings) continue;
    if (const TrustVerdict v = domainVerdict(*settings); v != TrustVerdict::kNone) return v;
  }
  return TrustVerdict::kNone;
}

}  // namespace tavrel
