#!/bin/bash
# Every test: the native build with its unit and sandbox tests (inside the
# host guard), the 32-bit big-endian cross builds under qemu-user, and the
# second lane, a Debian kernel under qemu for bonding and 802.1Q.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tests/run.sh

# The board is 32-bit big-endian: build service, nvram and the unit tests
# for PowerPC (unsigned char) and MIPS (signed char), run them under qemu-user.
tests/cross/run.sh </dev/null

# This machine's kernel has no bonding and no 802.1Q; a Debian kernel booted
# under qemu runs the bonding and VLAN handlers for real. Status 125 means
# the lane itself could not be set up (no kernel package to download, say):
# that is reported, not counted as a test failure.
lane=0
tests/lan/vm/lane.sh build tests/lan/vm/bond_vlan.sh </dev/null || lane=$?
if [ "$lane" -eq 125 ]; then
  echo "qemu lane: could not be set up; its tests did not run"
elif [ "$lane" -ne 0 ]; then
  echo "qemu lane: failed ($lane)"
  exit "$lane"
fi
