#!/usr/bin/env bash
# Links and runs programs built with nothing but pkg-config's flags against an installed
# prefix: the outside consumer through qxrdevice-testkit, and a host program through
# qxrdevice and qxrdevice-platform. Each is linked twice, the second time with a linker that
# drops unneeded libraries, so that the order pkg-config gives is checked as well.
#   check-pkg-config.sh PREFIX CONSUMER_DIR WORK_DIR
set -euo pipefail
prefix="$1"; consumer="$2"; work="$3"
pc_file="$(find "$prefix" -name qxrdevice.pc -path '*/pkgconfig/*' | head -n 1)"
[ -n "$pc_file" ] || { echo "check-pkg-config: no qxrdevice.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc_file")"
libdir="$(pkg-config --variable=libdir qxrdevice)"
mkdir -p "$work"

run() {  # NAME SOURCE PACKAGES... : link twice and run each program
  local name="$1" source="$2"; shift 2
  local flags
  flags="$(pkg-config --cflags --libs "$@")"
  echo "pkg-config --cflags --libs $*: $flags"
  for mode in plain as-needed; do
    local extra=""
    [ "$mode" = as-needed ] && extra="-Wl,--as-needed"
    # shellcheck disable=SC2086
    c++ -std=c++17 $extra "$source" -o "$work/$name-$mode" $flags
    LD_LIBRARY_PATH="$libdir" "$work/$name-$mode" > "$work/$name-$mode.out" ||
      { cat "$work/$name-$mode.out"; echo "check-pkg-config: $name ($mode) failed" >&2; exit 1; }
    tail -n 1 "$work/$name-$mode.out"
  done
}

run consumer "$consumer/main.cpp" qxrdevice-testkit
# The host program installs a log sink, which the library has since 1.1.
pkg-config --atleast-version=1.1 qxrdevice ||
  { echo "check-pkg-config: qxrdevice.pc says $(pkg-config --modversion qxrdevice), not 1.1 or later" >&2; exit 1; }
run host "$consumer/host.cpp" qxrdevice qxrdevice-platform
echo "check-pkg-config: both programs linked and ran"
