#!/usr/bin/env bash
# Checks that the test peers can start: the python modules they import, the programs they
# run and the npm packages they require (scripts/peers.txt lists them). Prints one line per
# missing piece, naming it and the command that installs it, and exits 1 if any is missing.
#   bash scripts/check-peers.sh          every area
#   bash scripts/check-peers.sh modbus   one area (or several)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(dirname "$here")"
python=/usr/bin/python3
missing=0
wanted=" $* "

while read -r kind name package area; do
  [ -z "${kind:-}" ] || [ "${kind:0:1}" = "#" ] && continue
  [ "$wanted" = "  " ] || [[ "$wanted" == *" $area "* ]] || continue
  case "$kind" in
    python)
      if [ ! -x "$python" ]; then
        echo "missing $python (needed for python module $name): apt-get install python3 $package"
        missing=1
      elif ! "$python" -c "import $name" >/dev/null 2>&1; then
        echo "missing python module $name for $python: apt-get install $package"
        missing=1
      fi
      ;;
    command)
      if ! command -v "$name" >/dev/null 2>&1; then
        echo "missing program $name: apt-get install $package"
        missing=1
      fi
      ;;
    npm)
      dir="$top/$name"
      if ! command -v node >/dev/null 2>&1; then
        continue  # reported by its command line
      fi
      unresolved="$(cd "$dir" 2>/dev/null && node -e '
        const deps = Object.keys(require("./package.json").dependencies || {});
        const bad = deps.filter((d) => { try { require.resolve(d); return false; } catch (e) { return true; } });
        process.stdout.write(bad.join(" "));' 2>/dev/null)" || unresolved="(package.json unreadable)"
      if [ -n "$unresolved" ]; then
        echo "missing npm package $unresolved in $name: (cd $name && npm ci), or bash scripts/install-deps.sh"
        missing=1
      fi
      ;;
    *)
      echo "scripts/peers.txt: unknown kind '$kind'" >&2
      missing=1
      ;;
  esac
done < "$here/peers.txt"

# A package that only this machine has (installed by hand once) would pass the checks above
# and fail on a fresh one: every package named here must be one install-deps.sh installs.
listed=" $(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | tr '\n' ' ') "
while read -r kind name package area; do
  [ -z "${kind:-}" ] || [ "${kind:0:1}" = "#" ] || [ "$package" = "-" ] && continue
  [ "$wanted" = "  " ] || [[ "$wanted" == *" $area "* ]] || continue
  if [[ "$listed" != *" $package "* ]]; then
    echo "$package (for $kind $name) is in scripts/peers.txt but in no scripts/deps/*.txt: add it there"
    missing=1
  fi
done < "$here/peers.txt"
exit "$missing"
