#!/usr/bin/env bash
# Installs everything varrow needs to build, test and run, from Debian 12's
# own packages. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ccache pkg-config
  libboost1.81-dev libpq-dev libnats-dev nlohmann-json3-dev libyaml-cpp-dev
  libcli11-dev libfmt-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  postgresql postgresql-client nats-server
  # The fuzz targets: clang only recommends its sanitizer and fuzzer runtimes.
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
