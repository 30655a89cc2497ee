#!/usr/bin/env bash
# Installs every Debian package the project needs; does nothing when all are present.
set -euo pipefail

# clang and libclang-rt-14-dev (libFuzzer and clang's sanitizer runtimes) build the fuzz targets;
# gcc, make and gzip build the newer Redis servers from their tarballs; libssl-dev is the tool's
# TLS, openssl makes the TLS benchmark's certificates.
packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libdocopt-dev
          libhiredis-dev libcpp-httplib-dev redis-server redis-tools clang-format
          groff-base man-db dpkg-dev python3 python3-prometheus-client
          clang libclang-rt-14-dev gzip libssl-dev openssl)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The package may start a system-wide server on 6379; the tests start their own.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now redis-server >/dev/null 2>&1 || true; fi
exit 0
