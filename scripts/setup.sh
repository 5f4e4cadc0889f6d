#!/bin/sh
# Installs from Debian's packages what the build, the demo and the tests use,
# and nothing else. Idempotent: it installs only what is missing and
# refreshes the package lists only when an install needs them.
#
# The packages are wanted for their programs and libraries, not as services
# of the machine: a service that a package brings onto a machine that did not
# have it (nginx's and Apache's web servers; CUPS's scheduler where the
# machine has no printing system yet) is neither started nor left enabled at
# boot. The tests start an nginx and an Apache httpd, and scripts/cups.sh a
# cupsd, of their own. No printer driver is installed and no queue is added
# to the machine's printing system.
set -eu

# The build: TavrelHost and its libraries.
BUILD="build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev"
# Built with the tests (TAVREL_BUILD_TESTS, on by default): GoogleTest, the
# stand-in service's HTTP library, Google Benchmark for bench/.
TEST_BUILD="libgtest-dev libcpp-httplib-dev libbenchmark-dev"
# The demo and the real-printing test: scripts/cups.sh's private scheduler
# (cupsd; lp, lpstat, lpadmin; the generic PDF driver and its filters),
# pdfinfo for the printed pages, curl for the demo's requests to the stand-in
# service (and the end-to-end benchmark's baseline).
PRINTING="cups-daemon cups-client cups-filters poppler-utils curl"
# The tests' own servers and checks: nginx (HTTP/2 and gzip), tinyproxy's
# program without its service (a CONNECT proxy), python3 with h2 (an HTTP/2
# server of the tests' own), the Unicode Character Database (the generated
# tables are current) and ICU (the reference the tables are compared with);
# nft and ip, ss (nftables, iproute2) to cut one connection's path in a
# network namespace of a test's own; the system's trust store
# (ca-certificates: what TavrelHost trusts on Linux, and the certificates the
# trust-store tests fill a store of their own with), which a minimal Debian
# root lacks; Apache httpd (its mod_ssl, mod_http2 and mod_proxy_http come
# with the package) and Go's compiler and standard library, the real servers
# a print service runs behind or on, whose kept connections the end-to-end
# tests meet.
TEST_RUN="nginx tinyproxy-bin python3 python3-h2 unicode-data libicu-dev nftables iproute2 ca-certificates apache2 golang-go"

PACKAGES="$BUILD $TEST_BUILD $PRINTING $TEST_RUN"

installed() {
  case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" in
    *" installed") return 0 ;;
    *) return 1 ;;
  esac
}

missing=""
for p in $PACKAGES; do
  installed "$p" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# The packages that bring a system service, with its init script and units.
# A service that was not on the machine before is neither started now nor
# left enabled at boot; the machine's own services are treated as Debian
# treats them.
new_services=""
installed nginx-common || new_services="$new_services nginx:nginx.service"
installed apache2 ||
  new_services="$new_services apache2:apache2.service apache-htcacheclean:apache-htcacheclean.service"
installed cups-daemon || new_services="$new_services cups:cups.service,cups.socket,cups.path"

# invoke-rc.d and deb-systemd-invoke ask policy-rc.d before they start, stop
# or restart anything; 101 is "not allowed". Where the machine has a policy
# of its own, that policy decides.
POLICY=/usr/sbin/policy-rc.d
MARK="# scripts/setup.sh of the Tavrel print host: services new to this machine stay stopped"
ours=""
cleanup() {
  if [ -n "$ours" ] && grep -qxF "$MARK" "$POLICY" 2>/dev/null; then
    $SUDO rm -f "$POLICY"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if [ -n "$new_services" ] && [ ! -e "$POLICY" ]; then
  denied=""
  for entry in $new_services; do
    denied="$denied|${entry%%:*}|$(echo "${entry#*:}" | tr , '|')"
  done
  ours=yes
  # shellcheck disable=SC2016 # $1 is the policy script's own argument
  printf '#!/bin/sh\n%s\ncase "$1" in\n  %s) exit 101 ;;\nesac\nexit 0\n' "$MARK" "${denied#|}" |
    $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 0755 "$POLICY"
fi

echo "setup: installing$missing" >&2
# shellcheck disable=SC2086
if ! $SUDO apt-get install -y --no-install-recommends $missing; then
  $SUDO apt-get update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y --no-install-recommends $missing
fi

for entry in $new_services; do
  script=${entry%%:*}
  units=$(echo "${entry#*:}" | tr , ' ')
  # Both kinds of boot: systemd's units and the System V links.
  if command -v systemctl >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    $SUDO systemctl disable --quiet $units 2>/dev/null || true
  fi
  if [ -x "/etc/init.d/$script" ]; then
    $SUDO update-rc.d "$script" disable >/dev/null 2>&1 || true
  fi
  echo "setup: the $script service that came with the packages is left stopped and disabled" >&2
done
