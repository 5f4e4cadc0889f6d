#!/bin/sh
# Installs every build and test dependency from Debian's packages. Idempotent:
# it installs only what is missing and refreshes the package lists only when
# an install needs them.
set -eu

PACKAGES="
  build-essential cmake pkg-config ca-certificates openssl curl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev zlib1g-dev unicode-data
  libgtest-dev libcpp-httplib-dev libbenchmark-dev
  cups cups-client cups-bsd printer-driver-cups-pdf poppler-utils
  tinyproxy nginx-light python3-h2 nftables iproute2
"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing$missing" >&2
# shellcheck disable=SC2086
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
  $SUDO apt-get update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing
fi
