#!/bin/sh
# Builds what the end-to-end benchmark needs (Release, in build-bench/ or
# $BENCH_BUILD_DIR, with the stand-in's address as the service), the Go client
# of the same loop (bench/go_client, Go's standard library alone, nothing
# fetched) and runs it. Arguments go to tavrel_e2e_bench, for example
# --runs 5 --polls 20.
#
# As root it runs in a network namespace of its own, so neither a running
# print host nor the tests' fixed ports get in its way; set
# TAVREL_BENCH_SHARED_NET=1 to run it in the machine's own.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
# Go's compiler is a tool of this benchmark alone; installed as setup.sh
# installs, only when missing.
if ! dpkg-query -W -f='${Status}' golang-go 2>/dev/null | grep -q " installed$"; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends golang-go
fi
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DTAVREL_BASE_URL=https://localhost:49443/ >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target TavrelHost tavrel-standin tavrel_e2e_bench >/dev/null
# No module, no network: the build cache stays in the build directory.
GO_CLIENT="$BUILD_DIR/bench/tavrel-go-client"
GO_DIR="$(cd "$BUILD_DIR" && pwd)/go"
GOCACHE="$GO_DIR/cache" GOPATH="$GO_DIR/path" GO111MODULE=off \
  GOPROXY=off GOFLAGS= go build -trimpath -o "$GO_CLIENT" bench/go_client/main.go
BIN="$BUILD_DIR/bench/tavrel_e2e_bench"
if [ "$(id -u)" = 0 ] && [ -z "${TAVREL_BENCH_SHARED_NET-}" ] &&
  command -v unshare >/dev/null && command -v ip >/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$0" "$@"' "$BIN" --go-client "$GO_CLIENT" "$@"
fi
exec "$BIN" --go-client "$GO_CLIENT" "$@"
