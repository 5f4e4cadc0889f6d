#!/bin/sh
# Installs what is missing (scripts/setup.sh), then configures and builds into
# build/ (or $BUILD_DIR); extra arguments go to the CMake configure step, for
# example -DTAVREL_BASE_URL=https://host/. BUILD_TARGETS names the targets to
# build, separated by blanks (default: everything, tests included).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ -n "${BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j"$(nproc)" --target $BUILD_TARGETS
else
  cmake --build "$BUILD_DIR" -j"$(nproc)"
fi
