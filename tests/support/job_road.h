// The surroundings of the real TavrelHost in the end-to-end tests of print
// jobs: the stand-in print service on the built-in port, and under one
// directory the test owns a home, a temporary directory of the host's own
// and a bin directory whose lp records how it was called and keeps a copy of
// what it was given (writeRecordingLp) before it answers as FAKE_LP_* say.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "standin.h"
#include "temp_dir.h"

namespace tavrel::testing {

// tests/data/sample.pdf: two pages.
std::string sampleDocument();

class JobRoadFixture : public ::testing::Test {
 protected:
  // Skips where the host cannot be made to trust the test CA; fails when
  // the stand-in did not start.
  void SetUp() override;

  // The host's environment: hostEnvironment for the home and the test CA,
  // PATH the recording lp's directory, TMPDIR its own, FAKE_LP_LOG.
  std::map<std::string, std::string> environment() const;

  std::string configPath() const;
  // Leaves the token where a paired host keeps it, so a start goes straight
  // to polling.
  void storeToken(const std::string& code);
  // The host's log file as it is now.
  std::string log() const;

  StandIn service_{48443};
  TempDir root_;
};

}  // namespace tavrel::testing
