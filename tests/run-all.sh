#!/bin/bash
# Every test: the native build with its unit and sandbox tests (inside the
# host guard), the 32-bit big-endian cross builds under qemu-user, and the
# second lane, a Debian kernel under qemu for bonding and 802.1Q. Every
# stage runs, even after one failed; the run ends with one line per stage
# and the total, each in the form "name: N passed, M failed". clang-tidy
# and the cross builds run beside the other stages (see background).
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

# One stage's line for the summary, from its output and exit status.
# A stage that exits non-zero fails the run (at least one failure is
# counted for it); status 125 means the stage could not be set up, which is
# reported but not counted as a failure.
record() {
  local name=$1 rc=$2 log=$3 slot=$4 took=$5 passed failed note=""
  read -r passed failed < <(count_results "$log")
  if [ "$rc" -eq 125 ]; then
    note="$name: could not be set up; its tests did not run"
  elif [ "$rc" -ne 0 ]; then
    [ "$failed" -gt 0 ] || failed=1
    note="$name: FAILED (exit status $rc)"
    status=1
  fi
  [ -z "$note" ] || echo "$note"
  summary[slot]="$name: $passed passed, $failed failed ($took)"
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# Work that needs nothing but the processor (clang-tidy, the cross
# compilers) runs beside the stages, at idle priority (SCHED_IDLE): it gets
# only what they leave over (the serial links, the sandbox tests' and the
# VM lanes' waits) and gives way at once when they want a core back. On 2
# cores the stages leave a good part of their time idle, and the run was
# otherwise one stage after the other.
declare -A bg_pid bg_log bg_started bg_slot
bg_groups=()
trap 'for g in "${bg_groups[@]}"; do kill -CONT -- "-$g"; kill -- "-$g"; done 2>/dev/null' EXIT

# background NAME COMMAND...: starts COMMAND in a process group of its own
# at idle priority, its output kept for collect. NAME is one word. The
# group stays in the run's session: a new session (setsid) would be an
# autogroup of its own, which the kernel's scheduler serves as fairly as
# the run's, idle priority or not (a third of the processor each).
background() {
  local name=$1
  shift
  bg_log[$name]=$(mktemp)
  bg_started[$name]=$SECONDS
  perl -e 'setpgrp(0, 0) or die "setpgrp: $!\n"; exec {$ARGV[0]} @ARGV or die "exec: $!\n"' \
    chrt --idle 0 "$@" </dev/null >"${bg_log[$name]}" 2>&1 &
  bg_pid[$name]=$!
  # The command leads its new group: pid = group.
  bg_groups+=("$!")
  echo "=== $name: started beside the other stages; its output follows when it ends"
}

# pause_background, resume_background: for a stage that must have the
# processor to itself (fuzzing is a fixed time per target, so a share taken
# from it would be inputs it never tries).
pause_background() {
  local g
  for g in "${bg_groups[@]}"; do kill -STOP -- "-$g" 2>/dev/null || true; done
}
resume_background() {
  local g
  for g in "${bg_groups[@]}"; do kill -CONT -- "-$g" 2>/dev/null || true; done
}

# wait_background NAME: waits for it to end and shows its output; its exit
# status is the function's.
wait_background() {
  local name=$1 rc=0 waited=$SECONDS g left=()
  wait "${bg_pid[$name]}" || rc=$?
  for g in "${bg_groups[@]}"; do
    [ "$g" = "${bg_pid[$name]}" ] || left+=("$g")
  done
  bg_groups=("${left[@]}")
  echo "=== $name: ran beside the stages above for $((SECONDS - bg_started[$name])) s (the run waited $((SECONDS - waited)) s for its end)"
  cat "${bg_log[$name]}"
  return $rc
}

# background_stage NAME COMMAND...: a stage run with background; collect
# NAME counts it. Its line keeps its place in the summary.
background_stage() {
  bg_slot[$1]=${#summary[@]}
  summary+=("$1: still running")
  background "$@"
}
collect() {
  local name=$1 rc=0
  wait_background "$name" || rc=$?
  record "$name" "$rc" "${bg_log[$name]}" "${bg_slot[$name]}" \
    "$((SECONDS - bg_started[$name])) s beside the others"
  rm -f "${bg_log[$name]}"
}

# stage NAME COMMAND...: runs one stage without standard input, its output
# shown as it comes, and keeps its line for the summary. NAME is one word.
stage() {
  local name=$1 log rc started=$SECONDS
  shift
  log=$(mktemp)
  set +e
  "$@" </dev/null 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  record "$name" "$rc" "$log" "${#summary[@]}" "$((SECONDS - started)) s"
  rm -f "$log"
}

# clang-tidy's bugprone checks over every source: a finding fails the run.
# It only configures its build folder, so it can start at once.
background_stage tidy tests/lint/tidy.sh
# The board is 32-bit big-endian: build service, nvram and the unit tests
# for PowerPC (unsigned char) and MIPS (signed char). The stage itself, at
# the end, runs the tests under qemu-user: a test starved of the processor
# for minutes would be a time-out that says nothing of the code.
background cross-build tests/cross/run.sh --build

stage native tests/run.sh

# The unit tests again, built with the address and undefined-behaviour
# sanitizers; then each libFuzzer target for a bounded time (a crash fails).
stage sanitizers tests/sanitize/run.sh
pause_background
stage fuzz tests/fuzz/run.sh
resume_background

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

collect tidy
# The cross builds' output is only needed when they failed: the stage
# builds again and shows the compiler's errors itself.
wait_background cross-build >/dev/null || true
rm -f "${bg_log[cross-build]}"
echo "=== cross: the build ran beside the stages above for $((SECONDS - bg_started[cross-build])) s"
# The unit tests of the cross builds under qemu-user.
stage cross tests/cross/run.sh

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "total: $total_passed passed, $total_failed failed"
exit $status
