#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, fuzzing and
# benchmarking need. Safe to run again: apt-get skips what is installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev openssl libnghttp2-dev zlib1g-dev
  prometheus-cpp-dev libsystemd-dev pandoc dpkg-dev file
  libgtest-dev googletest libcurl4-openssl-dev curl nghttp2-client
  clang libclang-rt-14-dev
  chromium libnss3-tools fonts-dejavu-core
)
# The browser tests run on Node and npm: Debian's, unless the machine
# already has a node and an npm of its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
if [ "${1:-}" = "--bench" ]; then
  packages+=(libbenchmark-dev rapidjson-dev wrk nginx-light valgrind)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
