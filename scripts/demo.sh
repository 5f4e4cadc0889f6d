#!/bin/sh
# The print host from end to end on one machine: a stand-in print service on
# https://localhost:48443/ with a throwaway CA, a real CUPS queue that prints
# to PDF files, and TavrelHost paired with a code the service hands out. A
# sample document is submitted as a phone would; the script shows where the
# printed PDF landed and what the service received, then revokes the token so
# the host ends, and stops everything it started. Output stays in .demo/.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}

DEMO="$ROOT/.demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/home" "$DEMO/printed" "$DEMO/certs" "$DEMO/empty"
SERVICE=https://localhost:48443
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  scripts/cups.sh stop "$DEMO/printed"
}
trap cleanup EXIT INT TERM

step() { printf '\n== %s\n' "$*"; }

step "Throwaway CA and server certificate"
cd "$DEMO/certs"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Tavrel demo CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf '%s\n' 'basicConstraints=CA:FALSE' 'keyUsage=critical,digitalSignature,keyEncipherment' \
  'extendedKeyUsage=serverAuth' 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 \
  -extfile server.ext 2>/dev/null
cd "$ROOT"
echo "$DEMO/certs/ca.pem"

step "Stand-in print service on $SERVICE"
"$BUILD_DIR/tests/tavrel-standin" --port 48443 --cert "$DEMO/certs/server.pem" \
  --key "$DEMO/certs/server.key" > "$DEMO/standin.log" 2>&1 &
PIDS="$PIDS $!"
i=0
until grep -q ready "$DEMO/standin.log" 2>/dev/null; do
  i=$((i + 1)); [ $i -le 100 ] || { cat "$DEMO/standin.log"; exit 1; }; sleep 0.1
done
svc() { curl -sS --fail --cacert "$DEMO/certs/ca.pem" "$@"; }

step "CUPS with the PDF queue as default destination"
scripts/cups.sh start "$DEMO/printed"
lpstat -d

step "A phone submits a document (2 pages, 2 copies, duplex, grey)"
CODE=$(svc --data "" "$SERVICE/admin/pairing-code")
echo "pairing code: $CODE"
JOB=$(svc -H "Content-Type: application/pdf" --data-binary @tests/data/sample.pdf \
  "$SERVICE/admin/jobs?file_name=sample.pdf&copies=2&duplex=1&color=mono")
echo "job id: $JOB"

step "TavrelHost pairs and prints (HOME=$DEMO/home)"
printf '%s\n' "$CODE" | HOME="$DEMO/home" SSL_CERT_FILE="$DEMO/certs/ca.pem" \
  SSL_CERT_DIR="$DEMO/empty" "$BUILD_DIR/TavrelHost" > "$DEMO/host.out" 2>&1 &
HOST=$!
PIDS="$PIDS $HOST"
i=0
until svc "$SERVICE/admin/reports" | grep -q status; do
  i=$((i + 1)); [ $i -le 300 ] || { cat "$DEMO/host.out"; exit 1; }; sleep 0.1
done

step "The service revokes the token; the host ends"
svc --data "" "$SERVICE/admin/revoke" >/dev/null
i=0
while kill -0 "$HOST" 2>/dev/null; do
  i=$((i + 1)); [ $i -le 150 ] || { echo "TavrelHost did not end"; exit 1; }; sleep 0.1
done
cat "$DEMO/host.out"

step "What the service received as the report"
svc "$SERVICE/admin/reports"

step "Where the printed PDF landed"
i=0
until ls "$DEMO/printed"/*.pdf >/dev/null 2>&1 && [ -z "$(lpstat -o 2>/dev/null)" ]; do
  i=$((i + 1)); [ $i -le 100 ] || break; sleep 0.1
done
for f in "$DEMO/printed"/*.pdf; do
  echo "$f"
  pdfinfo "$f" | grep '^Pages'
done

step "Installed program and launch agent file"
ls -l "$DEMO/home/Library/Application Support/Tavrel"
cat "$DEMO/home/Library/LaunchAgents/com.tavrel.host.plist"
