#!/bin/bash
# The long soak, outside the test command: 1,000 events (SOAK_EVENTS) from
# a seed (SOAK_SEED, default 24) through the same test the suite runs with
# a short sample, in a fresh sandbox.
#
#   tests/soak/full.sh [BUILD_DIR]
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd) || exit 2
[ -x "$build/tests/sandbox_tests" ] || { echo "full.sh: build $build first" >&2; exit 2; }
export SOAK_EVENTS=${SOAK_EVENTS:-1000} SOAK_SEED=${SOAK_SEED:-24}
cd "$build" || exit 2
exec "$src/tests/sandbox/sandbox" --ro "$src" --bind "$build" -- \
  "$build/tests/sandbox_tests" --gtest_filter='Soak.*'
