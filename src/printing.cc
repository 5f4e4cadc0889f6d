/*
 * Prints a file by running lp and waiting for it to end. printFile turns the job into arguments,
 * and runCombined finds the program through PATH, spawns it with standard output and standard
 * error on one pipe, collects that text and reaps the child. A failure comes back as an Error,
 * which printFile joins with whatever the program printed. Everything happens on the calling
 * thread, which is blocked until the child has finished.
 */
#include "printing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "paths.h"
#include "platform.h"
#include "text.h"
#include "unique_fd.h"

extern char** environ;

namespace tavrel {
namespace {

// Owns a file action list for the length of a scope. A constructor cannot return the init result,
// so it is kept in rc_: callers check initResult() before using get(), and the destructor destroys
// only what was initialised. Copying is off because two owners would destroy the same list twice.
class SpawnFileActions {
 public:
  SpawnFileActions() { rc_ = posix_spawn_file_actions_init(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() {
    if (rc_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  int initResult() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int rc_;
};

// The same ownership scheme as SpawnFileActions, for the spawn attributes.
class SpawnAttr {
 public:
  SpawnAttr() { rc_ = posix_spawnattr_init(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() {
    if (rc_ == 0) posix_spawnattr_destroy(&attr_);
  }
  int initResult() const { return rc_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // Directories are ruled out first, as their execute bit means permission to search and would
  // pass the check below.
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  // Some sandboxes refuse the faccessat2 call outright; the mode bits are
  // then the best answer there is.
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

Error execError(std::string_view name, std::string_view reason) {
  return Error("exec: \"" + std::string(name) + "\": " + std::string(reason));
}

}  // namespace

// Options come first and the path last. Copies below 1 become 1: Copies 0, Duplex 1 and Color
// "mono" give -n 1 -o sides=two-sided-long-edge -o ColorModel=Gray and then the path.
std::vector<std::string> lpArguments(const std::string& path, const printJob& job) {
  std::vector<std::string> args = {"-n", std::to_string(std::max<int64_t>(job.Copies, 1))};
  if (job.Duplex != 0) {
    args.push_back("-o");
    args.push_back("sides=two-sided-long-edge");
  }
  if (job.Color == "mono") {
    args.push_back("-o");
    args.push_back("ColorModel=Gray");
  }
  args.push_back(path);
  return args;
}

// Tries the directories of pathList from left to right and stops at the first executable match. An
// empty list has no entries, but an empty entry counts: "/bin:" is tried as "/bin" and then "",
// where joinPath yields the bare name, a relative path. A relative match ends the search with an
// error even if a later directory holds the program, and *found is set all the same.
Error lookPath(std::string_view name, std::string_view pathList, std::string* found) {
  std::string_view rest = pathList;
  bool more = !rest.empty();
  while (more) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    more = colon != std::string_view::npos;
    if (more) rest = rest.substr(colon + 1);

    std::string candidate = joinPath({dir, name});
    if (!isExecutableFile(candidate)) continue;
    // Has to be read before candidate is moved from.
    const bool relative = candidate[0] != '/';
    *found = std::move(candidate);
    // Running a program found through "." would let whoever controls the
    // working directory choose what runs.
    if (relative) {
      return execError(name, "cannot run executable found relative to current directory");
    }
    return {};
  }
  return execError(name, "executable file not found in $PATH");
}

// Turns a waitpid status into text: a normal end with code 1 gives "exit status 1", a death by
// signal gives the signal's name, or its number when strsignal has none.
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* sigName = strsignal(sig);
    std::string text = "signal: ";
    text += sigName != nullptr ? sigName : "signal " + std::to_string(sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

// Text is appended to *output as it arrives, so the caller has what the program printed even when
// an error is returned. args leaves out the program name, which is added as argv[0] exactly as
// given, not as the path found.
Error runCombined(std::string_view name, const std::vector<std::string>& args,
                  std::string* output) {
  const char* pathEnv = getenv("PATH");
  std::string program;
  if (Error err = lookPath(name, pathEnv != nullptr ? pathEnv : "", &program); err.failed()) {
    return err;
  }

  const std::string argv0(name);
  std::vector<char*> argv;
  // posix_spawn wants pointers to non-const char. They borrow the storage of argv0 and args, so
  // both must stay unchanged until the spawn.
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& arg : args) {
    // The child would see the argument cut short at the NUL: a different file.
    if (arg.find('\0') != std::string::npos) {
      return Error::fromErrno("fork/exec", program, EINVAL);
    }
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  UniqueFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return Error::fromErrno("open", "/dev/null", errno);
  int fds[2];
  if (Error err = closeOnExecPipe(fds); err.failed()) return err;
  // From here both ends are owned, so each early return below closes them.
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnFileActions actions;
  if (int rc = actions.initResult(); rc != 0) {
    return Error::fromErrno("posix_spawn_file_actions_init", "", rc);
  }
  SpawnAttr attr;
  if (int rc = attr.initResult(); rc != 0) return Error::fromErrno("posix_spawnattr_init", "", rc);
  // lp starts as from a fresh shell: every signal at its default action and
  // none blocked, whatever the host ignores for itself (SIGPIPE) or
  // inherited from whoever started it (nohup, a launcher that ignores
  // SIGCHLD).
  sigset_t defaults;
  sigfillset(&defaults);
  // The action of SIGKILL and SIGSTOP cannot be changed, so they are left out of the request.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if (int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults); rc != 0) {
    return Error::fromErrno("posix_spawnattr_setsigdefault", "", rc);
  }
  sigset_t unblocked;
  sigemptyset(&unblocked);
  if (int rc = posix_spawnattr_setsigmask(attr.get(), &unblocked); rc != 0) {
    return Error::fromErrno("posix_spawnattr_setsigmask", "", rc);
  }
  // The two signal sets take effect only with these flags. This call replaces the whole flag set,
  // so it must come before closeOtherDescriptorsOnSpawn, which on macOS adds a flag of its own to
  // those already there.
  if (int rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
      rc != 0) {
    return Error::fromErrno("posix_spawnattr_setflags", "", rc);
  }
  // The copies made by dup2 are not close-on-exec, so they survive into the program while the
  // originals do not. Sharing one pipe keeps output and error text in the order written.
  for (const auto& [from, to] : {std::pair{devNull.get(), 0}, std::pair{writeEnd.get(), 1},
                                 std::pair{writeEnd.get(), 2}}) {
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), from, to); rc != 0) {
      return Error::fromErrno("posix_spawn_file_actions_adddup2", "", rc);
    }
  }
  // File actions run in the order added: on Linux this one closes everything from 3 up, so placed
  // before the dup2 actions it would close their sources.
  if (Error err = closeOtherDescriptorsOnSpawn(attr.get(), actions.get()); err.failed()) {
    return err;
  }

  pid_t pid;
  if (int rc = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
      rc != 0) {
    return Error::fromErrno("fork/exec", program, rc);
  }
  // Only the child may hold the write end, or the read below never sees EOF.
  writeEnd.reset();
  devNull.reset();

  int readErrno = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      output->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Remembered rather than returned, because the child must still be waited for or it would
      // stay a zombie.
      readErrno = errno;
      break;
    }
  }
  // Stop reading before waiting: a child still writing then gets EPIPE
  // instead of blocking on a full pipe while we wait for it.
  readEnd.reset();

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno("wait", "", errno);
  }
  // The child's own failure takes precedence over a read error: its status says whether the job
  // was accepted, while a read error alone means only that its text may be incomplete.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(waitStatusText(status));
  if (readErrno != 0) return Error::fromErrno("read", "", readErrno);
  return {};
}

// On success whatever lp printed is dropped. On failure it follows the status, trimmed so that its
// final line end does not reach the message.
Error printFile(const std::string& path, const printJob& job) {
  std::string output;
  const Error err = runCombined("lp", lpArguments(path, job), &output);
  if (err.ok()) return {};
  return Error("系统打印失败：" + err.text() + " " + std::string(trimSpace(output)));
}

}  // namespace tavrel
