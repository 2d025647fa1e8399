#!/usr/bin/env bash
# Formats the project's C++ files (every tracked .cpp, .cc, .h and .hpp; in a tree without git
# history every one outside build directories) with the committed .clang-format, in place.
#   bash scripts/format.sh           format in place
#   bash scripts/format.sh --check   change nothing; list each file that deviates, exit 1 if any
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"
command -v clang-format >/dev/null 2>&1 ||
  { echo "missing program clang-format: apt-get install clang-format" >&2; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
else
  # A source tree without its history (an archive): every C++ file but build output and
  # installed npm packages.
  mapfile -t files < <(find . \( -name 'build*' -o -name node_modules -o -name '.*' -a ! -name . \) -prune \
    -o -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print | sed 's#^\./##' | sort)
fi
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
