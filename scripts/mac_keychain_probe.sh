#!/bin/sh
# On a Mac with sudo (the macOS workflow's runners): shows that TavrelHost
# trusts a root certificate added to the system keychain, without
# SSL_CERT_FILE, as it would a company's root for its proxy. A throwaway CA
# signs the stand-in service's certificate. TavrelHost runs with a token the
# service does not know, so a run that reaches the service ends by itself on
# its 401 ("配对码已失效"), and one that cannot logs "连接提醒" and is stopped.
#   1. CA unknown to the system: the handshake must fail.
#   2. CA added to the system keychain, trusted for TLS in the admin trust
#      settings (`security add-trusted-cert -d`): the host must reach the
#      service.
#   3. Same, with SSL_CERT_FILE naming another bundle: reported only, it
#      shows whether Apple's libcurl still consults the Keychain then.
# The system's curl (same libcurl, no help from us) is tried beside 1 and 2
# and reported only. The CA's trust and certificate are removed at the end,
# also on failure.
#
#   scripts/mac_keychain_probe.sh [BUILD_DIR]       default: build-dev
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build-dev}
HOST=$BUILD_DIR/TavrelHost
STANDIN=$BUILD_DIR/tests/tavrel-standin
SERVICE=https://localhost:48443
KEYCHAIN=/Library/Keychains/System.keychain
TOKEN=$(printf '%064d' 0 | tr 0 a)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-keychain.XXXXXX")
STANDIN_PID=""
FINGERPRINT=""
cleanup() {
  [ -z "$STANDIN_PID" ] || kill "$STANDIN_PID" 2>/dev/null || true
  if [ -n "$FINGERPRINT" ]; then
    sudo security remove-trusted-cert -d "$WORK/certs/ca.pem" || true
    sudo security delete-certificate -Z "$FINGERPRINT" "$KEYCHAIN" || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$WORK/certs"
"$STANDIN" --make-certs "$WORK/certs"
"$STANDIN" --port 48443 --cert "$WORK/certs/server.pem" --key "$WORK/certs/server.key" \
  > "$WORK/standin.log" 2>&1 &
STANDIN_PID=$!
i=0
until grep -q ready "$WORK/standin.log"; do
  i=$((i + 1))
  [ $i -le 100 ] || { cat "$WORK/standin.log"; echo "the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done

# Runs the host once with a fresh HOME and the extra environment given, at
# most 20 s; prints its output indented and leaves it in $WORK/host-NAME.out.
run_host() {
  name=$1
  shift
  home=$WORK/home-$name
  out=$WORK/host-$name.out
  mkdir -p "$home/Library/Application Support/Tavrel"
  printf '{"token":"%s"}' "$TOKEN" > "$home/Library/Application Support/Tavrel/config.json"
  env -i HOME="$home" PATH=/usr/bin:/bin TMPDIR="$WORK" "$@" "$HOST" < /dev/null > "$out" 2>&1 &
  pid=$!
  i=0
  while kill -0 "$pid" 2>/dev/null && ! grep -q '连接提醒' "$out" && [ $i -lt 200 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  sed 's/^/  | /' "$out"
}
reached() { grep -q '配对码已失效' "$WORK/host-$1.out" && ! grep -q '连接提醒' "$WORK/host-$1.out"; }

# The system's curl, for comparison: the HTTP status, or its error.
system_curl() {
  answer=$(env ${1:+CURL_SSL_BACKEND=$1} /usr/bin/curl -sS -o /dev/null -w '%{http_code}' \
    -X POST -H "Authorization: Bearer $TOKEN" "$SERVICE/api/host/jobs/next" 2>&1 | head -1) || true
  echo "  system curl${1:+ ($1)}: $answer"
}

/usr/bin/curl -V | head -1
echo "== 1. the CA unknown to the system"
run_host unknown
system_curl
system_curl secure-transport
if reached unknown; then
  echo "FAILED: TavrelHost reached a service whose CA nothing trusts" >&2
  exit 1
fi

echo "== 2. the CA trusted in the system keychain"
FINGERPRINT=$(openssl x509 -noout -fingerprint -sha1 -in "$WORK/certs/ca.pem" | sed 's/.*=//; s/://g')
sudo security add-trusted-cert -d -r trustRoot -p ssl -k "$KEYCHAIN" "$WORK/certs/ca.pem"
security verify-cert -c "$WORK/certs/server.pem" -p ssl -s localhost || true
run_host trusted
system_curl
system_curl secure-transport
if ! reached trusted; then
  echo "FAILED: TavrelHost did not trust a root that the system keychain trusts" >&2
  exit 1
fi

echo "== 3. the same with SSL_CERT_FILE=/etc/ssl/cert.pem (reported only)"
run_host certfile SSL_CERT_FILE=/etc/ssl/cert.pem
if reached certfile; then
  echo "  reached the service: Apple's libcurl consulted the Keychain beyond SSL_CERT_FILE"
else
  echo "  refused: SSL_CERT_FILE replaced the Keychain's roots"
fi
echo "TavrelHost trusted the root added to the system keychain"
