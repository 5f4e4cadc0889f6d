#!/bin/sh
# Sets up, builds and runs the whole test suite on a Debian 12 machine (root
# for the package install and the CUPS scheduler). The tests start their own
# stand-in print service, tinyproxy and nginx; this script starts cupsd with
# a PDF queue for the real-printing test and stops it afterwards.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

CUPS_OUT=$(mktemp -d /tmp/tavrel-cups-XXXXXX)
scripts/cups.sh start "$CUPS_OUT"
trap '"$ROOT/scripts/cups.sh" stop "$CUPS_OUT"; rm -rf "$CUPS_OUT"' EXIT INT TERM
export TAVREL_TEST_CUPS_OUT="$CUPS_OUT"

cd "$BUILD_DIR"
ctest --output-on-failure --timeout 300
