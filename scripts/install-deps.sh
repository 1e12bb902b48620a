#!/usr/bin/env bash
# Installs every Debian package the controller and its tests need.
# Quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config make
  # libraries the controller links
  libmbedtls-dev libtomcrypt-dev libtommath-dev libgmp-dev libjansson-dev libjsonparser-dev
  zlib1g-dev libcurl4-openssl-dev uuid-dev libbsd-dev
  # the Modbus daemon program
  libmodbus-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets (libFuzzer and the sanitizer runtimes)
  clang-14 libclang-rt-14-dev
  # real peers and reference tools used by the tests
  openssl dnsmasq chrony curl bind9-dnsutils socat jq nginx-light iproute2 python3 coreutils
  # Modbus peers: a server and client library, and a command-line master
  python3-pymodbus python3-serial python3-serial-asyncio mbpoll
  # cross tests on a big-endian, a 32-bit and the field's machine (32-bit big-endian
  # MIPS, whose libraries are built from Debian's source packages: gmp's build needs m4)
  qemu-user g++-s390x-linux-gnu g++-arm-linux-gnueabihf g++-mips-linux-gnu dpkg-dev m4
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The test peers are started by the tests themselves on high loopback ports;
# the packaged services must not hold the standard ports or run as daemons.
for svc in dnsmasq chrony nginx; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
  fi
done
