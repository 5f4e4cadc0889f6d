#!/bin/sh
# The time from a dead network path to the job's report, over HTTP/1.1 (the
# stand-in alone) and HTTP/2 (nginx in front of it): runs the end-to-end test
# that drops every packet of the host's kept connection in a network
# namespace of its own and queues a job at that moment (as root; about a
# minute), and prints its figures.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TARGETS="tavrel_tests TavrelHost" scripts/build.sh
unshare -n sh -c "ip link set lo up && '$BUILD_DIR/tests/tavrel_tests' \
  --gtest_filter=DeadPathTest.ReportsAJobWithinSecondsOfTheKeptConnectionsPathDying" |
  grep -E '^time to report|PASSED|FAILED'
