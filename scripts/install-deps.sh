#!/usr/bin/env bash
# Installs everything varrow needs to build, test and run, from Debian 12's
# own packages. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ccache pkg-config
  # The test command's build: Ninja, and LLVM's linker, which links the large
  # sanitized test binaries far faster than ld.bfd
  ninja-build lld
  libboost1.81-dev libpq-dev libnats-dev nlohmann-json3-dev libyaml-cpp-dev
  libcli11-dev libfmt-dev libre2-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsystemd-dev
  # Compressed request bodies; the OTLP messages (proto/) and their compiler
  zlib1g-dev libprotobuf-dev protobuf-compiler
  # The service's allocator (VARROW_ALLOCATOR)
  libjemalloc-dev libmimalloc-dev
  postgresql postgresql-client nats-server
  # The fuzz targets: clang only recommends its sanitizer and fuzzer runtimes.
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  curl
  # The format check of scripts/test.sh and scripts/format-check.sh; the
  # static checks of scripts/tidy.sh (clang-tidy over the compile database,
  # which jq rewrites)
  clang-format-14 clang-tidy-14 jq
  # The syslog tests: rsyslog forwards a file's lines (a private instance,
  # never the system's); logger comes with util-linux on every machine.
  rsyslog
  # promtool, which checks the metrics text in the tests
  prometheus
  # The page's browser test: Debian's browser, driven from node.
  chromium fonts-dejavu-core
  # scripts/cluster.sh and its test: the balancer in front of the instances.
  nginx
)
# A node the machine already has is kept; Debian's otherwise.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

# --packaging: also what scripts/package.sh needs.
if [ "${1:-}" = "--packaging" ]; then
  packages+=(dpkg-dev lintian fakeroot)
fi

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

# The npm packages of the browser test (puppeteer-core, which brings no browser
# of its own: the test uses Debian's chromium) and of the OTLP test (the
# OpenTelemetry JavaScript SDK's log exporters), at the versions each
# package-lock.json pins.
for folder in browser otlp; do
  node_tests=$(cd "$(dirname "$0")/../tests/$folder" && pwd)
  if [ ! -f "$node_tests/node_modules/.package-lock.json" ] ||
     [ "$node_tests/package-lock.json" -nt "$node_tests/node_modules/.package-lock.json" ]; then
    (cd "$node_tests" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
