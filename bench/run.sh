#!/bin/bash
# Every benchmark, inside the test sandbox (they look for daemons by name and
# load rulesets). They print figures and judge nothing.
#
#   bench/run.sh [BUILD_DIR]      (default: build/ in the checkout, Release)
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$src/build}")

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target service nvram dispatch_bench store_bench firewall_bench trivial_main >/dev/null

run() { "$src/tests/sandbox/sandbox" --ro "$src" --bind "$build" -- "$@"; }
echo "== an up-to-date start against a trivial static program"
run "$build/bench/dispatch_bench" 1000 0
run "$build/bench/dispatch_bench" 1000 3000
echo "== the store at 3,000 keys"
run "$build/bench/store_bench"
echo "== firewall generation against its load"
run "$build/bench/firewall_bench" --load
