#!/usr/bin/env bash
# The main job: builds the reference site host (qxr-site) with the example driver plug-ins
# and runs its built-in demo site on simulated equipment (about three minutes; pass --quick
# for a 20-second run without the communication-status scene, --help for everything else).
# Set-up included: installs what is missing first.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QXR_BUILD_DIR:-$top/build}"
jobs="${QXR_JOBS:-$(nproc)}"

bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -DQXR_BUILD_EXAMPLES=ON -DQXR_BUILD_SITE=ON
cmake --build "$build" -j"$jobs" --target qxr-site qxr-site-demo qxr_example_rectifier \
  qxr_example_modbus_meter qxr_example_bacnet_ai qxr_example_inputs
exec "$build/site/qxr-site" demo "$@"
