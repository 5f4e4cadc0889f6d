// The checks that the end-to-end helper makes after every run of the real
// executable, tried on small programs that leak on purpose.
#include "host_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kToken(64, 'c');

TEST(HostProcessChecks, ATokenLeakOrALooseModeFailsTheRun) {
  const struct {
    std::string name;
    std::string script;    // run as the program, with HOME and FAKE_LP_LOG set
    bool plantConfig;      // config.json holds kToken before the run
    std::string lpLog;     // FAKE_LP_LOG's content before the run
    std::string complaint; // empty: the run is clean
  } cases[] = {
      {"clean", "IFS= read -r line; echo ok", false, "", ""},
      {"clean with a stored token and lp log", "echo ok", true, "x\nmode:\n600\n", ""},
      {"pasted code echoed", "IFS= read -r line; echo \"got $line\"", false, "",
       "leaked to standard output"},
      {"in capitals on standard error", "echo CCCC" + std::string(60, 'C') + " >&2", true, "",
       "leaked to standard error"},
      {"stored token logged", "cat \"$D/config.json\" >> \"$D/tavrel.log\"", true, "",
       "leaked to the log file"},
      {"config created readable", "umask 022; mkdir -p \"$D\"; echo '{}' > \"$D/config.json\"",
       false, "", "was created with mode 644"},
      {"lp given a readable file", "true", false, "x\nmode:\n644\n", "lp was given a file of mode 644"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const std::string home = root / "home";
    const std::string dataDir = dataDirectory(home);
    fs::create_directories(dataDir);
    if (c.plantConfig) writeFile(dataDir + "/config.json", "{\"token\":\"" + kToken + "\"}");
    const std::string lpLog = root / "lp.log";
    if (!c.lpLog.empty()) writeFile(lpLog, c.lpLog);
    const std::string program = root / "program";
    writeFile(program, "#!/bin/sh\nD=\"$HOME/Library/Application Support/Tavrel\"\n" + c.script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    auto env = hostEnvironment(home, "");
    env["FAKE_LP_LOG"] = lpLog;

    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      HostProcess p(program, {}, env);
      p.writeInput(kToken + "\n");
      p.closeInput();
      p.wait(10s);
    }
    std::string messages;
    for (int i = 0; i < failures.size(); ++i) {
      messages += failures.GetTestPartResult(i).message();
      messages += "\n";
    }
    if (c.complaint.empty()) {
      EXPECT_EQ(failures.size(), 0) << c.name << ":\n" << messages;
    } else {
      EXPECT_EQ(failures.size(), 1) << c.name << ":\n" << messages;
      EXPECT_NE(messages.find(c.complaint), std::string::npos) << c.name << ":\n" << messages;
    }
  }
}

}  // namespace
}  // namespace tavrel::testing
