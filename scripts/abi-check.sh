#!/usr/bin/env bash
# Compares the binary interface of a built libqxrdevice with the committed baseline
# abi/libqxrdevice.abi: the layout of every type the exported functions reach and the
# exported set itself. Any difference fails, an added function included, until the baseline
# is regenerated on purpose (bash scripts/abi-baseline.sh) with the SOVERSION reasoning in
# the commit (README, "Binary compatibility").
#   bash scripts/abi-check.sh [LIBRARY]          (default: build/libqxrdevice.so)
#   bash scripts/abi-check.sh --write LIBRARY    writes the baseline from LIBRARY
# Needs abidw and abidiff (Debian abigail-tools) and a library built with debug information.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
baseline="$top/abi/libqxrdevice.abi"
suppressions="$top/abi/suppressions.abignore"

write=0
if [ "${1:-}" = "--write" ]; then
  write=1
  shift
fi
lib="${1:-$top/build/libqxrdevice.so}"

for tool in abidw abidiff readelf; do
  command -v "$tool" > /dev/null || {
    echo "abi-check: $tool is missing; install it with: apt-get install abigail-tools binutils" >&2
    exit 2
  }
done
[ -e "$lib" ] || { echo "abi-check: no library at $lib; build it first" >&2; exit 2; }
lib="$(readlink -f "$lib")"
readelf -S "$lib" | grep -q '\.debug_info' || {
  echo "abi-check: $lib has no debug information; build it as RelWithDebInfo (the default)" >&2
  exit 2
}

# The same options for the baseline and for the library under check, so that two dumps of
# one library are byte for byte the same; paths are left out so that any checkout compares.
dump() {
  abidw --no-corpus-path --no-comp-dir-path --short-locs --drop-private-types \
    --headers-dir "$top/QXRDevice/include" --headers-dir "$top/QXRSPProcessor/include" \
    --suppressions "$suppressions" --out-file "$2" "$1"
}

if [ "$write" = 1 ]; then
  mkdir -p "$(dirname "$baseline")"
  dump "$lib" "$baseline"
  echo "abi-check: baseline written to ${baseline#"$top"/} from $lib"
  exit 0
fi

[ -f "$baseline" ] || { echo "abi-check: no baseline at $baseline" >&2; exit 2; }
current="$(mktemp "${TMPDIR:-/tmp}/qxr-abi.XXXXXX")"
trap 'rm -f "$current"' EXIT
dump "$lib" "$current"
# Exit status of abidiff: 0 the same; otherwise a bit field (4: a change, 8: an incompatible
# change, 1 or 2: the tool failed). Every non-zero status fails the check.
if abidiff --no-show-locs --suppressions "$suppressions" "$baseline" "$current"; then
  echo "abi-check: $(basename "$lib") matches ${baseline#"$top"/}"
  exit 0
else
  status=$?
fi
echo "abi-check: $(basename "$lib") differs from ${baseline#"$top"/} (abidiff status $status)." >&2
echo "  If the change is meant, regenerate the baseline with: bash scripts/abi-baseline.sh" >&2
echo "  and give the SOVERSION reasoning in the commit (README, \"Binary compatibility\")." >&2
exit 1
