#!/bin/bash
# Build the release service and nvram and the plain unit tests for the
# 32-bit big-endian targets, and run the tests under qemu-user. A fault of
# byte order, char signedness or 32-bit sizes passes on the x86-64 host and
# only shows up here.
#
#   tests/cross/run.sh [--build] [TRIPLE...]
#                                      default: powerpc-linux-gnu mips-linux-gnu
#
# --build             only build; a later run without it finds the build done
#                     and runs the tests (run-all.sh builds beside the other
#                     stages this way)
# CROSS_BUILD_PREFIX  build folders are PREFIX-ppc and PREFIX-mips
#                     (default: build-cross in the source tree)
# JOBS                parallel jobs (default: nproc)
set -uo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
prefix=${CROSS_BUILD_PREFIX:-$src/build-cross}
jobs=${JOBS:-$(nproc)}
build_only=0
if [ "${1:-}" = --build ]; then
  build_only=1
  shift
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(powerpc-linux-gnu mips-linux-gnu)

# Unit tests that cannot pass under qemu-user for reasons of the emulator,
# not of the code. Keep each with its reason; drop it once it runs.
#  - Evalpid.FailsWhenNothingCanRun: glibc's posix_spawn reports an exec
#    failure through memory shared with a CLONE_VFORK child; qemu-user runs
#    that clone as a plain fork, so the failure shows as exit status 127.
emulator_artifacts='^(Evalpid\.FailsWhenNothingCanRun)$'

short_name() {
  case $1 in
    powerpc-*) echo ppc ;;
    mips-*) echo mips ;;
    *) echo "${1%%-*}" ;;
  esac
}

build_target() {
  local triple=$1
  local dir=$prefix-$(short_name "$triple")
  local toolchain=$src/cmake/toolchains/$triple.cmake
  local buildlog=$dir/cross-build.log

  echo "=== cross $triple ($dir)"
  if [ ! -f "$toolchain" ]; then
    echo "no toolchain file $toolchain"
    return 1
  fi
  if ! command -v "$triple-g++" >/dev/null; then
    echo "$triple-g++ not installed (setup.sh installs it)"
    return 1
  fi

  # Benchmarks and sandbox tests stay native; only the shipped programs and
  # the unit tests are built. The build's chatter goes to a log, shown only
  # when it fails.
  local t0=$SECONDS
  # The toolchain's flags are cached at the first configure: a folder whose
  # cache is older than its toolchain file would keep the old ones.
  if [ -f "$dir/CMakeCache.txt" ] && { [ "$toolchain" -nt "$dir/CMakeCache.txt" ] ||
     [ "$src/cmake/toolchains/cross-common.cmake" -nt "$dir/CMakeCache.txt" ]; }; then
    find "$dir" -mindepth 1 -maxdepth 1 ! -name cross-run.log -exec rm -rf {} +
  fi
  mkdir -p "$dir"
  if ! cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DROUTER_TESTS=ON -DROUTER_BENCH=OFF >"$buildlog" 2>&1 ||
     ! cmake --build "$dir" -j "$jobs" --target service nvram unit_tests crash_probe >>"$buildlog" 2>&1; then
    grep -E ': (fatal )?error|undefined reference|multiple definition|CMake Error' "$buildlog" |
      awk '!seen[$0]++' | head -60
    echo "(whole build log: $buildlog)"
    return 1
  fi
  local t1=$SECONDS
  if [ $build_only = 1 ]; then
    echo "--- $triple: built in $((t1 - t0)) s"
    return 0
  fi

  local size
  size=$("$triple-strip" -o "$dir/service.stripped" "$dir/service" &&
         stat -c %s "$dir/service.stripped") || return 1
  # The file size moves in steps of the segment alignment (64 KiB on
  # PowerPC); text and data are the finer figure.
  local sections
  sections=$("$triple-size" "$dir/service.stripped" | awk 'NR == 2 {print "text " $1 ", data " $2 ", bss " $3}')
  local mib
  mib=$(awk -v b="$size" 'BEGIN {printf "%.2f", b / 1048576}')
  echo "--- $triple: stripped static service is $size bytes = $mib MiB ($sections)"

  # Passing tests are not listed one by one: failures, their output and the
  # summary are what a reader needs.
  ctest --test-dir "$dir" -L unit -E "$emulator_artifacts" -j "$jobs" \
    --output-on-failure --timeout 300 </dev/null |
    grep -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$'
  local rc=${PIPESTATUS[0]}
  echo "--- $triple: build $((t1 - t0)) s, tests $((SECONDS - t1)) s"
  return $rc
}

# The targets build side by side: each has one long serial step (gtest),
# so together they take little more than one. Their output is kept apart
# and shown whole, one target after the other.
logs=()
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$prefix-$(short_name "$t")"
  log=$prefix-$(short_name "$t")/cross-run.log
  logs+=("$log")
  build_target "$t" >"$log" 2>&1 &
  pids+=($!)
done
status=0
passed=0
failed=0
for i in "${!targets[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=1
  cat "${logs[$i]}"
  if [ $build_only = 1 ]; then
    [ $rc = 0 ] || { echo "=== cross ${targets[$i]} FAILED"; status=1; }
    continue
  fi
  # "100% tests passed, 0 tests failed out of 253"
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "${logs[$i]}" | tail -1)
  if [ -n "$summary" ]; then
    read -r f t <<<"$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+)$/\1 \2/' <<<"$summary")"
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    failed=$((failed + 1))  # no test ran: the build failed
  fi
  if [ $rc != 0 ]; then
    echo "=== cross ${targets[$i]} FAILED"
    status=1
  fi
done
[ $build_only = 0 ] || exit $status
# Unit tests of all targets together, in the plain form CI reads.
echo "cross: $passed passed, $failed failed"
exit $status
