#!/bin/sh
# Sets up, builds and runs the whole test suite on a Debian 12 machine (root
# for the package install and the CUPS scheduler). The tests start their own
# stand-in print service, tinyproxy and nginx; this script starts a private
# CUPS scheduler (scripts/cups.sh) for the real-printing test and removes it
# afterwards, also when interrupted. The machine's own printing system is
# left alone.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

CUPS_DIR=""
trap '[ -z "$CUPS_DIR" ] || "$ROOT/scripts/cups.sh" stop "$CUPS_DIR"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
CUPS_DIR=$(scripts/cups.sh start)
export CUPS_SERVER="$CUPS_DIR/cups.sock"
export TAVREL_TEST_CUPS_DIR="$CUPS_DIR"

cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300
