#!/bin/sh
# The shipped link has no unwind tables: on this target a throw must still
# be named with its what() before the crash report, and the program must
# die of SIGABRT. (Natively the sandbox tests check the whole report.)
#
#   tests/binary/crash_report.sh PROBE [EMULATOR ARGS...]
set -u
probe=$1
shift
out=$("$@" "$probe" throw vlan 2>&1)
rc=$?
status=0
check() {
  if printf '%s\n' "$out" | grep -qx -- "$1"; then
    echo "PASS $1"
  else
    echo "FAIL no line \"$1\" in:"
    printf '%s\n' "$out"
    status=1
  fi
}
check 'terminate called after throwing an instance of St16invalid_argument'
check '  what(): stoi'
check 'crash: signal 6 (SIGABRT)'
check 'context: crash probe'
if [ "$rc" -eq 134 ]; then echo "PASS died of SIGABRT"; else echo "FAIL exit status $rc, not 134"; status=1; fi
exit $status
