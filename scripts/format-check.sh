#!/usr/bin/env bash
# Checks the C++ files a change touches against .clang-format:
#   scripts/format-check.sh [BASE]
# The change is everything between BASE's common ancestor with HEAD and the
# working tree, committed or not: added, copied, modified and renamed .cpp and
# .hpp files. BASE defaults to origin/main, else main. Prints each file whose
# formatting differs with the first of clang-format's complaints, and fails
# when there is one; scripts/test.sh decides whether that fails the run.
# Fix a file with: clang-format-14 -i FILE
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null; then
  echo "format check: $clang_format not found (scripts/install-deps.sh installs it); nothing checked" >&2
  exit 0
fi

base=${1:-}
if [ -z "$base" ]; then
  for candidate in origin/main main; do
    if git rev-parse -q --verify "$candidate^{commit}" >/dev/null; then
      base=$candidate
      break
    fi
  done
fi
if [ -z "$base" ] || ! fork=$(git merge-base "$base" HEAD 2>/dev/null); then
  echo "format check: no base to compare with (${base:-neither origin/main nor main}); nothing checked" >&2
  exit 0
fi

mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$fork" -- '*.cpp' '*.hpp')
mapfile -t -O "${#files[@]}" files < <(git ls-files --others --exclude-standard -- '*.cpp' '*.hpp')
if ((${#files[@]} == 0)); then
  echo "format check: no C++ file changed since $base"
  exit 0
fi

differ=0
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! report=$("$clang_format" --style=file --dry-run --Werror "$file" 2>&1); then
    differ=$((differ + 1))
    count=$(grep -c 'error: code should be clang-formatted' <<<"$report" || true)
    echo "$file: $count place(s) to reformat, the first:"
    grep -m1 -A2 'error: code should be clang-formatted' <<<"$report" | sed 's/^/    /'
  fi
done
echo "format check: ${#files[@]} file(s) changed since $base, $differ to reformat"
((differ == 0))
