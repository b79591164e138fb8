#!/bin/bash
# The unit tests (and the nvram program they run) built with the address and
# undefined-behaviour sanitizers (clang, ROUTER_SANITIZE) and run by ctest.
# Any report fails its test: out-of-bounds and use-after-free accesses,
# leaks, undefined arithmetic and casts, and libstdc++'s own bounds checks.
#
#   tests/sanitize/run.sh [--sandbox] [BUILD_DIR]   default: build-asan in the source tree
#
# --sandbox   the sandbox tests too, through tests/run.sh (host guard and
#             all): the handlers and the service program sanitized. Slower.
# JOBS        parallel build jobs and tests without --sandbox (default: nproc)
# CTEST_ARGS  more ctest arguments, e.g. "-R Checks"
set -uo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sandbox=0
if [ "${1:-}" = --sandbox ]; then
  sandbox=1
  shift
fi
build=${1:-$src/build-asan}
jobs=${JOBS:-$(nproc)}

export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

t0=$SECONDS
mkdir -p "$build"
buildlog=$build/sanitize-build.log
out=$build/sanitize-ctest.log
# Debug: no optimisation can fold away the accesses and overflows to check.
if ! CC=clang CXX=clang++ cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
      -DROUTER_SANITIZE=ON -DROUTER_STATIC=OFF -DROUTER_BENCH=OFF >"$buildlog" 2>&1 ||
   { [ $sandbox = 0 ] && ! cmake --build "$build" -j "$jobs" --target unit_tests >>"$buildlog" 2>&1; }; then
  grep -E ': (fatal )?error|undefined reference|CMake Error' "$buildlog" | awk '!seen[$0]++' | head -40
  echo "(whole build log: $buildlog)"
  echo "sanitizers: build failed"
  exit 1
fi

if [ $sandbox = 1 ]; then
  # tests/run.sh keeps the cached options and builds everything.
  BUILD_TYPE=Debug "$src/tests/run.sh" "$build" </dev/null >"$out" 2>&1
  rc=$?
else
  echo "sanitizers: built the unit tests in $((SECONDS - t0)) s"
  t0=$SECONDS
  # shellcheck disable=SC2086  # CTEST_ARGS is a list of words
  ctest --test-dir "$build" -L unit -j "$jobs" --output-on-failure --timeout 300 ${CTEST_ARGS:-} \
    </dev/null >"$out" 2>&1
  rc=$?
fi
# Passing tests are not listed one by one: failures with their reports and
# the summary are what a reader needs.
awk '/^Test project/ {on = 1} on' "$out" |
  grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'

result=$(sed -nE 's/.* tests passed, ([0-9]+) tests failed out of ([0-9]+)$/\1 \2/p' "$out")
if [ -z "$result" ]; then
  tail -40 "$out"
  echo "sanitizers: no test result (status $rc; whole log: $out)"
  exit 1
fi
read -r failed total <<<"$result"
echo "sanitizers: $((total - failed)) passed, $failed failed ($((SECONDS - t0)) s)"
[ "$rc" -eq 0 ] && [ "$failed" -eq 0 ]
