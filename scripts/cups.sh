#!/bin/sh
# A private CUPS scheduler for the demo and the tests, so that neither touches
# the machine's own printing system: its configuration, spool, cache, state
# and logs live in one temporary directory, it listens on a domain socket of
# its own (no TCP port), and its one queue, the default of this scheduler
# only, prints through the generic PDF driver into a file.
#
#   DIR=$(scripts/cups.sh start)   starts it and prints the directory
#   export CUPS_SERVER="$DIR/cups.sock"
#                                  points lp, lpstat (and TavrelHost's lp) at it
#   scripts/cups.sh stop "$DIR"    stops it and removes the directory
#
# What it leaves in DIR while it runs:
#   DIR/out/printed.prn   the last job as printed: a PDF wrapped in printer
#                         job language (pdfinfo reads it; pages x copies),
#                         overwritten by every job
#   DIR/log/page_log      one line per job: queue, job id, user, and the
#                         copies, sides and ColorModel the job carried
#   DIR/log/error_log     the scheduler's warnings and a failed job's story
#
# The machine's own CUPS configuration is neither read nor written, and a
# scheduler already running on the machine is left alone. Needs root (cupsd
# runs its filters as user lp) and the Debian packages cups-daemon,
# cups-client and cups-filters.
set -eu

QUEUE=TAVREL-PDF
# The generic PDF driver's PPD, given to lpadmin as a file: naming it as a
# model would need the cups package's driver lister (cups-driverd) as well.
PPD=/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd

usage() {
  echo "usage: $0 start | stop DIR" >&2
  exit 2
}

# Stops the scheduler whose directory is $1 and removes that directory. Only
# a directory that start made (it holds the marker) is removed.
stop_dir() {
  dir=$1
  [ -f "$dir/.tavrel-cups" ] || return 0
  if [ -f "$dir/cupsd.pid" ]; then
    pid=$(cat "$dir/cupsd.pid")
    # Only the scheduler of this directory: a recorded pid may have been
    # reused by another process since that scheduler ended.
    if ps -o args= -p "$pid" 2>/dev/null | grep -qF -- "-c $dir/conf/cupsd.conf" &&
        kill "$pid" 2>/dev/null; then
      # cupsd takes about a second to finish; give it five, then insist.
      i=0
      while kill -0 "$pid" 2>/dev/null; do
        i=$((i + 1))
        if [ $i -gt 50 ]; then
          kill -KILL "$pid" 2>/dev/null || true
          break
        fi
        sleep 0.1
      done
    fi
  fi
  rm -rf "$dir"
}

# start's own clean-up: also takes an interrupted start's directory that has
# no marker yet, as long as it is still empty.
discard() {
  stop_dir "$1"
  rmdir "$1" 2>/dev/null || true
}

start() {
  dir=""
  started=""
  # Whatever stops this before the scheduler is ready also takes it down.
  trap '[ -n "$started" ] || [ -z "$dir" ] || discard "$dir"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [ ! -r "$PPD" ]; then
    echo "cups.sh: no $PPD (Debian package cups-filters)" >&2
    exit 1
  fi
  dir=$(mktemp -d /tmp/tavrel-cups-XXXXXX)
  : > "$dir/.tavrel-cups"
  # The filters run as user lp and read the PPD and the spooled files from
  # here, so lp must be able to pass through (but not list) the directory.
  chmod 0711 "$dir"
  mkdir "$dir/conf" "$dir/spool" "$dir/spool/tmp" "$dir/cache" "$dir/state" "$dir/log" "$dir/out"
  chmod 0710 "$dir/spool"

  cat > "$dir/conf/cupsd.conf" <<EOF
Listen $dir/cups.sock
LogLevel warn
WebInterface No
Browsing No
DefaultAuthType None
PageLogFormat %p %j %u copies=%{copies} sides=%{sides} ColorModel=%{ColorModel} %{job-name}
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
  cat > "$dir/conf/cups-files.conf" <<EOF
ServerRoot $dir/conf
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/spool/tmp
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
FileDevice Yes
Sandboxing Relaxed
EOF

  /usr/sbin/cupsd -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" \
    < /dev/null > "$dir/log/cupsd.out" 2>&1 &
  echo $! > "$dir/cupsd.pid"

  CUPS_SERVER="$dir/cups.sock"
  export CUPS_SERVER
  # lpstat -r exits 0 whether or not the scheduler runs: read what it says.
  i=0
  until lpstat -r 2>/dev/null | grep -q 'is running'; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$(cat "$dir/cupsd.pid")" 2>/dev/null; then
      echo "cups.sh: the private cupsd did not start; its output and log:" >&2
      tail -n 20 "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
  # lpadmin warns on stderr that PPD drivers are deprecated; say only failures.
  # Both calls name the private scheduler outright, so the default they set
  # is that scheduler's alone.
  if ! lpadmin -h "$CUPS_SERVER" -p "$QUEUE" -E -v "file://$dir/out/printed.prn" -P "$PPD" \
      > "$dir/log/lpadmin.out" 2>&1 || ! lpadmin -h "$CUPS_SERVER" -d "$QUEUE" >> "$dir/log/lpadmin.out" 2>&1; then
    echo "cups.sh: the private queue could not be set up:" >&2
    cat "$dir/log/lpadmin.out" >&2
    exit 1
  fi
  started=yes
  echo "$dir"
}

case "${1:-}" in
start)
  [ $# -eq 1 ] || usage
  start
  ;;
stop)
  [ $# -eq 2 ] || usage
  stop_dir "$2"
  ;;
*)
  usage
  ;;
esac
