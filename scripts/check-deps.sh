#!/usr/bin/env bash
# Checks that a fresh machine gets everything the build and the tests use on this one: every
# Debian package that owns a file they read (headers and CMake packages of the build, shared
# libraries of the built programs, python modules the test peers import, programs the tests
# and the CI steps run) must be one that scripts/install-deps.sh installs (named in
# scripts/deps/*.txt, or pulled in by their Depends without recommends) or one every Debian
# system has (Essential, or priority required). A file owned by no package (a hand install
# under /usr/local, a pip module) fails too. Prints one line per gap and exits 1 if any.
#   bash scripts/check-deps.sh BUILD_DIR [BUILD_DIR...]
# Set QXR_DEPS_DIR to check another set of lists than scripts/deps.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(dirname "$here")"
deps_dir="${QXR_DEPS_DIR:-$here/deps}"
[ "$#" -gt 0 ] || { echo "usage: check-deps.sh BUILD_DIR [BUILD_DIR...]" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/qxr-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# --- what a fresh machine has: the base system, the named packages and their Depends ---------
mapfile -t named < <(cat "$deps_dir"/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
{
  dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }'
  printf '%s\n' "${named[@]}"
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${named[@]}" 2>/dev/null |
    sed -E 's/^ *\|?(Pre)?Depends: //; s/^ +//; s/[<>]//g; s/:.*$//'
} | sort -u > "$work/fresh"

# --- what this machine's build and tests use ----------------------------------------------
: > "$work/files"  # "<file> <what uses it>"
for build in "$@"; do
  [ -f "$build/CMakeCache.txt" ] || { echo "check-deps: $build is not a configured build dir" >&2; exit 2; }
  # Headers the compiler read.
  find "$build" -name '*.o.d' -print0 | xargs -0 -r cat | tr -s ' \\' '\n' | grep '^/' |
    grep -v -e "^$top/" -e "^$build/" | sort -u | sed 's/$/ header/' >> "$work/files"
  # CMake packages, libraries and programs found at configure time (a package's directory
  # stands for the config files in it; a shared directory such as /usr/include for nothing).
  grep -E '^[A-Za-z0-9_]+(_DIR|_LIBRARY[A-Z_]*|_INCLUDE_DIR[A-Z_]*|_EXECUTABLE|_COMPILER):[A-Z]+=/' \
    "$build/CMakeCache.txt" | sed 's/^[^=]*=//' | sort -u | while IFS= read -r path; do
    case "$path" in "$top" | "$top"/* | "$build" | "$build"/*) continue ;; esac
    if [ -d "$path" ]; then
      find "$path" -maxdepth 1 -type f \( -name '*Config.cmake' -o -name '*-config.cmake' \)
    else
      echo "$path"
    fi
  done | sed 's/$/ cmake/' >> "$work/files"
  # Shared libraries the built programs and libraries load.
  while IFS= read -r -d '' f; do
    case "$(head -c 4 "$f" | od -A n -t x1 | tr -d ' ')" in 7f454c46) ;; *) continue ;; esac
    ldd "$f" 2>/dev/null | awk '/=> \// { print $3 } /^\s*\// { print $1 }'
  done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -not -name '*.o' -print0) |
    sort -u | grep -v -e "^$top/" -e "^$build/" | sed 's/$/ shared-library/' >> "$work/files"
done

# Python modules the peers import, as they import them: the interoperation tests run with an
# audit hook that notes every module file opened (pymodbus imports its serial modules only
# when the serial server starts, so a static look at the imports would miss them).
mkdir -p "$work/hook"
cat > "$work/hook/sitecustomize.py" <<'EOF'
import os, sys
_log = open(os.environ["QXR_IMPORT_LOG"], "a", buffering=1)
def _note(event, args):
    if event == "open" and isinstance(args[0], str) and args[0].endswith((".py", ".pyc", ".so")):
        _log.write(os.path.abspath(args[0]) + " python\n")
    elif event == "import" and len(args) > 1 and isinstance(args[1], str):
        _log.write(os.path.abspath(args[1]) + " python\n")
sys.addaudithook(_note)
EOF
: > "$work/imports"
if ! PYTHONPATH="$work/hook" QXR_IMPORT_LOG="$work/imports" \
    ctest --test-dir "$1" -R "${QXR_PEER_TESTS:-Interop}" --output-on-failure > "$work/peer-tests.log" 2>&1; then
  cat "$work/peer-tests.log"
  echo "check-deps: the interoperation tests failed: their imports are incomplete" >&2
  exit 1
fi
grep -q . "$work/imports" || { echo "check-deps: no python peer ran (QXR_PEER_TESTS matched nothing?)" >&2; exit 1; }
# A compiled module under __pycache__ is made at install time: its source file is packaged.
sed -E 's#/__pycache__/([^./]+)\.[^/]*\.pyc #/\1.py #' "$work/imports" |
  grep -v -e "^$top[/ ]" -e "^$work/" | sort -u >> "$work/files"

# Programs the tests and the CI steps run (the peers' commands from scripts/peers.txt too).
# The peers run /usr/bin/python3 by its path: a python3 earlier on PATH is not theirs.
programs=(bash sh git cmake make c++ g++ cc clang clang++ clang-format ctest pkg-config /usr/bin/python3 node npm
  abidw abidiff readelf nm ldd od sed grep awk find xargs sort mktemp timeout)
while read -r kind name _; do
  [ "${kind:-}" = command ] && programs+=("$name")
done < "$here/peers.txt"
for p in "${programs[@]}"; do
  if path="$(command -v "$p")"; then
    echo "$path program"
    realpath "$path" | sed 's/$/ program/'
  else
    echo "missing program $p: the build, the tests or the CI steps run it" >&2
    echo "MISSING"
  fi
done >> "$work/files"

# --- each used file's package must be on a fresh machine -----------------------------------
# Owner of every packaged path, from dpkg's file lists (merged /usr: a path is tried with and
# without its /usr prefix, and through its links).
for list in /var/lib/dpkg/info/*.list; do
  pkg="$(basename "$list" .list)"
  printf '%s\t%s\n' "${pkg%%:*}" "$list"
done > "$work/lists"
awk -F'\t' '{ pkg = $1; while ((getline path < $2) > 0) print path "\t" pkg; close($2) }' \
  "$work/lists" > "$work/owners"
grep -q '^MISSING$' "$work/files" && gaps=1 || gaps=0
sort -u "$work/files" | grep -v '^MISSING$' | while read -r file use; do
  [ -e "$file" ] || continue
  printf '%s\t%s\t%s\t%s\n' "$file" "$use" "$file" "$(realpath -m "$file")"
done > "$work/used"
awk -F'\t' '
  FNR == NR { owner[$1] = $2; next }
  function find(p,   q) {
    if (p in owner) return owner[p]
    q = (substr(p, 1, 5) == "/usr/") ? substr(p, 5) : "/usr" p
    return (q in owner) ? owner[q] : ""
  }
  {
    pkg = find($3); if (pkg == "") pkg = find($4)
    if (pkg == "") { print "none\t" $1 "\t" $2; next }
    if (!(pkg in done)) { done[pkg] = 1; print pkg "\t" $1 "\t" $2 }
  }' "$work/owners" "$work/used" > "$work/packages"
while IFS=$'\t' read -r pkg file use; do
  if [ "$pkg" = none ]; then
    echo "$file ($use) belongs to no Debian package: installed by hand here, absent on a fresh machine"
  elif ! grep -qx "$pkg" "$work/fresh"; then
    echo "$pkg (owns $file, $use) is not installed by scripts/install-deps.sh: name it in scripts/deps/*.txt"
  fi
done < "$work/packages" > "$work/gaps"
if [ -s "$work/gaps" ]; then
  cat "$work/gaps"
  exit 1
fi
[ "$gaps" -eq 0 ] || exit 1
echo "packages used: $(cut -f1 "$work/packages" | sort | tr '\n' ' ')"
echo "check-deps: the $(wc -l < "$work/packages") packages that own what the build and the tests use ($(wc -l < "$work/used") files) are all installed by scripts/install-deps.sh on a fresh machine"
