#!/bin/bash
# Build and run every test: unit tests directly, sandbox tests each in its
# own sandbox. The host's state is checked before and after the run.
#
#   tests/run.sh [BUILD_DIR]       (default: build/ in the checkout)
#   BUILD_TYPE=Debug tests/run.sh  (default Release)
#   CTEST_ARGS="-R Firewall" tests/run.sh
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$src/build}
jobs=$(nproc)

[ "$(id -u)" = 0 ] || { echo "tests/run.sh: the sandbox tests need root" >&2; exit 1; }

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}"
cmake --build "$build" -j"$jobs"

guard=$(mktemp /tmp/host-guard.XXXXXX)
trap 'rm -f "$guard" "$guard.diff"' EXIT
"$src/tests/host_guard.sh" snapshot "$guard"

status=0
# No stdin: a test must never wait for a terminal.
# shellcheck disable=SC2086  # CTEST_ARGS is a list of words
# Most sandbox tests spend their time waiting on daemons, timers and the
# network, not on the processor: on 2 cores, 2 at a time used 57% of them
# (305 s), 6 at a time took 145 s. So four more run than there are cores.
(cd "$build" && ctest -j"$((jobs + 4))" --output-on-failure ${CTEST_ARGS:-}) </dev/null || status=$?

"$src/tests/host_guard.sh" check "$guard" || status=1
exit $status
