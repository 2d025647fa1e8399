#!/usr/bin/env bash
# The main job: builds the library and runs the example program, which initialises a driver
# from its JSON configuration against a recording host, applies a run-time threshold update
# and prints every call the host received. Set-up included: installs what is missing first.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QXR_BUILD_DIR:-$top/build}"
jobs="${QXR_JOBS:-$(nproc)}"

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DQXR_BUILD_EXAMPLES=ON
cmake --build "$build" -j"$jobs" --target first_driver
"$build/examples/first_driver/first_driver"
