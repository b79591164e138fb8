#!/bin/bash
# Build the release service and nvram and the plain unit tests for the
# 32-bit big-endian targets, and run the tests under qemu-user. A fault of
# byte order, char signedness or 32-bit sizes passes on the x86-64 host and
# only shows up here.
#
#   tests/cross/run.sh [TRIPLE...]     default: powerpc-linux-gnu mips-linux-gnu
#
# CROSS_BUILD_PREFIX  build folders are PREFIX-ppc and PREFIX-mips
#                     (default: build-cross in the source tree)
# JOBS                parallel jobs (default: nproc)
set -uo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
prefix=${CROSS_BUILD_PREFIX:-$src/build-cross}
jobs=${JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(powerpc-linux-gnu mips-linux-gnu)

# Unit tests that cannot pass under qemu-user for reasons of the emulator,
# not of the code. Keep each with its reason; drop it once it runs.
#  - AirbagDeathTest: the tests ask for threadsafe death tests, which re-exec
#    the test binary; the host kernel cannot exec a foreign binary without a
#    binfmt_misc entry. Also, on PowerPC glibc's backtrace() aborts inside
#    libgcc's unwinder when it meets qemu's signal frame.
#  - Evalpid.FailsWhenNothingCanRun: glibc's posix_spawn reports an exec
#    failure through memory shared with a CLONE_VFORK child; qemu-user runs
#    that clone as a plain fork, so the failure shows as exit status 127.
emulator_artifacts='^(AirbagDeathTest\..*|Evalpid\.FailsWhenNothingCanRun)$'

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

  echo "=== cross $triple ($dir)"
  if [ ! -f "$toolchain" ]; then
    echo "no toolchain file $toolchain" >&2
    return 1
  fi
  if ! command -v "$triple-g++" >/dev/null; then
    echo "$triple-g++ not installed (setup.sh installs it)" >&2
    return 1
  fi

  # Benchmarks and sandbox tests stay native; only the shipped programs and
  # the unit tests are built.
  cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DROUTER_TESTS=ON -DROUTER_BENCH=OFF \
    >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" --target service nvram unit_tests || return 1

  local size
  size=$("$triple-strip" -o "$dir/service.stripped" "$dir/service" &&
         stat -c %s "$dir/service.stripped")
  echo "--- $triple: stripped static service is $size bytes"

  ctest --test-dir "$dir" -L unit -E "$emulator_artifacts" -j "$jobs" \
    --output-on-failure --timeout 300
}

status=0
for t in "${targets[@]}"; do
  mkdir -p "$(dirname "$prefix")"
  if ! build_target "$t"; then
    echo "=== cross $t FAILED"
    status=1
  fi
done
exit $status
