#!/bin/sh
# Starts or stops a local CUPS scheduler with a PDF queue "PDF" as the
# server-wide default destination; cups-pdf writes the printed PDFs into OUT.
#   scripts/cups.sh start OUT     (needs root; prints nothing on success)
#   scripts/cups.sh stop OUT      (stops cupsd only when start had started it)
set -eu
cmd=${1:?start or stop}
OUT=${2:?output directory}
PIDFILE="$OUT/.cupsd-started-by-tavrel"

running() { lpstat -r 2>/dev/null | grep -q 'is running'; }

case "$cmd" in
start)
  mkdir -p "$OUT"
  chmod 1777 "$OUT"
  if ! running; then
    /usr/sbin/cupsd
    i=0
    until running; do
      i=$((i + 1))
      if [ $i -gt 100 ]; then
        echo "cupsd did not start; its log:" >&2
        tail -n 20 /var/log/cups/error_log >&2 || true
        exit 1
      fi
      sleep 0.1
    done
    cat /run/cups/cupsd.pid > "$PIDFILE" 2>/dev/null || pgrep -o -x cupsd > "$PIDFILE"
  fi
  # cups-pdf reads its configuration for every job, so no restart is needed.
  sed -i "s|^#\{0,1\}Out .*|Out $OUT|" /etc/cups/cups-pdf.conf
  lpadmin -p PDF -E -v cups-pdf:/ -m lsb/usr/cups-pdf/CUPS-PDF_opt.ppd 2>/dev/null
  lpadmin -d PDF
  ;;
stop)
  if [ -f "$PIDFILE" ]; then
    pid=$(cat "$PIDFILE")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do i=$((i + 1)); sleep 0.1; done
    rm -f "$PIDFILE"
  fi
  ;;
*)
  echo "usage: $0 start|stop OUT" >&2
  exit 2
  ;;
esac
