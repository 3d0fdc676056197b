#!/usr/bin/env bash
# Runs one fuzz target of an input reader for SECONDS of CPU time:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is log_request, query, date_time, config, feed_record, ndjson, otlp or
# syslog (see tests/fuzz/).
# Builds the targets with clang first (FUZZ_BUILD_DIR, default build-fuzz).
# The checked-in seeds and dictionary are read, never written; inputs the run
# finds go to FUZZ_BUILD_DIR/corpus/TARGET and are reused by the next run.
# A finding ends the run with a failure status and prints the input that
# caused it (file, base64 and bytes), so it can be replayed by running
# the target on that file.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if (($# < 2)); then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=${1#fuzz_}
seconds=$2
shift 2
fuzz_dir=$root/tests/fuzz
if [[ ! -f $fuzz_dir/${target}_fuzz.cpp ]]; then
  echo "no fuzz target '$target' (have: $(cd "$fuzz_dir" && ls ./*_fuzz.cpp | sed 's|./||; s|_fuzz.cpp||' | tr '\n' ' '))" >&2
  exit 2
fi

build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
# VARROW_FUZZ_BUILT=1: the caller built every target already (several runs of
# this script side by side must not build in one folder at once).
if [[ ${VARROW_FUZZ_BUILT:-0} != 1 ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S . -B "$build" -DVARROW_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target "fuzz_$target"
fi

corpus=$build/corpus/$target
artifacts=$build/findings/$target
mkdir -p "$corpus" "$artifacts"
# SECONDS is CPU time, not wall time, so that a target gets as much fuzzing
# on a busy machine (or beside other targets) as on an idle one. libFuzzer
# bounds only wall time; this script interrupts the target once it has used
# its CPU time (below), and the wall-time bound given to libFuzzer is only a
# backstop for a machine that never leaves it any.
options=(
  -max_total_time="$((seconds * 30))"
  -timeout=10
  -rss_limit_mb=2048
  -print_final_stats=1
  -artifact_prefix="$artifacts/"
)
[[ -f $fuzz_dir/dict/$target.dict ]] && options+=(-dict="$fuzz_dir/dict/$target.dict")
# Longer inputs than a reader's texts ever need only slow a target down; an
# option given on the command line comes later and wins.
case $target in
  date_time) options+=(-max_len=128) ;;
  query | config | feed_record | syslog) options+=(-max_len=1024) ;;
  ndjson | otlp) options+=(-max_len=8192) ;;
esac

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# libFuzzer writes the logs of -jobs runs (fuzz-N.log) to the working directory.
cd "$build"
started=$(mktemp "$build/findings/.started.XXXXXX")

# CPU seconds of a process and all its descendants (the runs of -jobs), in
# clock ticks.
tree_ticks() {
  local sum=0 pid child
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    for child in $(pgrep -P "$pid" || true); do sum=$((sum + $(tree_ticks "$child"))); done
  done
  echo "$sum"
}

status=0
"$build/tests/fuzz/fuzz_$target" "${options[@]}" "$@" "$corpus" "$fuzz_dir/corpus/$target" &
fuzzer=$!
budget=$((seconds * $(getconf CLK_TCK)))
used_up=0
while kill -0 "$fuzzer" 2>/dev/null; do
  if (($(tree_ticks "$fuzzer") >= budget)); then
    used_up=1
    kill -INT "$fuzzer" 2>/dev/null || true
    break
  fi
  sleep 0.5
done
wait "$fuzzer" || status=$?

# libFuzzer ends with 72 when it is interrupted: by this script once the
# target has had its CPU time (the run is complete), or from outside
# (Ctrl-C, a signal: no finding, only a shorter run).
if ((status == 72 && used_up)); then
  echo "fuzz_$target: done after $seconds s of CPU time"
  status=0
elif ((status == 72)); then
  echo "fuzz_$target: interrupted"
elif ((status != 0)); then
  echo "fuzz_$target: finding (status $status)"
  # This run's findings only; earlier ones stay in the folder for replaying.
  find "$artifacts" -type f -newer "$started" | while read -r f; do
    echo "--- reproducer $f ($(stat -c %s "$f") bytes)"
    echo "base64: $(head -c 4096 "$f" | base64 -w0)"
    head -c 1024 "$f" | od -A d -c | head -40
    echo "replay: $build/tests/fuzz/fuzz_$target $f"
  done
fi
rm -f "$started"
exit "$status"
