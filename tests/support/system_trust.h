// The system's trust store as OpenSSL finds it (its default CA directory and
// bundle; on Debian both are /etc/ssl/certs, the bundle being
// ca-certificates.crt in it), replaced for a test or a benchmark by a
// directory it builds: mounted over the system's in a mount namespace of the
// calling thread's own, so that the rest of the process and the machine keep
// seeing the real one. Linux only; the mounts need root, or a process of one
// thread that can make a user namespace (enterOwnMountNamespace). The mounts
// and the open counter are system_trust_linux.cc's; system_trust_mac.cc only
// says that they are not there.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace tavrel::testing {

// Where OpenSSL looks when SSL_CERT_FILE and SSL_CERT_DIR are unset, with
// every symbolic link resolved.
struct SystemTrustPaths {
  std::string dir;     // X509_get_default_cert_dir(): /etc/ssl/certs on Debian
  std::string bundle;  // X509_get_default_cert_file(): /etc/ssl/certs/ca-certificates.crt
};
SystemTrustPaths systemTrustPaths();

// The certificates of a PEM file, each as its own PEM text, in file order.
Error pemCertificatesOf(const std::string& path, std::vector<std::string>* out);

// Fills the existing directory dir as the system's trust directory would be:
// when bundle is not empty, a file of the system bundle's name holding those
// PEM certificates one after another; and each of hashed in a file of its own
// under the name OpenSSL's directory lookup asks for (c_rehash's
// "<subject hash>.<n>").
Error writeTrustDirectory(const std::string& dir, const std::vector<std::string>& bundle,
                          const std::vector<std::string>& hashed);

// The path dir's bundle file gets from writeTrustDirectory.
std::string bundlePathIn(const std::string& dir);

// Empty when this process can cover the system's trust store for a thread of
// its own (Linux, as root, where a mount namespace can be had); otherwise why
// not, for a test's skip message.
std::string whyNoSystemTrustCover();

// Counts the times a file is opened from now on, by anyone (inotify).
class FileOpenCounter {
 public:
  explicit FileOpenCounter(const std::string& path);
  FileOpenCounter(const FileOpenCounter&) = delete;
  FileOpenCounter& operator=(const FileOpenCounter&) = delete;
  ~FileOpenCounter();

  // Opens since construction; -1 when they cannot be counted.
  int opens();

 private:
  // The inotify descriptor and the opens read from it; macOS counts nothing.
  [[maybe_unused]] int fd_ = -1;
  [[maybe_unused]] int opens_ = 0;
};

// Moves the calling thread into a mount namespace of its own whose mounts no
// longer propagate to the system's, in a chroot too (where "/" is no mount
// point: every mount from the namespace's root on is made private). As root
// any thread can; otherwise the process must still have one thread, and gets
// a user namespace that maps the user to root.
Error enterOwnMountNamespace();

// In the calling thread's mount namespace (enterOwnMountNamespace first):
// mounts dir over the system's trust directory, and its bundle over the
// system's bundle when that lies outside the directory. uncover() undoes it.
class SystemTrustCover {
 public:
  SystemTrustCover() = default;
  SystemTrustCover(const SystemTrustCover&) = delete;
  SystemTrustCover& operator=(const SystemTrustCover&) = delete;
  ~SystemTrustCover() { uncover(); }

  Error cover(const std::string& dir);
  void uncover();

 private:
  std::vector<std::string> mounted_;
};

}  // namespace tavrel::testing
