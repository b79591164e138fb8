#!/bin/bash
# Every test: the native build with its unit and sandbox tests (inside the
# host guard), the 32-bit big-endian cross builds under qemu-user, and the
# second lane, a Debian kernel under qemu for bonding and 802.1Q. Every
# stage runs, even after one failed; the run ends with one line per stage
# and the total, each in the form "name: N passed, M failed".
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

summary=()
total_passed=0
total_failed=0
status=0

# The counts of one stage's output: its own last "N passed, M failed" line,
# else ctest's closing line, else its PASS and FAIL lines.
count_results() {
  local log=$1 line
  line=$(grep -E '^([A-Za-z-]+: )?[0-9]+ passed, [0-9]+ failed' "$log" | tail -1) || true
  if [ -n "$line" ]; then
    sed -E 's/^([A-Za-z-]+: )?([0-9]+) passed, ([0-9]+) failed.*/\2 \3/' <<<"$line"
    return
  fi
  # "100% tests passed, 0 tests failed out of 253"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1) || true
  if [ -n "$line" ]; then
    sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1 \2/' <<<"$line" | awk '{print $2 - $1, $1}'
    return
  fi
  echo "$(grep -c '^PASS ' "$log") $(grep -c '^FAIL ' "$log")"
}

# stage NAME COMMAND...: runs one stage without standard input, its output
# shown as it comes, and keeps its line for the summary. NAME is one word.
# A stage that exits non-zero fails the run (at least one failure is
# counted for it); status 125 means the stage could not be set up, which is
# reported but not counted as a failure.
stage() {
  local name=$1 log rc passed failed note="" started=$SECONDS
  shift
  log=$(mktemp)
  set +e
  "$@" </dev/null 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  read -r passed failed < <(count_results "$log")
  rm -f "$log"
  if [ "$rc" -eq 125 ]; then
    note="$name: could not be set up; its tests did not run"
  elif [ "$rc" -ne 0 ]; then
    [ "$failed" -gt 0 ] || failed=1
    note="$name: FAILED (exit status $rc)"
    status=1
  fi
  [ -z "$note" ] || echo "$note"
  summary+=("$name: $passed passed, $failed failed ($((SECONDS - started)) s)")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

stage native tests/run.sh

# The unit tests again, built with the address and undefined-behaviour
# sanitizers; then each libFuzzer target for a bounded time (a crash fails).
stage sanitizers tests/sanitize/run.sh
stage fuzz tests/fuzz/run.sh

# clang-tidy's bugprone checks over every source: a finding fails the run.
stage tidy tests/lint/tidy.sh

# The board is 32-bit big-endian: build service, nvram and the unit tests
# for PowerPC (unsigned char) and MIPS (signed char), run them under qemu-user.
stage cross tests/cross/run.sh

# This machine's kernel has no bonding and no 802.1Q; a Debian kernel booted
# under qemu runs the bonding and VLAN handlers for real.
stage lane tests/lan/vm/lane.sh build tests/lan/vm/bond_vlan.sh
# HFSC, fq_codel and sfq leaves and the u32 mark filters, which this kernel lacks.
# A PPPoE session and an L2TP tunnel against Debian's servers (no PPP here).
stage lane-wan tests/lan/vm/lane.sh build tests/wan/vm/dialled.sh
stage lane-qos tests/lan/vm/lane.sh build tests/qos/vm/qos.sh
# jffs2 on mtdram, and disks on loop devices through the storage hot-plug.
stage lane-storage tests/lan/vm/lane.sh build tests/system/vm/storage.sh
# Access points from our files on mac80211_hwsim radios, found by site_survey.
stage lane-wireless tests/lan/vm/lane.sh build tests/wireless/vm/hwsim_ap_survey.sh

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "total: $total_passed passed, $total_failed failed"
exit $status
