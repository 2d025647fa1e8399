#!/usr/bin/env bash
# Builds the library, the test kit, the examples and the benchmarks, then runs the whole
# test suite, warnings as errors. Set-up included: installs what is missing first.
#   bash scripts/test.sh            (build dir: ./build; override with QXR_BUILD_DIR)
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QXR_BUILD_DIR:-$top/build}"
jobs="${QXR_JOBS:-$(nproc)}"

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DQXR_BUILD_TESTS=ON -DQXR_BUILD_BENCH=ON -DQXR_BUILD_EXAMPLES=ON \
  -DQXR_WERROR=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
