#!/usr/bin/env bash
# The test command: installs the dependencies, starts a private PostgreSQL and
# nats-server on loopback, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, fuzzes each reader of outside input for a bounded
# time, runs every test, and stops what it started. Before building it checks
# the formatting of the C++ files the last commit touched (see below).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Where the run's time goes, printed at its end: each phase's wall time.
timings=()
phase_start=$SECONDS
phase_done() {
  timings+=("$1 $((SECONDS - phase_start)) s")
  phase_start=$SECONDS
}
print_timings() {
  echo "test command wall times: $(printf '%s, ' "${timings[@]}")total $SECONDS s"
}

bash scripts/install-deps.sh
phase_done install
source scripts/lib/services.sh

build=${BUILD_DIR:-$root/build-test}
work=$(mktemp -d /tmp/varrow-test.XXXXXX)
chmod 755 "$work"
pg_data=$work/pg
# Ports given in the environment are used as they are; the defaults move up
# past any port another process already holds.
pg_port=${VARROW_TEST_PG_PORT:-$(free_port 55432)}
nats_port=${VARROW_TEST_NATS_PORT:-$(free_port 54222)}
pg_password=varrow-test-$RANDOM$RANDOM

cleanup() {
  nats_stop
  pg_stop "$pg_data"
  rm -rf "$work"
}
trap cleanup EXIT

# Tests need no durability; skipping fsync keeps the database tests quick.
PG_FSYNC=off pg_start "$pg_data" "$pg_port" "$pg_password"
nats_start "$nats_port" "$work/nats.log"

export VARROW_TEST_PG_HOST=127.0.0.1
export VARROW_TEST_PG_PORT=$pg_port
export VARROW_TEST_PG_SOCKET_DIR=$pg_data
export VARROW_TEST_PG_USER=postgres
export VARROW_TEST_PG_PASSWORD=$pg_password
export VARROW_TEST_NATS_PORT=$nats_port
export VARROW_TEST_SCHEMA=$root/sql/schema.sql
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The C++ files the last commit touched, against .clang-format: reported, and
# fatal only with VARROW_FORMAT_FATAL=1. A clone of a single commit (as CI's
# may be) has no commit before it to compare with, so nothing is checked.
if git rev-parse -q --verify 'HEAD~1^{commit}' >/dev/null 2>&1; then
  if ! bash scripts/format-check.sh HEAD~1; then
    if [ "${VARROW_FORMAT_FATAL:-0}" = 1 ]; then
      echo "format check failed (VARROW_FORMAT_FATAL=1)" >&2
      exit 1
    fi
    echo "format check: reported only (VARROW_FORMAT_FATAL=1 makes it fail the run)"
  fi
else
  echo "format check: no commit before HEAD to compare with; nothing checked"
fi

# The build's own speed: Ninja schedules the whole tree at once, lld links the
# large sanitized test binaries several times faster than ld.bfd, and line
# tables (-g1) are all the sanitizers' reports need, at a fraction of full
# debug information's compile and link time. A build folder made earlier with
# another generator keeps it.
configure=(-DCMAKE_BUILD_TYPE=Debug -DVARROW_SANITIZE=ON -DVARROW_TESTS=ON -DVARROW_UNITY=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1)
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then configure+=(-G Ninja); fi
if command -v ld.lld >/dev/null; then configure+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld); fi

cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
phase_done build

tests_status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@" || tests_status=$?
phase_done tests

# Each reader of outside input (every target of tests/fuzz) is fuzzed for
# VARROW_FUZZ_SECONDS (default 60; 0 skips) of CPU time by its clang-built
# target, VARROW_FUZZ_JOBS (default: the cores) at a time; a run that picks
# tests (arguments for ctest) skips it unless the variable asks for it. Each
# phase has the machine to itself: run beside the build or the tests, even at
# idle scheduling priority, fuzzing slowed them by more than it gained on a
# two-core machine (they share more than the cores' time). A finding fails
# the run, with the input that caused it printed.
fuzz_seconds=${VARROW_FUZZ_SECONDS:-$(($# ? 0 : 60))}
fuzz_jobs=${VARROW_FUZZ_JOBS:-$(nproc)}
if ((fuzz_seconds > 0)); then
  export FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$build-fuzz}
  fuzz_configure=(-DVARROW_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  if [ ! -f "$FUZZ_BUILD_DIR/CMakeCache.txt" ] && command -v ninja >/dev/null; then fuzz_configure+=(-G Ninja); fi
  cmake -S . -B "$FUZZ_BUILD_DIR" "${fuzz_configure[@]}" >/dev/null
  cmake --build "$FUZZ_BUILD_DIR" -j "$(nproc)"
  phase_done "fuzz build"
  fuzz_target() {
    local target=$1
    if ASAN_OPTIONS= UBSAN_OPTIONS= VARROW_FUZZ_BUILT=1 bash scripts/fuzz.sh "$target" "$fuzz_seconds" \
      >"$work/fuzz-$target.log" 2>&1; then
      { echo "=== fuzzed $target for $fuzz_seconds s of CPU time"
        grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec)' "$work/fuzz-$target.log" || true
      } >"$work/fuzz-$target.summary"
    else
      { echo "=== fuzzing $target found a failure"; tail -n 200 "$work/fuzz-$target.log"; } >"$work/fuzz-$target.summary"
      echo "$target" >>"$work/fuzz-failed"
    fi
  }
  # In a subshell of their own, whose waits see only the targets (not the
  # nats-server this shell started).
  (
    running=0
    for target in $(cd tests/fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||'); do
      if ((running >= fuzz_jobs)); then
        wait -n || true
        running=$((running - 1))
      fi
      fuzz_target "$target" &
      running=$((running + 1))
    done
    wait
  )
  phase_done fuzzing
  cat "$work"/fuzz-*.summary
  if [ -f "$work/fuzz-failed" ]; then
    echo "fuzzing found a failure in: $(cat "$work/fuzz-failed") (reproducers above)" >&2
    print_timings
    exit 1
  fi
fi
print_timings
exit "$tests_status"
