#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the compile database of a
# build folder:
#   scripts/tidy.sh [FILE...]
# Without files: every source of src/ and tests/ in the database. BUILD_DIR
# names the build folder (default build-test); it must have been configured,
# and the OTLP messages are generated first if they are missing. Prints each
# finding once (a header's is reported by every unit that includes it) as
# file:line: check, then the findings in full in TIDY_LOG (default
# BUILD_DIR/tidy.log); fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

clang_tidy=${CLANG_TIDY:-clang-tidy-14}
build=$(realpath "${BUILD_DIR:-$root/build-test}")
log=${TIDY_LOG:-$build/tidy.log}
command -v "$clang_tidy" >/dev/null || { echo "$clang_tidy not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] ||
  { echo "no $build/compile_commands.json: configure the build folder first" >&2; exit 2; }
# The units that include the generated OTLP headers need them.
if ! ls "$build"/proto/opentelemetry/proto/logs/v1/*.pb.h >/dev/null 2>&1; then
  cmake --build "$build" --target varrow_otlp_proto >/dev/null
fi

# The database as clang sees it: without GCC's precompiled header, which
# clang cannot read (the header's text is included by each file anyway).
database=$build/tidy
mkdir -p "$database"
jq 'map(.command |= (gsub(" -include [^ ]*cmake_pch\\.hxx"; "") | gsub(" -Winvalid-pch"; "")))' \
  "$build/compile_commands.json" >"$database/compile_commands.json"

if (($#)); then
  files=()
  for file in "$@"; do files+=("$(realpath "$file")"); done
else
  mapfile -t files < <(jq -r '.[].file' "$database/compile_commands.json" |
    grep -E "^$root/(src|tests)/" | sort -u)
fi

# One output file per unit, joined afterwards: parallel runs would interleave
# their lines.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -I{} sh -c '"$0" -p "$1" --quiet "$3" >"$2/$(basename "$3").$$" 2>/dev/null || true' \
    "$clang_tidy" "$database" "$out" {}
cat "$out"/* >"$log" 2>/dev/null || : >"$log"

# file:line: check, once each, with the paths of the build's header views
# (symbolic links into src/) given as the source file's. Only the project's own
# files: the analyzer reports where a path ends, whatever HeaderFilterRegex
# says, and every co_await ends one inside Asio's awaitable frame
# (boost/asio/impl/awaitable.hpp, "Called C++ object pointer is
# uninitialized"), a coroutine's machinery that clang 14's analyzer does not
# model.
findings=$(grep -E "^($root|$build)/[^:]+:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]\$" "$log" |
  sed -E "s|^$build/views/[^/]+/|$root/src/|; s|^$root/||; s|^([^:]+:[0-9]+):[0-9]+: [a-z]+: .*\[([^]]+)\]$|\1: \2|" |
  sort -u -t: -k1,1 -k2,2n || true)
if [ -n "$findings" ]; then
  echo "$findings"
  echo "clang-tidy: $(wc -l <<<"$findings") finding(s) in ${#files[@]} file(s); details in $log"
  exit 1
fi
echo "clang-tidy: no finding in ${#files[@]} file(s)"
