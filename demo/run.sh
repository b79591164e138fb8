#!/bin/bash
# A router to look at, inside a throw-away sandbox: nothing it does reaches
# this machine. Builds first when needed.
#
#   demo/run.sh [--basic] [BUILD_DIR]     (default: build/ in the checkout)
#
# By default it boots a router between a LAN client and an upstream provider
# and stays up until Enter; --basic is the short tour of the two programs.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
script=$src/demo/router.sh
if [ "${1:-}" = --basic ]; then
  script=$src/demo/inside.sh
  shift
fi
build=${1:-$src/build}

programs=(service nvram tools/rc tests/standin)
stale=0
for p in "${programs[@]}"; do [ -x "$build/$p" ] || stale=1; done
if [ $stale = 0 ] && [ -n "$(find "$src" -newer "$build/service" \
     \( -name '*.cpp' -o -name '*.h' -o -name CMakeLists.txt \) -not -path "$build/*" -print -quit)" ]; then
  stale=1
fi
if [ $stale = 1 ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target service nvram rc standin
fi

exec "$src/tests/sandbox/sandbox" --ro "$src" --bind "$build" -- "$script" "$build"
