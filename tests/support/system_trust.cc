#include "system_trust.h"

#ifdef __linux__

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

std::string resolved(const char* path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? std::string(path) : p.string();
}

Error writeWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Error("cannot write " + path);
  return {};
}

// The bundle's path relative to the directory when it lies inside it.
std::string bundleInsideDir(const SystemTrustPaths& sys) {
  const std::string prefix = sys.dir + "/";
  if (sys.bundle.compare(0, prefix.size(), prefix) != 0) return {};
  return sys.bundle.substr(prefix.size());
}

Error writeProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  const ssize_t n = write(fd, text.data(), text.size());
  const int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Error::fromErrno("write", path, err);
  return {};
}

}  // namespace

SystemTrustPaths systemTrustPaths() {
  return {resolved(X509_get_default_cert_dir()), resolved(X509_get_default_cert_file())};
}

Error pemCertificatesOf(const std::string& path, std::vector<std::string>* out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!in) return Error("cannot open " + path);
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    const bool written = pem && PEM_write_bio_X509(pem.get(), cert) == 1;
    X509_free(cert);
    if (!written) return Error("cannot write a certificate of " + path + " as PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(pem.get(), &data);
    out->emplace_back(data, static_cast<std::size_t>(n));
  }
  return {};
}

std::string bundlePathIn(const std::string& dir) {
  const SystemTrustPaths sys = systemTrustPaths();
  const std::string inside = bundleInsideDir(sys);
  return dir + "/" + (inside.empty() ? fs::path(sys.bundle).filename().string() : inside);
}

Error writeTrustDirectory(const std::string& dir, const std::vector<std::string>& bundle,
                          const std::vector<std::string>& hashed) {
  if (!bundle.empty()) {
    std::string all;
    for (const std::string& pem : bundle) all += pem;
    const std::string path = bundlePathIn(dir);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (Error e = writeWhole(path, all); e.failed()) return e;
  }
  for (const std::string& pem : hashed) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                 BIO_free);
    X509* cert = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
    if (cert == nullptr) return Error("not a PEM certificate");
    const unsigned long hash = X509_subject_name_hash(cert);
    X509_free(cert);
    for (int n = 0;; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/%08lx.%d", hash, n);
      if (fs::exists(dir + name)) continue;
      if (Error e = writeWhole(dir + name, pem); e.failed()) return e;
      break;
    }
  }
  return {};
}

std::string whyNoSystemTrustCover() {
  if (geteuid() != 0) return "mounting over the system's trust store, even privately, needs root";
  return {};
}

FileOpenCounter::FileOpenCounter(const std::string& path) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
    close(fd_);
    fd_ = -1;
  }
}

FileOpenCounter::~FileOpenCounter() {
  if (fd_ >= 0) close(fd_);
}

int FileOpenCounter::opens() {
  if (fd_ < 0) return -1;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if ((event->mask & IN_OPEN) != 0) ++opens_;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return opens_;
}

Error enterOwnMountNamespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) return Error::fromErrno("unshare", "CLONE_NEWNS", errno);
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return Error::fromErrno("unshare", "CLONE_NEWUSER|CLONE_NEWNS", errno);
    }
    if (Error e = writeProcFile("/proc/self/setgroups", "deny"); e.failed()) return e;
    if (Error e = writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        e.failed()) {
      return e;
    }
    if (Error e = writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        e.failed()) {
      return e;
    }
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error::fromErrno("mount --make-rprivate", "/", errno);
  }
  return {};
}

Error SystemTrustCover::cover(const std::string& dir) {
  uncover();
  const SystemTrustPaths sys = systemTrustPaths();
  auto bind = [this](const std::string& from, const std::string& onto) {
    if (mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return Error::fromErrno("mount --bind " + from, onto, errno);
    }
    mounted_.push_back(onto);
    return Error();
  };
  if (Error e = bind(dir, sys.dir); e.failed()) return e;
  if (bundleInsideDir(sys).empty() && fs::exists(sys.bundle)) {
    // A bundle elsewhere is covered by dir's, or by an empty file when dir
    // has none.
    std::string bundle = bundlePathIn(dir);
    if (!fs::exists(bundle)) {
      bundle = dir + ".no-bundle";
      if (Error e = writeWhole(bundle, ""); e.failed()) return e;
    }
    if (Error e = bind(bundle, sys.bundle); e.failed()) return e;
  }
  return {};
}

void SystemTrustCover::uncover() {
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  mounted_.clear();
}

}  // namespace tavrel::testing

#else  // !__linux__

namespace tavrel::testing {

SystemTrustPaths systemTrustPaths() { return {}; }
Error pemCertificatesOf(const std::string&, std::vector<std::string>*) {
  return Error("Linux only");
}
std::string bundlePathIn(const std::string& dir) { return dir + "/ca-certificates.crt"; }
Error writeTrustDirectory(const std::string&, const std::vector<std::string>&,
                          const std::vector<std::string>&) {
  return Error("Linux only");
}
std::string whyNoSystemTrustCover() { return "the system's trust store is covered on Linux only"; }
FileOpenCounter::FileOpenCounter(const std::string&) {}
FileOpenCounter::~FileOpenCounter() {}
int FileOpenCounter::opens() { return -1; }
Error enterOwnMountNamespace() { return Error("Linux only"); }
Error SystemTrustCover::cover(const std::string&) { return Error("Linux only"); }
void SystemTrustCover::uncover() {}

}  // namespace tavrel::testing

#endif
