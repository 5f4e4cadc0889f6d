/*
 * Converts both ways between PEM text and certificate records, and chooses what libcurl is given
 * to trust. bundleRecords() cuts a bundle into blocks, decodes each and files it under the system
 * domain as trusted or denied; rootsPem() asks certificateVerdict() about such records and encodes
 * the surviving roots through appendPem(). blobTrustOptions() then takes that text as its roots,
 * unless a certificate file replaces them. No state is kept between calls.
 */
#include "trust_roots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <utility>

namespace tavrel {
namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kDigits: the 6-bit value of a digit, or -1, which decodeBase64() takes as a
// reason to refuse the whole text.
int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The bytes of a PEM block's base64 body, white space ignored; false when it
// is not base64.
bool decodeBase64(std::string_view text, std::string* out) {
  out->clear();
  std::uint32_t group = 0;
  int digits = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = digitValue(c);
    // Padding may only end the text, so a digit after "=" is refused too.
    if (v < 0 || padding != 0) return false;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++digits == 4) {
      out->push_back(static_cast<char>(group >> 16));
      out->push_back(static_cast<char>(group >> 8));
      out->push_back(static_cast<char>(group));
      group = 0;
      digits = 0;
    }
  }
  // Digits left over must be 2 or 3, with "=" filling the group to exactly four; a single digit
  // holds only 6 bits, less than a byte.
  if (digits + padding != 0 && (digits + padding != 4 || digits < 2)) return false;
  // Two digits carry 12 bits, the last 4 of them filler: "QQ==" gives 16 and 16, group 1040, and
  // 1040 >> 4 is 65, "A".
  if (digits == 2) out->push_back(static_cast<char>(group >> 4));
  if (digits == 3) {
    out->push_back(static_cast<char>(group >> 10));
    out->push_back(static_cast<char>(group >> 2));
  }
  return !out->empty();
}

// The first DER element of bytes (a "TRUSTED CERTIFICATE" is the certificate
// followed by OpenSSL's trust settings); empty when its length does not fit.
std::string firstDerElement(const std::string& bytes) {
  if (bytes.size() < 2) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t length = byte(1);
  std::size_t header = 2;
  // With the high bit set, the low seven bits count the length bytes that follow: 82 03 10 (hex)
  // means two of them, a length of 784, a header of 4 and an element of 788 bytes.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // A count of 0 is the indefinite form, which DER does not allow; at most 4 bytes keeps the
    // shifts below within 32 bits.
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return {};
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
    header += count;
  }
  // Subtracting cannot wrap, as the checks above ensure that bytes holds the header, whereas
  // header + length could where size_t has 32 bits.
  if (length > bytes.size() - header) return {};
  return bytes.substr(0, header + length);
}

// Whether the file at path can be read and holds a PEM block: a CA file
// libcurl can load. Read only as far as the first block.
bool holdsPemBlock(const char* path) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::size_t kMaxRead = 16 << 20;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string window;
  std::size_t total = 0;
  bool found = false;
  char buf[4096];
  while (!found && total < kMaxRead) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    // What is kept of the previous read may hold the marker's beginning.
    window.erase(0, window.size() > kBegin.size() ? window.size() - kBegin.size() : 0);
    window.append(buf, static_cast<std::size_t>(n));
    found = window.find(kBegin) != std::string::npos;
  }
  ::close(fd);
  return found;
}

// Must hold a setting, since an empty array means "always trust"; this one names no policy, use or
// application, so domainVerdict() applies it and answers kDenied.
std::vector<TrustSetting> denial() {
  TrustSetting deny;
  deny.result = kTrustResultDeny;
  return {deny};
}

}  // namespace

void appendPem(std::string& pem, std::string_view der) {
  pem += "-----BEGIN CERTIFICATE-----\n";
  std::size_t column = 0;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const std::size_t left = der.size() - i;
    // Through unsigned char first: a byte of 0x80 or more in a signed char would spread ones over
    // the group's upper bits.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(der[i])) << 16;
    if (left > 1) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(der[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(der[i + 2]);
    const char quad[4] = {kDigits[(group >> 18) & 63], kDigits[(group >> 12) & 63],
                          left > 1 ? kDigits[(group >> 6) & 63] : '=',
                          left > 2 ? kDigits[group & 63] : '='};
    pem.append(quad, 4);
    column += 4;
    // Each group adds 4 columns, so 64 is met exactly, after 48 bytes.
    if (column == 64) {
      pem += '\n';
      column = 0;
    }
  }
  if (column != 0) pem += '\n';
  pem += "-----END CERTIFICATE-----\n";
}

std::string rootsPem(const std::vector<CertificateRecord>& records) {
  // Filled in a pass of its own, because a denial may come after the record that trusts the same
  // bytes. Both sets hold views into records, which must stay unchanged meanwhile.
  std::set<std::string_view> denied;
  for (const CertificateRecord& r : records) {
    if (certificateVerdict(r) == TrustVerdict::kDenied) denied.insert(r.der);
  }
  std::set<std::string_view> written;
  std::string pem;
  for (const CertificateRecord& r : records) {
    if (r.der.empty() || certificateVerdict(r) != TrustVerdict::kRoot) continue;
    if (denied.count(r.der) != 0 || !written.insert(r.der).second) continue;
    appendPem(pem, r.der);
  }
  return pem;
}

std::vector<CertificateRecord> bundleRecords(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<CertificateRecord> records;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t labelStart = pos + kBegin.size();
    const std::size_t labelEnd = pem.find(kDashes, labelStart);
    if (labelEnd == std::string_view::npos) break;
    const std::string_view label = pem.substr(labelStart, labelEnd - labelStart);
    const std::size_t bodyStart = labelEnd + kDashes.size();
    const std::string end = "-----END " + std::string(label) + "-----";
    const std::size_t bodyEnd = pem.find(end, bodyStart);
    // Without its matching END line a block has no known end, so the scan stops here and the
    // records found so far are kept.
    if (bodyEnd == std::string_view::npos) break;
    // Moved on before any of the skips below, so that a skipped block is not found again.
    pos = bodyEnd + end.size();

    const bool plain = label == "CERTIFICATE" || label == "X509 CERTIFICATE";
    if (!plain && label != "TRUSTED CERTIFICATE") continue;
    std::string bytes;
    if (!decodeBase64(pem.substr(bodyStart, bodyEnd - bodyStart), &bytes)) continue;
    CertificateRecord record;
    record.der = plain ? std::move(bytes) : firstDerElement(bytes);
    if (record.der.empty()) continue;
    // The user and admin domains stay nullopt, so this setting alone decides certificateVerdict().
    record.domains[static_cast<std::size_t>(TrustDomain::kSystem)] =
        plain ? std::vector<TrustSetting>{} : denial();
    records.push_back(std::move(record));
  }
  return records;
}

TrustOptions blobTrustOptions(const char* certFile, const char* certDir,
                              std::shared_ptr<const std::string> roots) {
  TrustOptions options;
  options.alsoForProxy = true;
  if (certFile != nullptr && *certFile != '\0') {
    // Set before the file is probed: if the probe fails, the path stays empty and libcurl's
    // built-in file is still replaced.
    options.caFile.set = true;
    // libcurl fails every connection on a CA file it cannot read or that
    // holds no certificate; OpenSSL's default paths just find nothing in it.
    if (holdsPemBlock(certFile)) options.caFile.path = certFile;
  } else if (roots != nullptr && !roots->empty()) {
    options.blob = std::move(roots);
  }
  options.caDir.set = true;
  if (certDir != nullptr) options.caDir.path = certDir;
  return options;
}

// A file that appears or vanishes changes the result as well, since "-" never equals the
// colon-separated form. stat() follows symbolic links, so pointing a link at another file shows in
// the inode.
std::string fileVersion(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime) + ":" +
         std::to_string(st.st_ctime);
}

}  // namespace tavrel
