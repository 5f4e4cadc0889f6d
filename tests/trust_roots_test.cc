// The portable half of the Mac's trust store: what a certificate's trust
// settings say of it as a TLS root, the roots made into one PEM blob, and
// what libcurl is told. The blob is read back with OpenSSL, a reader of its
// own.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_ca.h"
#include "trust_roots.h"
#include "trust_settings.h"

namespace tavrel {
namespace {

using testing::TempDir;

constexpr char kSmimePolicyOid[] = "1.2.840.113635.100.1.8";
constexpr std::uint32_t kKeyUseSignature = 0x01;
constexpr std::uint32_t kKeyUseAny = 0xffffffff;

TrustSetting setting(std::optional<std::int32_t> result) {
  TrustSetting s;
  s.result = result;
  return s;
}

const char* name(TrustVerdict v) {
  switch (v) {
    case TrustVerdict::kNone: return "none";
    case TrustVerdict::kRoot: return "root";
    case TrustVerdict::kDenied: return "denied";
  }
  return "?";
}

TEST(TrustSettingsTest, OneDomainsSettingsForATlsServersRoot) {
  auto with = [](std::optional<std::int32_t> result, auto change) {
    TrustSetting s = setting(result);
    change(s);
    return s;
  };
  auto policy = [](const char* oid) { return [oid](TrustSetting& s) { s.policyOid = oid; }; };
  auto usage = [](std::uint32_t bits) { return [bits](TrustSetting& s) { s.keyUsage = bits; }; };
  auto host = [](TrustSetting& s) { s.policyString = "print.example.com"; };
  auto app = [](TrustSetting& s) { s.forApplication = true; };
  auto allowed = [](TrustSetting& s) { s.allowedError = -2147409654; };  // expired
  auto unreadable = [](TrustSetting& s) { s.unreadable = true; };
  auto plain = [](TrustSetting&) {};
  const struct {
    const char* what;
    std::vector<TrustSetting> settings;
    TrustVerdict verdict;
  } cases[] = {
      {"an empty array: always trust", {}, TrustVerdict::kRoot},
      {"no result: TrustRoot", {setting(std::nullopt)}, TrustVerdict::kRoot},
      {"TrustRoot", {setting(kTrustResultTrustRoot)}, TrustVerdict::kRoot},
      {"TrustAsRoot", {setting(kTrustResultTrustAsRoot)}, TrustVerdict::kRoot},
      {"Deny", {setting(kTrustResultDeny)}, TrustVerdict::kDenied},
      {"Unspecified alone", {setting(kTrustResultUnspecified)}, TrustVerdict::kNone},
      {"Invalid alone", {setting(kTrustResultInvalid)}, TrustVerdict::kNone},
      {"an unknown result", {setting(9)}, TrustVerdict::kNone},
      {"Unspecified, then Deny", {setting(kTrustResultUnspecified), setting(kTrustResultDeny)},
       TrustVerdict::kDenied},
      {"the first deciding entry wins: TrustRoot before Deny",
       {setting(kTrustResultTrustRoot), setting(kTrustResultDeny)}, TrustVerdict::kRoot},
      {"the first deciding entry wins: Deny before TrustRoot",
       {setting(kTrustResultDeny), setting(kTrustResultTrustRoot)}, TrustVerdict::kDenied},
      {"the TLS policy", {with(kTrustResultTrustRoot, policy(kTlsPolicyOid))}, TrustVerdict::kRoot},
      {"another policy's Deny says nothing of TLS",
       {with(kTrustResultDeny, policy(kSmimePolicyOid))}, TrustVerdict::kNone},
      {"another policy's Deny, then TLS trust",
       {with(kTrustResultDeny, policy(kSmimePolicyOid)), with(kTrustResultTrustRoot, policy(kTlsPolicyOid))},
       TrustVerdict::kRoot},
      {"one application's trust", {with(kTrustResultTrustRoot, app)}, TrustVerdict::kNone},
      {"one application's Deny", {with(kTrustResultDeny, app)}, TrustVerdict::kNone},
      {"one host's trust is no trust for the others",
       {with(kTrustResultTrustRoot, host)}, TrustVerdict::kNone},
      {"one host's Deny is taken for every host", {with(kTrustResultDeny, host)}, TrustVerdict::kDenied},
      {"one host's trust, then a plain TrustRoot",
       {with(kTrustResultTrustRoot, host), setting(kTrustResultTrustRoot)}, TrustVerdict::kRoot},
      {"key usage: signing certificates", {with(kTrustResultTrustRoot, usage(kTrustKeyUseSignCert))},
       TrustVerdict::kRoot},
      {"key usage: any", {with(kTrustResultTrustRoot, usage(kKeyUseAny))}, TrustVerdict::kRoot},
      {"key usage: signatures alone", {with(kTrustResultDeny, usage(kKeyUseSignature))},
       TrustVerdict::kNone},
      {"an allowed error does not stop a TrustRoot", {with(kTrustResultTrustRoot, allowed)},
       TrustVerdict::kRoot},
      {"an allowed error alone trusts nothing", {with(kTrustResultUnspecified, allowed)},
       TrustVerdict::kNone},
      {"an unreadable entry is passed over",
       {with(kTrustResultTrustRoot, unreadable), with(kTrustResultDeny, plain)}, TrustVerdict::kDenied},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(name(domainVerdict(c.settings)), name(c.verdict)) << c.what;
  }
}

TEST(TrustSettingsTest, TheUsersSettingsOverrideTheAdministratorsOverrideTheSystems) {
  using Settings = std::optional<std::vector<TrustSetting>>;
  const Settings none;
  const Settings always = std::vector<TrustSetting>{};
  const Settings deny = std::vector<TrustSetting>{setting(kTrustResultDeny)};
  const Settings unspecified = std::vector<TrustSetting>{setting(kTrustResultUnspecified)};
  const struct {
    const char* what;
    Settings user, admin, system;
    TrustVerdict verdict;
  } cases[] = {
      {"no settings anywhere", none, none, none, TrustVerdict::kNone},
      {"a system anchor", none, none, always, TrustVerdict::kRoot},
      {"the user denies a system anchor", deny, none, always, TrustVerdict::kDenied},
      {"the administrator denies a system anchor", none, deny, always, TrustVerdict::kDenied},
      {"the user trusts what the administrator denies", always, deny, none, TrustVerdict::kRoot},
      {"the user says nothing: the administrator decides", unspecified, deny, always,
       TrustVerdict::kDenied},
      {"nobody decides", unspecified, unspecified, none, TrustVerdict::kNone},
      {"the system's own denial", none, none, deny, TrustVerdict::kDenied},
  };
  for (const auto& c : cases) {
    const CertificateRecord record{"der", {c.user, c.admin, c.system}};
    EXPECT_STREQ(name(certificateVerdict(record)), name(c.verdict)) << c.what;
  }
}

// The DER bytes of every certificate of a PEM text, read by OpenSSL; adds a
// failure when the text holds anything OpenSSL cannot read.
std::vector<std::string> derOfPem(const std::string& pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                               BIO_free);
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(cert);
  }
  return out;
}

// The first certificate of a PEM file as PEM, and as DER.
struct Cert {
  std::string pem;
  std::string der;
};
Cert certOf(const std::string& path) {
  Cert c{testing::readFile(path), {}};
  c.pem = c.pem.substr(0, c.pem.find("-----END CERTIFICATE-----") + 26);
  const std::vector<std::string> der = derOfPem(c.pem);
  if (der.size() == 1) c.der = der[0];
  return c;
}

class TrustRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(ca_.der.empty());
    ASSERT_FALSE(other_.der.empty());
    ASSERT_FALSE(server_.der.empty());
  }

  Cert ca_ = certOf(testing::testCertificates().caFile);
  Cert other_ = certOf(testing::untrustedCertificates().caFile);
  Cert server_ = certOf(testing::testCertificates().certFile);
};

TEST_F(TrustRootsTest, RootsLessTheDeniedEachOnceAsPem) {
  using Settings = std::optional<std::vector<TrustSetting>>;
  const Settings always = std::vector<TrustSetting>{};
  const Settings deny = std::vector<TrustSetting>{setting(kTrustResultDeny)};
  const Settings unspecified = std::vector<TrustSetting>{setting(kTrustResultUnspecified)};
  const std::vector<CertificateRecord> records = {
      {ca_.der, {std::nullopt, std::nullopt, always}},
      {other_.der, {always, std::nullopt, std::nullopt}},
      {ca_.der, {always, std::nullopt, std::nullopt}},  // listed again
      {server_.der, {unspecified, std::nullopt, std::nullopt}},
      // Trusted in one record, denied in another: denied.
      {other_.der, {deny, std::nullopt, always}},
  };
  const std::string pem = rootsPem(records);
  EXPECT_EQ(derOfPem(pem), std::vector<std::string>{ca_.der});
  EXPECT_EQ(pem, ca_.pem) << "not the PEM OpenSSL writes";

  EXPECT_EQ(rootsPem({}), "");
}

TEST_F(TrustRootsTest, ABundleListingARootTwiceYieldsEachCertificateOnce) {
  std::string crlf = other_.pem;
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.replace(at, 1, "\r\n");
  }
  const std::string bundle = "# comment before\n" + ca_.pem + "\n" + crlf + "\n" + ca_.pem +
                             "\n-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n" +
                             "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                             "trailing words\n";
  const std::vector<std::string> roots = derOfPem(rootsPem(bundleRecords(bundle)));
  EXPECT_EQ(roots, (std::vector<std::string>{ca_.der, other_.der}));

  // A root the bundle also lists with OpenSSL's trust settings cannot go on
  // with them: it is left out, its plain copy too.
  const std::string trusted = testing::distrustedForServers(testing::testCertificates().caFile);
  ASSERT_NE(trusted.find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
  EXPECT_EQ(derOfPem(rootsPem(bundleRecords(ca_.pem + trusted + other_.pem))),
            std::vector<std::string>{other_.der});

  // Cut off inside a block: what came before stands.
  EXPECT_EQ(derOfPem(rootsPem(bundleRecords(other_.pem + ca_.pem.substr(0, 100)))),
            std::vector<std::string>{other_.der});
}

TEST_F(TrustRootsTest, HandoffTakesSslCertFileInsteadAndSslCertDirBesides) {
  TempDir dir;
  testing::writeFile(dir / "ca.pem", ca_.pem);
  testing::writeFile(dir / "empty.pem", "no certificate here\n");
  const auto roots = std::make_shared<const std::string>(ca_.pem);
  const auto noRoots = std::make_shared<const std::string>();
  const std::string file = dir / "ca.pem";
  const std::string missing = dir / "missing.pem";
  const std::string empty = dir / "empty.pem";
  const struct {
    const char* what;
    const char* certFile;
    const char* certDir;
    std::shared_ptr<const std::string> roots;
    TrustOptions::Path caFile;
    bool blob;
    TrustOptions::Path caDir;
  } cases[] = {
      {"the roots", nullptr, nullptr, roots, {}, true, {true, ""}},
      {"no roots: libcurl's own file", nullptr, nullptr, noRoots, {}, false, {true, ""}},
      {"SSL_CERT_FILE instead", file.c_str(), nullptr, roots, {true, file}, false, {true, ""}},
      {"SSL_CERT_FILE unreadable: no file at all", missing.c_str(), nullptr, roots, {true, ""},
       false, {true, ""}},
      {"SSL_CERT_FILE without a certificate: no file at all", empty.c_str(), nullptr, roots,
       {true, ""}, false, {true, ""}},
      {"SSL_CERT_FILE empty: unset", "", nullptr, roots, {}, true, {true, ""}},
      {"SSL_CERT_DIR besides", nullptr, "/a:/b", roots, {}, true, {true, "/a:/b"}},
      {"both", file.c_str(), "/a", roots, {true, file}, false, {true, "/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TrustOptions o = blobTrustOptions(c.certFile, c.certDir, c.roots);
    EXPECT_EQ(o.caFile.set, c.caFile.set);
    EXPECT_EQ(o.caFile.path, c.caFile.path);
    EXPECT_EQ(o.blob != nullptr && !o.blob->empty(), c.blob);
    if (c.blob && o.blob != nullptr) {
      EXPECT_EQ(*o.blob, *c.roots);
    }
    EXPECT_EQ(o.caDir.set, c.caDir.set);
    EXPECT_EQ(o.caDir.path, c.caDir.path);
    EXPECT_TRUE(o.alsoForProxy) << "an HTTPS proxy is trusted alike";
    EXPECT_EQ(o.sslContext, nullptr);
  }
}

}  // namespace
}  // namespace tavrel
