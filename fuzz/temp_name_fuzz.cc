// The file extension taken from a job's file name and the temporary file made
// from it. Input: the file name, a line feed, then bytes that supply the
// random numbers (four per number).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tempfile.h"

namespace tavrel::fuzz {
namespace {

constexpr std::size_t kMaxExtension = 12;

// A directory of our own for the files the target makes.
const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/tavrel-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    atexit([] { rmdir(scratchDir().c_str()); });
    return templ;
  }();
  return dir;
}

void checkExtension(std::string_view name, const std::string& ext) {
  if (!ext.empty()) {
    FUZZ_CHECK(ext[0] == '.' && ext.size() <= kMaxExtension);
    FUZZ_CHECK(name.ends_with(ext));
    FUZZ_CHECK(ext.find_first_of("/.", 1) == std::string::npos);
    return;
  }
  // None: no dot after the last "/", or the text from the last dot too long.
  const std::size_t last = name.find_last_of("./");
  FUZZ_CHECK(last == std::string_view::npos || name[last] == '/' ||
             name.size() - last > kMaxExtension);
}

// The pattern with its last "*" replaced by n.
std::string expectedName(std::string_view pattern, uint32_t n) {
  const std::size_t star = pattern.rfind('*');
  return std::string(pattern.substr(0, star)) + std::to_string(n) +
         std::string(pattern.substr(star + 1));
}

mode_t currentUmask() {
  const mode_t m = umask(0);
  umask(m);
  return m;
}

}  // namespace
}  // namespace tavrel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::fuzz;
  std::string_view rest = asText(data, size);
  const std::string_view name = nextField(&rest);
  uint32_t first = 2026;
  if (rest.size() >= 4) std::memcpy(&first, rest.data(), 4);
  const uint32_t second = first ^ 1;

  const std::string ext = fileExtension(name);
  checkExtension(name, ext);

  const std::string pattern = jobFilePattern(name);
  // With and without a trailing "/" on the directory, the same path.
  const std::string dir = scratchDir() + ((first & 2) != 0 ? "/" : "");
  const std::string expected = scratchDir() + "/" + expectedName(pattern, first);

  std::string path = "unset";
  const Error err = createTemp(dir, pattern, &path, [&] { return first; });
  if (ext.find('\0') != std::string::npos) {
    FUZZ_CHECK(err.failed() && path == "unset");
    FUZZ_CHECK(err.text().find("\\x00") != std::string::npos);
    struct stat st;
    FUZZ_CHECK(lstat(expected.substr(0, expected.find('\0')).c_str(), &st) != 0);
    return 0;
  }
  FUZZ_CHECK(err.ok());
  FUZZ_CHECK(path == expected);
  struct stat st;
  FUZZ_CHECK(lstat(path.c_str(), &st) == 0);
  FUZZ_CHECK(S_ISREG(st.st_mode) && st.st_size == 0);
  FUZZ_CHECK((st.st_mode & 0777) == (0600 & ~currentUmask()));

  // A taken name is never reused or truncated: the next number is drawn.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0 && write(fd, "x", 1) == 1);
  close(fd);
  int draws = 0;
  std::string again;
  const Error err2 = createTemp(dir, pattern, &again, [&] { return draws++ == 0 ? first : second; });
  FUZZ_CHECK(err2.ok() && draws == 2);
  FUZZ_CHECK(again == scratchDir() + "/" + expectedName(pattern, second));
  FUZZ_CHECK(lstat(path.c_str(), &st) == 0 && st.st_size == 1);

  FUZZ_CHECK(unlink(path.c_str()) == 0);
  FUZZ_CHECK(unlink(again.c_str()) == 0);
  return 0;
}
