#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "system_trust.h"
#include "unique_fd.h"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;

Error writeProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno("open", path, errno);
  const ssize_t n = write(fd, text.data(), text.size());
  const int err = errno;
  close(fd);
  if (n != static_cast<ssize_t>(text.size())) return Error::fromErrno("write", path, err);
  return {};
}

bool sameDirectory(const char* a, const char* b) {
  struct stat sa {}, sb {};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// In a chroot "/" is a directory inside a mount whose mount point lies above
// it, and a mount's propagation is changed only at its mount point. The
// calling thread, whose root and working directory are its own once it has a
// mount namespace of its own, climbs to the namespace's root for the one call
// and comes back.
Error makeEveryMountPrivateAboveTheRoot() {
  const UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid() || !cwd.valid()) return Error::fromErrno("open", root.valid() ? "." : "/", errno);
  // A root below the working directory leaves ".." free to climb.
  Error climbed;
  if (chdir("/") != 0 || chroot("/proc") != 0) {
    climbed = Error::fromErrno("chroot", "/proc", errno);
  } else {
    for (int up = 0; up < 4096 && !sameDirectory(".", ".."); ++up) {
      if (chdir("..") != 0) {
        climbed = Error::fromErrno("chdir", "..", errno);
        break;
      }
    }
    if (climbed.ok() && chroot(".") != 0) climbed = Error::fromErrno("chroot", "the namespace's root", errno);
  }
  if (climbed.ok() && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    climbed = Error::fromErrno("mount --make-rprivate", "the namespace's root", errno);
  }
  if (fchdir(root.get()) != 0 || chroot(".") != 0 || fchdir(cwd.get()) != 0) {
    return Error::fromErrno("chroot", "back to the thread's root", errno);
  }
  return climbed;
}

}  // namespace

std::string whyNoSystemTrustCover() {
  if (geteuid() != 0) return "mounting over the system's trust store, even privately, needs root";
  // Root in a container may still be refused a mount namespace. A thread
  // tries: its namespace ends with it.
  std::string why;
  std::thread([&why] {
    if (unshare(CLONE_NEWNS) != 0) {
      why = "no mount namespace of a thread's own: " +
            Error::fromErrno("unshare", "CLONE_NEWNS", errno).text();
    }
  }).join();
  return why;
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
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return {};
  if (errno != EINVAL) return Error::fromErrno("mount --make-rprivate", "/", errno);
  return makeEveryMountPrivateAboveTheRoot();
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
  const bool bundleInDir = sys.bundle.rfind(sys.dir + "/", 0) == 0;
  if (!bundleInDir && fs::exists(sys.bundle)) {
    // A bundle elsewhere is covered by dir's, or by an empty file when dir
    // has none.
    std::string bundle = bundlePathIn(dir);
    if (!fs::exists(bundle)) {
      bundle = dir + ".no-bundle";
      std::ofstream(bundle, std::ios::trunc).close();
      if (!fs::exists(bundle)) return Error("cannot write " + bundle);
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
