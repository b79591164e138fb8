#!/bin/bash
# The layering check itself: two small rooms, "low" below "high", built into
# archives with the project's compiler. Clean, the check passes; a call or
# an include from low into high each make it fail and name the offence.
#
#   selftest.sh CHECK CXX AR NM
set -uo pipefail

check=$1
cxx=$2
ar=$3
nm=$4

work=$(mktemp -d /tmp/layers-selftest.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0

# name, extra file in low/ (path and text), expected check status, and a
# text the output must hold ("" for none).
run_case() {
  local name=$1 extra=$2 text=$3 want_status=$4 want_out=$5
  local dir=$work/$name
  mkdir -p "$dir/low" "$dir/high"
  printf 'int low_value();\n' >"$dir/low/low.h"
  printf '#include "low/low.h"\nint low_value() { return 1; }\n' >"$dir/low/low.cpp"
  printf 'int high_value();\n' >"$dir/high/high.h"
  printf '#include "high/high.h"\n#include "low/low.h"\nint high_value() { return low_value() + 1; }\n' \
    >"$dir/high/high.cpp"
  [ -n "$extra" ] && printf '%b' "$text" >"$dir/low/$extra"

  local room objs
  for room in low high; do
    objs=()
    for f in "$dir/$room"/*.cpp; do
      [ -f "$f" ] || continue
      "$cxx" -std=c++20 -c -I"$dir" "$f" -o "${f%.cpp}.o" || { echo "$name: cannot compile $f"; failures=$((failures + 1)); return; }
      objs+=("${f%.cpp}.o")
    done
    "$ar" rcs "$dir/lib$room.a" "${objs[@]}"
  done

  local out status
  out=$("$check" "$dir" "$nm" "low=$dir/liblow.a" "high=$dir/libhigh.a" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || { [ -n "$want_out" ] && [[ $out != *"$want_out"* ]]; }; then
    echo "FAIL $name: status $status (want $want_status), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case clean "" "" 0 "rooms depend one way"
# A call without the header: only the archives show it.
run_case call_upward up.cpp 'int high_value();\nint up() { return high_value(); }\n' 1 \
  "call upward: low (up.o) uses high_value() of high"
# An include without a call: only the include lines show it.
run_case include_upward peek.h '#include "high/high.h"\n' 1 \
  "include upward: low/peek.h includes high/high.h of high"
# Downward is fine both ways.
run_case downward down.cpp '#include "low/low.h"\nint down() { return low_value(); }\n' 0 ""

[ "$failures" -eq 0 ]
