#!/usr/bin/env bash
# Fails when a tracked C++ file is not laid out as .clang-format says, naming each such file:
# every tracked .cpp and .hpp file, or with a base (a commit or branch) only those changed since
# it, committed or not. clang-format only reads the files here; it changes nothing.
#
#   bash scripts/check-format.sh          # every tracked file (part of command two)
#   bash scripts/check-format.sh main     # the files changed since this branch left main
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 1 ]; then
  echo "usage: scripts/check-format.sh [BASE]" >&2
  exit 2
fi
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is missing; scripts/ensure-packages.sh installs it" >&2
  exit 2
fi

if [ $# -eq 1 ]; then
  base=$(git merge-base "$1" HEAD)
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.hpp')
else
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C++ files to check"
  exit 0
fi

# One clang-format for all files; each misplaced line is reported as "FILE:LINE:COLUMN: error:".
status=0
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) || status=$?
if [ "$status" -eq 0 ]; then
  echo "check-format: ${#files[@]} files formatted"
  exit 0
fi
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
  <<<"$report" | sort -u)
if [ ${#unformatted[@]} -eq 0 ]; then
  # clang-format failed for another reason (an unreadable file, a bad .clang-format): show why.
  printf '%s\n' "$report" >&2
  exit "$status"
fi
echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not formatted:" >&2
printf '  %s\n' "${unformatted[@]}" >&2
echo "hint: clang-format -i FILE formats a file in place" >&2
exit 1
