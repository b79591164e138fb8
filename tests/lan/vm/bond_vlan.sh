#!/bin/sh
# Run by lane.sh inside the VM: VLAN tagging and bonding for real.
#   bond_vlan.sh BUILD_DIR
build=$1
export NVRAM_WORK_DIR=/tmp/nv/work NVRAM_FLASH_DIR=/tmp/nv/flash
mkdir -p "$NVRAM_WORK_DIR" "$NVRAM_FLASH_DIR"
service() { "$build/service" "$@"; }
nv() { for kv in "$@"; do "$build/nvram" set "$kv"; done; }
failed=0
check() {
  if sh -c "$2"; then echo "PASS $1"; else echo "FAIL $1"; failed=1; fi
}
port() { ip link add "$1" type veth peer name "p-$1"; }

for p in eth0 eth1 eth2 eth3; do port $p; done
# A VLAN interface comes up only on a parent that is up, as on the board.
ip link set eth0 up; ip link set eth1 up

# VLAN tagging: 802.1Q through vconfig, 802.1ad through ip.
nv vlan_tags="eth0>100>3 eth1>200>5>1 eth0>101"
nv eth0.101_bridged=0 eth0.101_ipaddr=10.1.0.1 eth0.101_netmask=255.255.0.0
service vlantagging start
check "802.1Q eth0.100" "ip -d link show eth0.100 | grep -q 'vlan protocol 802.1Q id 100'"
check "egress map 3" "ip -d link show eth0.100 | grep -q 'egress-qos-map { 0:3 1:3 2:3 3:3 4:3 5:3 6:3 7:3 }'"
check "eth0.100 up" "ip link show eth0.100 | grep -q '<.*UP'"
check "eth1.200 up" "ip link show eth1.200 | grep -q '<.*UP'"
check "802.1ad eth1.200" "ip -d link show eth1.200 | grep -q 'vlan protocol 802.1ad id 200'"
check "egress map 5" "ip -d link show eth1.200 | grep -q 'egress-qos-map { 0:5 1:5 2:5 3:5 4:5 5:5 6:5 7:5 }'"
check "unbridged address" "ip -4 addr show eth0.101 | grep -q 'inet 10.1.0.1/16'"
service vlantagging stop
check "802.1Q removed" "! ip link show eth0.100 2>/dev/null"
check "802.1ad removed" "! ip link show eth1.200 2>/dev/null"

# Bonding: the driver with the chosen mode, two slaves, the bond bridged.
# (The driver ignores the hash policy in the modes without hashing.)
ip link add br1 type bridge
nv bondings="bond0>eth2 bond0>eth3" bonding_type=balance-xor bonding_number=1
nv bonding_policy=layer3+4 bridgesif="br1>bond0"
service bonding start
check "bond0 exists" "test -d /sys/class/net/bond0/bonding"
check "mode" "grep -q '^balance-xor 2' /sys/class/net/bond0/bonding/mode"
check "hash policy" "grep -q '^layer3+4' /sys/class/net/bond0/bonding/xmit_hash_policy"
check "miimon" "grep -qx 1000 /sys/class/net/bond0/bonding/miimon"
check "slaves" "grep -qx 'eth2 eth3' /sys/class/net/bond0/bonding/slaves"
check "bridged" "test \"\$(basename \$(readlink /sys/class/net/bond0/brport/bridge))\" = br1"
# Another start with other values: the loaded driver is taken away first,
# so that it is loaded again with them.
nv bonding_type=active-backup
service bonding start
check "reloaded with the new mode" "grep -q '^active-backup 1' /sys/class/net/bond0/bonding/mode"
check "slaves again" "grep -qx 'eth2 eth3' /sys/class/net/bond0/bonding/slaves"
service bonding stop
check "driver unloaded" "! test -e /sys/class/net/bond0"
exit $failed
