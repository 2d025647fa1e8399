#!/usr/bin/env bash
# The site scale benchmark in one command: installs what is missing, builds qxr-site, the
# simulator and the benchmark's drivers in ./build (QXR_BUILD_DIR), then runs run.py with
# the arguments given (python3 bench/site_scale/run.py --help lists them).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QXR_BUILD_DIR:-$top/build}"
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DQXR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"${QXR_JOBS:-$(nproc)}" --target site_scale
exec python3 "$top/bench/site_scale/run.py" --build "$build" "$@"
