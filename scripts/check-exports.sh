#!/usr/bin/env bash
# Fails when the shared library exports a symbol that no public header declares: symbols
# are hidden by default and only what is marked for export may leave the library.
#   check-exports.sh LIBRARY HEADER_DIR...
# Instances of std:: and boost:: templates (vague linkage, exported by those headers'
# own visibility) and sanitizer bookkeeping are allowed. ABI tags such as [abi:cxx11] are not
# part of a name.
set -euo pipefail
lib="$1"; shift
[ "$#" -gt 0 ] || { echo "usage: $0 LIBRARY HEADER_DIR..." >&2; exit 2; }

names="$(nm -D --defined-only --demangle "$lib" | cut -d' ' -f3- \
  | sed -E 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for|guard variable for|non-virtual thunk to|virtual thunk to|covariant return thunk to) //' \
  | sed -E ':a; s/<[^<>]*>//g; ta; s/\[abi:[^]]*\]//g' \
  | sed -E 's/\(.*$//; s/.* //; s/::.*$//' | sort -u)"

bad=()
while IFS= read -r name; do
  [ -n "$name" ] || continue
  # asio_*, boost_asio_*: names Boost.Asio declares at global scope; __odr_asan,
  # __asan, __ubsan: what a sanitizer build adds beside each exported variable.
  case "$name" in
    std|boost|__gnu_cxx|_init|_fini|asio_*|boost_asio_*|__odr_asan*|__asan*|__ubsan*|__sanitizer*) continue ;;
  esac
  grep -rqw --include='*.h' -- "$name" "$@" || bad+=("$name")
done <<< "$names"

count="$(nm -D --defined-only "$lib" | wc -l)"
if [ "${#bad[@]}" -gt 0 ]; then
  echo "check-exports: $lib exports names no public header declares: ${bad[*]}" >&2
  exit 1
fi
echo "check-exports: $count exported symbols, all declared by public headers"
