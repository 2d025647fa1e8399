#!/usr/bin/env bash
# Regenerates the committed ABI baseline abi/libqxrdevice.abi on purpose, from a plain
# RelWithDebInfo build of the library (the build of scripts/test.sh), after a change to the
# layout or to the exported set has been decided: see README, "Binary compatibility".
#   bash scripts/abi-baseline.sh            (build dir: ./build; override with QXR_BUILD_DIR)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QXR_BUILD_DIR:-$top/build}"
jobs="${QXR_JOBS:-$(nproc)}"

cmake -S "$top" -B "$build" -DQXR_BUILD_TESTS=ON -DQXR_BUILD_BENCH=ON -DQXR_BUILD_EXAMPLES=ON
type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ "$type" != "RelWithDebInfo" ]; then
  echo "abi-baseline: $build is a $type build; the baseline comes from RelWithDebInfo" >&2
  exit 2
fi
cmake --build "$build" -j"$jobs" --target qxrdevice
bash "$top/scripts/abi-check.sh" --write "$build/libqxrdevice.so"
git -C "$top" --no-pager diff --stat -- abi/ || true
