#!/bin/sh
# Runs one fuzz target of the fuzz preset's build against its checked-in
# corpus and dictionary.
#
#   fuzz/run.sh TARGET replay        every corpus file once; fails on a crash
#   fuzz/run.sh TARGET SECONDS       fuzz that long (0: until stopped)
#
# New inputs go to build-fuzz/corpus/TARGET (the checked-in corpus is read,
# never written); a crashing input is saved as build-fuzz/crashes/TARGET-*.
# Extra arguments after SECONDS go to libFuzzer (for example -jobs=2).
set -eu
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: fuzz/run.sh TARGET replay|SECONDS [libFuzzer options]" >&2; exit 2; }
target=$1
mode=$2
shift 2
BUILD_DIR=${BUILD_DIR:-build-fuzz}
exe=$BUILD_DIR/fuzz/fuzz_$target
seeds=fuzz/corpus/$target
[ -x "$exe" ] || { echo "fuzz/run.sh: no $exe; build the fuzz preset first" >&2; exit 2; }
[ -d "$seeds" ] || { echo "fuzz/run.sh: no corpus $seeds" >&2; exit 2; }
# Targets that make files make them under the build directory: a run that
# libFuzzer ends from outside leaves nothing in the machine's /tmp.
case $BUILD_DIR in
  /*) TMPDIR=$BUILD_DIR/tmp ;;
  *) TMPDIR=$(pwd)/$BUILD_DIR/tmp ;;
esac
export TMPDIR
mkdir -p "$TMPDIR"

case $target in
  claim_answer|config_file) dict=fuzz/dict/json.dict ;;
  *) dict=fuzz/dict/$target.dict ;;
esac

[ -f "$dict" ] && set -- "-dict=$dict" "$@"

if [ "$mode" = replay ]; then
  exec "$exe" -runs=0 "$@" "$seeds"
fi

work=$BUILD_DIR/corpus/$target
mkdir -p "$work" "$BUILD_DIR/crashes"
# The memory limit stays well above what the targets need and well below the
# machine's, so a reader that balloons is stopped as a finding.
exec "$exe" -max_total_time="$mode" -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$BUILD_DIR/crashes/$target-" -print_final_stats=1 "$@" "$work" "$seeds"
