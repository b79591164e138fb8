#!/bin/bash
# The whole settings sweep: every key the sources read, with every hostile
# value, through the handlers of each room that reads it, one fresh sandbox
# per case. Not part of the test command (that runs a seeded sample:
# SettingsSweep.Sample/*). Prints the figures at the end; the faults are
# the "SWEEP FAIL" lines of BUILD_DIR/sweep/results.
#
#   tests/sweep/full.sh [BUILD_DIR]     (default build/ in the checkout)
#   SWEEP_JOBS=N                        parallel sandboxes (default nproc)
#   SWEEP_GROUPS="lan dns"              only these handler groups
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
jobs=${SWEEP_JOBS:-$(nproc)}
out=$build/sweep
mkdir -p "$out"
[ "$(id -u)" = 0 ] || { echo "tests/sweep/full.sh: the sandbox needs root" >&2; exit 1; }

sb=("$src/tests/sandbox/sandbox" --ro "$src" --bind "$build" --)
bin=$build/tests/sandbox_tests
SWEEP_LIST=$out/cases "${sb[@]}" "$bin" --gtest_filter=SettingsSweep.OneCase >/dev/null
if [ -n "${SWEEP_GROUPS:-}" ]; then
  grep -E "^($(echo "$SWEEP_GROUPS" | tr ' ' '|')) " "$out/cases" >"$out/cases.chosen" || true
  mv "$out/cases.chosen" "$out/cases"
fi

start=$(date +%s)
# One sandbox per case; each prints its SWEEP lines.
xargs -P"$jobs" -d '\n' -I{} env "SWEEP_CASE={}" "${sb[@]}" "$bin" \
  --gtest_filter=SettingsSweep.OneCase </"$out/cases" 2>/dev/null | grep -a '^SWEEP ' >"$out/results" || true
took=$(($(date +%s) - start))

cases=$(wc -l <"$out/cases")
done_=$(grep -c '^SWEEP DONE ' "$out/results" || true)
failed=$(grep '^SWEEP DONE ' "$out/results" | awk '$6 > 0' | wc -l)
keys=$(awk '{print $2}' "$out/cases" | sort -u | wc -l)
values=$(awk '{print $3}' "$out/cases" | sort -u | wc -l)
groups=$(awk '{print $1}' "$out/cases" | sort -u | wc -l)
echo "sweep: $keys settings x $values values over $groups handler groups: $cases cases, $done_ run, in ${took} s ($jobs at a time)"
echo "sweep: $failed cases failed, $(grep -c '^SWEEP FAIL ' "$out/results" || true) faults; cases without a result: $((cases - done_))"
grep '^SWEEP DONE ' "$out/results" | awk '$6 > 0 {print $3 " " $4}' | sort | uniq -c | sort -rn | head -40 |
  sed 's/^/sweep: failing key: /'
[ "$failed" = 0 ] && [ "$done_" = "$cases" ]
