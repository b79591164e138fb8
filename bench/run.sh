#!/bin/bash
# Every benchmark, inside the test sandbox (they look for daemons by name and
# load rulesets). They print figures and judge nothing.
#
#   bench/run.sh [BUILD_DIR]      (default: build/ in the checkout, Release)
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$src/build}")

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target service nvram standin dispatch_bench store_bench firewall_bench trivial_main >/dev/null

run() { "$src/tests/sandbox/sandbox" --ro "$src" --bind "$build" -- "$@"; }
echo "== the programs as shipped: static, stripped"
for prog in service nvram; do
  strip -o "$build/$prog.stripped" "$build/$prog"
  bytes=$(stat -c %s "$build/$prog.stripped")
  sections=$(size "$build/$prog.stripped" | awk 'NR == 2 {print "text " $1 ", data " $2 ", bss " $3}')
  awk -v p="$prog" -v b="$bytes" -v s="$sections" \
    'BEGIN {printf "%-8s %9d bytes = %.2f MiB (%s)\n", p, b, b / 1048576, s}'
done
# The board's targets: service alone, cross-built beside the native build
# (a folder whose cache is older than its toolchain file is made afresh, as
# the toolchain's flags are cached at the first configure).
for t in powerpc-linux-gnu:ppc mips-linux-gnu:mips; do
  triple=${t%%:*}
  dir=$build/bench-cross-${t##*:}
  toolchain=$src/cmake/toolchains/$triple.cmake
  if ! command -v "$triple-g++" >/dev/null; then
    echo "service ($triple): no $triple-g++ (setup.sh --tests installs it)"
    continue
  fi
  if [ -f "$dir/CMakeCache.txt" ] && { [ "$toolchain" -nt "$dir/CMakeCache.txt" ] ||
     [ "$src/cmake/toolchains/cross-common.cmake" -nt "$dir/CMakeCache.txt" ]; }; then rm -rf "$dir"; fi
  if cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
       -DROUTER_TESTS=OFF -DROUTER_BENCH=OFF >/dev/null &&
     cmake --build "$dir" -j"$(nproc)" --target service >/dev/null 2>&1; then
    "$triple-strip" -o "$dir/service.stripped" "$dir/service"
    bytes=$(stat -c %s "$dir/service.stripped")
    awk -v p="service ($triple)" -v b="$bytes" 'BEGIN {printf "%s %d bytes = %.2f MiB\n", p, b, b / 1048576}'
  else
    echo "service ($triple): the cross build failed (see $dir)"
  fi
done
echo "== an up-to-date start against a trivial static program, both stripped as shipped"
strip -o "$build/bench/trivial_main.stripped" "$build/bench/trivial_main"
shipped=("$build/service.stripped" "$build/bench/trivial_main.stripped")
run "$build/bench/dispatch_bench" 1000 0 "${shipped[@]}"
run "$build/bench/dispatch_bench" 1000 3000 "${shipped[@]}"
echo "== the store at 3,000 keys"
run "$build/bench/store_bench"
echo "== firewall generation against its load; a whole start against iptables-restore alone"
run "$build/bench/firewall_bench" --load "$build/service.stripped"
