#!/bin/sh
# Installs what is missing (scripts/setup.sh), then configures and builds into
# build/ (or $BUILD_DIR); extra arguments go to the CMake configure step, for
# example -DTAVREL_BASE_URL=https://host/.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
