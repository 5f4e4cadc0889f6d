#!/bin/sh
# Fails when the code a Mac compiles names a call, flag or path that only
# Linux has. Each C++ file of src/, tests/ and the benchmarks every system
# builds is read as the Mac's compiler sees it, with __APPLE__ defined and
# __linux__ not (unifdef; -t, since it cannot parse raw string literals and
# digit separators). The Linux files of a platform pair (name_linux.cc beside
# name_mac.cc, picked by CMake) are left out, since only Linux compiles them.
# Comments do not count.
set -eu
cd "$(dirname "$0")/.."
command -v unifdef >/dev/null 2>&1 || { echo "mac-code-check: unifdef is not installed" >&2; exit 2; }

# Linux-only calls, flags, paths and tool options, as extended regular
# expressions.
LINUX_ONLY='\bpipe2 *\(|\baccept4 *\(|\bdup3 *\(|\bSOCK_(CLOEXEC|NONBLOCK)\b|\bMSG_NOSIGNAL\b'\
'|\.st_[amc]tim\b|\bsigtimedwait\b|\bsigwaitinfo\b|\bsignalfd\b|\btimerfd_|\beventfd\b'\
'|\bepoll_|\binotify_|\bprctl *\(|\bTCP_USER_TIMEOUT\b|\bCLOCK_BOOTTIME\b|\bSIOCOUTQ\b'\
'|\bmallinfo2? *\(|<malloc\.h>|<linux/|<sys/(epoll|prctl|signalfd|timerfd|eventfd|sysinfo)\.h>'\
'|\bsplice *\(|\bmemfd_create\b|\bO_PATH\b|\bclosefrom_np\b|\bget_nprocs\b|\bgetrandom *\('\
'|/proc/|--ignore-signal|\bstat -c\b'

files=$(git ls-files 'src/*.cc' 'src/*.h' 'src/*.in' 'tests/*.cc' 'tests/*.h' \
          'bench/json_bench.cc' | grep -vE '_linux\.(cc|h)$')
found=0
for f in $files; do
  # unifdef exits 0 (unchanged) or 1 (changed); 2 is an error.
  rc=0
  text=$(unifdef -t -U__linux__ -D__APPLE__ "$f") || rc=$?
  if [ "$rc" -gt 1 ]; then
    echo "mac-code-check: unifdef failed on $f" >&2
    found=1
    continue
  fi
  hits=$(printf '%s\n' "$text" | sed -e 's#\(^\|[[:space:]]\)//.*$##' | grep -nE "$LINUX_ONLY" || true)
  if [ -n "$hits" ]; then
    printf '%s\n' "$hits" | sed "s|^|$f:|" >&2
    found=1
  fi
done
if [ "$found" = 1 ]; then
  echo "mac-code-check: the lines above name Linux-only calls in code a Mac compiles;" \
       "move them into a platform file or behind a guard" >&2
  exit 1
fi
echo "mac-code-check: $(printf '%s\n' $files | wc -l) files clean" >&2
