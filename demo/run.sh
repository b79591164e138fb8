#!/bin/bash
# A short look at the system, inside a throw-away sandbox: nothing it does
# reaches this machine. Builds first when needed.
#
#   demo/run.sh [BUILD_DIR]     (default: build/ in the checkout)
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src/build}

if [ ! -x "$build/service" ] || [ ! -x "$build/nvram" ] || [ -n "$(find "$src" -newer "$build/service" \
     \( -name '*.cpp' -o -name '*.h' -o -name CMakeLists.txt \) -not -path "$build/*" -print -quit)" ]; then
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target service nvram
fi

exec "$src/tests/sandbox/sandbox" --ro "$src" --bind "$build" -- \
  "$src/demo/inside.sh" "$build"
