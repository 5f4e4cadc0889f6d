#!/bin/sh
# The print host from end to end on one machine: a stand-in print service on
# https://localhost:48443/ with a throwaway CA, a private CUPS scheduler whose
# queue prints into a file (scripts/cups.sh; the machine's own printing system
# is left alone), and TavrelHost paired with a code the service hands out. A
# sample document is submitted as a phone would; the host's console is shown
# as it happens, then the report the service received, what the printing
# system received and the printed PDF. The service then revokes the token so
# the host ends, and everything started here is stopped, also on Ctrl-C.
# Builds only TavrelHost and the stand-in service. Output stays in .demo/.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TARGETS="TavrelHost tavrel-standin" scripts/build.sh
STANDIN="$BUILD_DIR/tests/tavrel-standin"

DEMO="$ROOT/.demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/home" "$DEMO/certs"
SERVICE=https://localhost:48443
PIDS=""
CUPS_DIR=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  [ -z "$CUPS_DIR" ] || "$ROOT/scripts/cups.sh" stop "$CUPS_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() { printf '\n== %s\n' "$*"; }
# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  n=$1
  shift
  i=0
  until "$@"; do
    i=$((i + 1))
    [ $i -le "$n" ] || return 1
    sleep 0.1
  done
}

step "Stand-in print service on $SERVICE, with a throwaway CA"
"$STANDIN" --make-certs "$DEMO/certs"
"$STANDIN" --port 48443 --cert "$DEMO/certs/server.pem" --key "$DEMO/certs/server.key" \
  > "$DEMO/standin.log" 2>&1 &
PIDS="$PIDS $!"
await 100 grep -q ready "$DEMO/standin.log" || { cat "$DEMO/standin.log"; exit 1; }
svc() { curl -sS --fail --cacert "$DEMO/certs/ca.pem" "$@"; }
echo "CA: $DEMO/certs/ca.pem"

step "A private CUPS scheduler with a PDF queue as its default destination"
CUPS_DIR=$(scripts/cups.sh start)
export CUPS_SERVER="$CUPS_DIR/cups.sock"
echo "CUPS_SERVER=$CUPS_SERVER"
echo "its default destination: $(lpstat -d | sed 's/^.*: //')"

step "A phone submits a document (2 pages, 2 copies, duplex, grey)"
CODE=$(svc --data "" "$SERVICE/admin/pairing-code")
echo "pairing code: $CODE"
JOB=$(svc -H "Content-Type: application/pdf" --data-binary @tests/data/sample.pdf \
  "$SERVICE/admin/jobs?file_name=sample.pdf&copies=2&duplex=1&color=mono")
echo "job id: $JOB"

step "TavrelHost pairs and prints (its console as it happens; HOME=$DEMO/home)"
# The console goes through a pipe to the screen, indented, and to host.out.
mkfifo "$DEMO/host.pipe"
tee "$DEMO/host.out" < "$DEMO/host.pipe" | sed -u 's/^/  | /' &
VIEWER=$!
printf '%s\n' "$CODE" | HOME="$DEMO/home" SSL_CERT_FILE="$DEMO/certs/ca.pem" \
  SSL_CERT_DIR="$DEMO/certs/ca.d" "$BUILD_DIR/TavrelHost" > "$DEMO/host.pipe" 2>&1 &
HOST=$!
PIDS="$HOST $PIDS"
# grep reads to the end, so curl never writes into a closed pipe.
reported() { svc "$SERVICE/admin/reports" | grep status > /dev/null; }
await 300 reported || { echo "no report from TavrelHost within 30 s"; exit 1; }
# The host logs the job's end right after reporting it.
job_logged() { grep -q -e '打印任务已完成' -e '打印失败' "$DEMO/host.out"; }
await 50 job_logged || true

step "What the service received as the report"
REPORT=$(svc "$SERVICE/admin/reports" | head -n 1)
BODY=$(printf '%s\n' "$REPORT" | sed -n 's/.*"body":"\(.*\)"}$/\1/p' | sed 's/\\"/"/g')
STATUS=$(printf '%s\n' "$BODY" | sed -n 's/.*"status":"\([a-z]*\)".*/\1/p')
echo "body as sent: $BODY"
echo "status: $STATUS"
[ "$STATUS" = done ] || { echo "the job was not printed: $BODY"; exit 1; }

step "What the printing system received, and the printed PDF"
queue_done() { [ -s "$CUPS_DIR/log/page_log" ] && [ -z "$(lpstat -o)" ]; }
await 100 queue_done || { echo "the job did not finish in CUPS:"; cat "$CUPS_DIR/log/error_log"; exit 1; }
# One page log line per job: queue, job id, user, options, document name.
echo "job as CUPS logged it: $(cat "$CUPS_DIR/log/page_log")"
PRN="$CUPS_DIR/out/printed.prn"
grep -a '^@PJL SET \(DUPLEX\|BINDING\)' "$PRN" | sed 's/^/printer job language: /'
# The queue wraps the PDF in printer job language; cut out the PDF itself.
first=$(grep -abo '%PDF-' "$PRN" | head -n 1 | cut -d: -f1)
last=$(grep -abo '%%EOF' "$PRN" | tail -n 1 | cut -d: -f1)
tail -c +"$((first + 1))" "$PRN" | head -c "$((last + 5 - first))" > "$DEMO/printed.pdf"
echo "$DEMO/printed.pdf: $(pdfinfo "$DEMO/printed.pdf" | sed -n 's/^Pages: *//p') pages" \
  "(the document's 2 pages, twice)"

step "The service revokes the token; the host ends (its console, continued)"
svc --data "" "$SERVICE/admin/revoke" >/dev/null
host_ended() { ! kill -0 "$HOST" 2>/dev/null; }
await 150 host_ended || { echo "TavrelHost did not end"; exit 1; }
wait "$VIEWER" || true

step "Installed program and launch agent file"
ls -l "$DEMO/home/Library/Application Support/Tavrel"
cat "$DEMO/home/Library/LaunchAgents/com.tavrel.host.plist"
