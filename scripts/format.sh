#!/usr/bin/env bash
# Formats the project's C++ files (every tracked .cpp, .cc, .h and .hpp) with the committed
# .clang-format, in place.
#   bash scripts/format.sh           format in place
#   bash scripts/format.sh --check   change nothing; list each file that deviates, exit 1 if any
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
command -v clang-format >/dev/null 2>&1 ||
  { echo "missing program clang-format: apt-get install clang-format" >&2; exit 1; }
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
[ "${#files[@]}" -gt 0 ] || exit 0
if [ "${1:-}" = "--check" ]; then
  deviating=()
  for f in "${files[@]}"; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || deviating+=("$f")
  done
  if [ "${#deviating[@]}" -gt 0 ]; then
    printf '%s\n' "${deviating[@]}"
    echo "${#deviating[@]} of ${#files[@]} C++ files deviate from .clang-format: run bash scripts/format.sh" >&2
    exit 1
  fi
  echo "all ${#files[@]} C++ files follow .clang-format"
else
  clang-format -i "${files[@]}"
fi
