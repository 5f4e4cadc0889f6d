/*
 * Copies the running program into the data directory under the user's home and writes the launch
 * agent that starts the copy at login. prepareMacInstallation drives the steps in order: data
 * directory, start path, program copy, agent file. The agent text names the installed copy, so the
 * copy has to be in place first. A relative start path is resolved against the directory held in
 * startDirectory, while samePath uses the working directory at the time of the call.
 */
#include "install.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_io.h"
#include "paths.h"
#include "platform.h"
#include "text.h"
#include "unique_fd.h"

namespace tavrel {
namespace {

// These leave group and others without access. The directory mode applies only to directories made
// here; existing ones keep theirs.
constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kProgramMode = 0700;
constexpr mode_t kLaunchAgentMode = 0600;

// Holds either the directory or the error that getcwd gave. The error is stored because nothing
// can report it before main; initialWorkingDirectory hands it out later.
struct StartDirectory {
  std::string dir;
  Error error;
  StartDirectory() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) {
      dir = buf;
    } else {
      error = Error::fromErrno("getwd", "", errno);
    }
  }
};

// Captured during static initialisation, before main can change directory.
const StartDirectory startDirectory;

// A file removed when it goes out of scope, unless kept.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::string path) : path_(std::move(path)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  // To be called only once the file has left its temporary name; until then every return deletes
  // it.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Creates path and every missing parent with mode; an existing directory, or
// a symbolic link to one, is accepted as it is.
Error makeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir", path, ENOTDIR);
  }
  const std::size_t slash = path.find_last_of('/');
  // A slash at position 0 means the parent is the root, and no slash means a single relative name;
  // both end the recursion. With only /a present, /a/b/c recurses to /a/b and then /a, which is
  // accepted, and b and c are made on the way back.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirectories(path.substr(0, slash), mode); e.failed()) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::fromErrno("mkdir", path, err);
  }
  return {};
}

// path made absolute against the current working directory and cleaned; ""
// when it is relative and the working directory is unknown.
std::string absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  // Given a null buffer, getcwd allocates the result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> wd(::getcwd(nullptr, 0), &std::free);
  if (wd == nullptr) return "";
  return joinPath({wd.get(), path});
}

// True when installed is a plain file of its own (no link of either kind)
// holding exactly the bytes of running; false also when either cannot be read.
bool holdsSameProgram(const std::string& running, const std::string& installed) {
  struct stat li;
  // A file with a second hard link is turned down because changing its mode would also change it
  // under the other name.
  if (::lstat(installed.c_str(), &li) != 0 || !S_ISREG(li.st_mode) || li.st_nlink != 1) {
    return false;
  }
  UniqueFd a(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd b(::open(installed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat sa, sb;
  // The inode comparison ties the opened file to the one lstat judged. Equal sizes let the loop
  // below stop at the end of running without looking for surplus bytes in installed.
  if (!a.valid() || !b.valid() || ::fstat(a.get(), &sa) != 0 || ::fstat(b.get(), &sb) != 0 ||
      !S_ISREG(sa.st_mode) || sb.st_ino != li.st_ino || sa.st_size != sb.st_size) {
    return false;
  }
  char bufA[64 * 1024], bufB[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(a.get(), bufA, sizeof bufA);
    // Even an interrupted read counts as a difference: a wrong false costs one more copy, a wrong
    // true would keep an old program.
    if (n < 0) return false;
    if (n == 0) return true;
    // read may return less than asked, so bufB is filled to the same n bytes before comparing:
    // 65536 bytes from one file may arrive as 40000 and 25536 from the other. An early end means
    // the files differ.
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::read(b.get(), bufB + got, static_cast<std::size_t>(n - got));
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(bufA, bufB, static_cast<std::size_t>(n)) != 0) return false;
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  // stat follows symbolic links, and device plus inode identify a file whatever its name. A
  // missing installed file gives false, so a first installation goes on to copy.
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Error initialWorkingDirectory(std::string* dir) {
  if (startDirectory.error.failed()) return startDirectory.error;
  *dir = startDirectory.dir;
  return {};
}

Error prepareMacInstallation(Installation* out) {
  *out = Installation{};

  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");

  const std::string dataDir = joinPath({home, "Library", "Application Support", "Tavrel"});
  if (Error e = makeDirectories(dataDir, kDirectoryMode); e.failed()) return e;

  const std::string installed = joinPath({dataDir, "TavrelHost"});

  std::string startDir;
  // Not returned at once: an absolute start path needs no start directory, so resolveStartPath
  // decides whether this error matters.
  const Error startDirError = initialWorkingDirectory(&startDir);
  std::string running;
  if (Error e = resolveStartPath(startedExecutablePath(), startDir, startDirError, &running);
      e.failed()) {
    return e;
  }

  // Compares only the text of the paths; links to the same file are caught by installProgram.
  if (!samePath(running, installed)) {
    if (Error e = installProgram(running, installed); e.failed()) return e;
  }

  const std::string logPath = joinPath({dataDir, "tavrel.log"});

  const std::string agentsDir = joinPath({home, "Library", "LaunchAgents"});
  if (Error e = makeDirectories(agentsDir, kDirectoryMode); e.failed()) return e;

  const std::string agentFile = joinPath({agentsDir, "com.tavrel.host.plist"});
  // Written on every run, even when the program was already in place.
  if (Error e = writeWholeFile(agentFile, launchAgentText(installed, logPath), kLaunchAgentMode);
      e.failed()) {
    return e;
  }

  // Filled in only after the last step that can fail, so a caller never sees a partly set
  // Installation.
  out->configPath = joinPath({dataDir, "config.json"});
  out->logPath = logPath;
  out->jobRecordPath = joinPath({dataDir, "job-file"});
  out->dataDir = dataDir;
  return {};
}

Error resolveStartPath(std::string_view raw, std::string_view startDir,
                       const Error& startDirError, std::string* path) {
  if (raw.empty()) return Error("cannot find executable path");
  if (raw[0] == '/') {
    *path = std::string(raw);
    return {};
  }
  if (startDirError.failed()) return startDirError;
  // With startDir /opt/app, ./host gives /opt/app/host, while ../host stays in the result as
  // /opt/app/../host. The path is not cleaned here; samePath does that for its comparison.
  if (raw.size() > 2 && raw.substr(0, 2) == "./") raw.remove_prefix(2);
  std::string result(startDir);
  result += '/';
  result += raw;
  *path = std::move(result);
  return {};
}

Error copyFile(const std::string& source, const std::string& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Error::fromErrno("open", source, errno);
  // Declared after the source, so on every way out the target closes first.
  UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return Error::fromErrno("open", target, errno);

  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", source, errno);
    }
    if (n == 0) break;
    if (Error e = writeAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n)), target); e.failed()) {
      return e;
    }
  }
  // Closed by hand because a late write error can surface here, and the destructor could not
  // return it.
  if (int err = out.close(); err != 0) return Error::fromErrno("close", target, err);
  return {};
}

Error installProgram(const std::string& running, const std::string& installed) {
  // Copying a file onto itself would empty it before it is read.
  if (sameFile(running, installed)) return {};
  // The same program started again from elsewhere: writing its bytes anew
  // would cost a full copy, and disk writes, on every such start.
  if (holdsSameProgram(running, installed)) {
    // Equal bytes say nothing about the mode, so it is set here too.
    if (::chmod(installed.c_str(), kProgramMode) != 0) {
      return Error::fromErrno("chmod", installed, errno);
    }
    return {};
  }

  // The temporary file goes into the same directory because rename cannot cross file systems. For
  // /d/TavrelHost the pattern is /d/.TavrelHost-XXXXXX.
  const std::size_t slash = installed.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : installed.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? installed : installed.substr(slash + 1);
  const std::string pattern = dir + "." + base + "-XXXXXX";
  std::string temp = pattern;

  // mkostemp writes the chosen name over the X characters in temp, while pattern stays intact for
  // the error text.
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return Error::fromErrno("mkostemp", pattern, errno);
  RemoveUnlessKept removeTemp(temp);
  if (int err = fd.close(); err != 0) return Error::fromErrno("close", temp, err);

  if (Error e = copyFile(running, temp); e.failed()) return e;
  // chmod, unlike the mode given at creation, is not narrowed by the umask.
  if (::chmod(temp.c_str(), kProgramMode) != 0) return Error::fromErrno("chmod", temp, errno);
  // Bytes and mode are complete by now, so the installed name goes from the old program to the new
  // one in one step.
  if (::rename(temp.c_str(), installed.c_str()) != 0) {
    return Error::fromErrno("rename " + temp, installed, errno);
  }
  removeTemp.keep();
  return {};
}

bool samePath(std::string_view a, std::string_view b) {
  return equalFold(absolutePath(a), absolutePath(b));
}

std::string escapeXML(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // The input is walked once and replacements go to out, so the ampersand of a reference is not
  // escaped again. Bytes of multibyte UTF-8 characters match no case and pass unchanged.
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launchAgentText(std::string_view program, std::string_view logFile) {
  const std::string escapedProgram = escapeXML(program);
  const std::string escapedLog = escapeXML(logFile);
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\"><dict>\n";
  text += "<key>Label</key><string>com.tavrel.host</string>\n";
  // Each array element reaches the program as one argument without a shell, so the space in
  // Application Support needs no quoting.
  text += "<key>ProgramArguments</key><array><string>";
  text += escapedProgram;
  text += "</string><string>--autostart</string></array>\n";
  // launchd starts the program when the agent is loaded, at login, and does not restart it after
  // it exits.
  text += "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>\n";
  text += "<key>StandardOutPath</key><string>";
  text += escapedLog;
  text += "</string><key>StandardErrorPath</key><string>";
  text += escapedLog;
  text += "</string>\n";
  text += "</dict></plist>\n";
  return text;
}

}  // namespace tavrel
