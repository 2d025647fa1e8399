#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, from Debian's packages (and the
# npm registry for the BACnet test peer). Idempotent: installs only what is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="$(dirname "$here")"

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
# What is installed, by name and by what it provides: a machine whose nodejs build already
# carries npm (and provides it) cannot also take Debian's npm package.
declare -A have=()
while read -r status name provides; do
  [ "$status" = "ii" ] || continue
  have["$name"]=1
  IFS=',' read -ra items <<< "$provides"
  for item in "${items[@]}"; do
    item="${item%%(*}"; item="${item// /}"; item="${item%%:*}"
    [ -n "$item" ] && have["$item"]=1
  done
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Provides}\n' 2>/dev/null)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "install-deps: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm peers used by interoperation tests and benchmarks: every committed lock file under
# tests/ and bench/.
while IFS= read -r lock; do
  dir="$(dirname "$lock")"
  if [ ! -d "$dir/node_modules" ]; then
    echo "install-deps: npm ci in ${dir#$top/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done < <(find "$top/tests" "$top/bench" -name package-lock.json -not -path '*/node_modules/*' 2>/dev/null)
