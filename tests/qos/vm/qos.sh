#!/bin/sh
# Run by tests/lan/vm/lane.sh inside the VM: the HFSC scheduler, the leaf
# disciplines svqos_aqd chooses, the u32 mark filters and the ingress
# redirection, with real traffic.
#   qos.sh BUILD_DIR
build=$1
export NVRAM_WORK_DIR=/tmp/nv/work NVRAM_FLASH_DIR=/tmp/nv/flash
mkdir -p "$NVRAM_WORK_DIR" "$NVRAM_FLASH_DIR"
service() { "$build/service" "$@"; }
nv() { for kv in "$@"; do "$build/nvram" set "$kv"; done; }
failed=0
check() {
  if sh -c "$2"; then echo "PASS $1"; else echo "FAIL $1"; failed=1; fi
}
udp() {  # udp ADDR PORT COUNT: datagrams from here
  python3 -c "import socket
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
for i in range($3): s.sendto(b'x'*200, ('$1', $2))"
}
pkts() { tc -s class show dev "$1" classid "$2" | sed -n 's/.* bytes \([0-9]*\) pkt.*/\1/p'; }

# What the service loads itself goes through modprobe; these are the
# devices and the classifier and actions the test set-up needs.
for m in veth ifb cls_u32 act_mirred act_connmark xt_mark xt_connmark xt_CLASSIFY iptable_mangle; do
  modprobe "$m" 2>/dev/null || echo "note: no module $m"
done
ip link add eth1 type veth peer name upp
ip addr add 10.0.0.2/24 dev eth1; ip link set eth1 up
ip netns add up; ip link set upp netns up
ip netns exec up ip addr add 10.0.0.1/24 dev upp
ip netns exec up ip link set upp up
ip link add br0 type bridge; ip link set br0 up

nv lan_ifname=br0 wan_proto=dhcp wan_ifname=eth1 wan_ipaddr=10.0.0.2 ipv6_enable=0
nv wshaper_enable=1 wshaper_dev=WAN wshaper_uplink=4000 wshaper_downlink=8000
nv qos_type=1 svqos_aqd=fq_codel "svqos_svcs=game udp 27015 10 | bulk udp 27040 40 |"
service qos start
check "hfsc root on the WAN device" "tc qdisc show dev eth1 | grep -q 'qdisc hfsc 1: root'"
check "hfsc root on imq0" "tc qdisc show dev imq0 | grep -q 'qdisc hfsc 1: root'"
check "fq_codel leaves" "test \$(tc qdisc show dev eth1 | grep -c 'qdisc fq_codel') -ge 5"
done_flag=$("$build/nvram" get qos_done)
check "qos_done after HFSC" "test '$done_flag' = 1"
check "hfsc classes" "tc class show dev eth1 | grep -q 'class hfsc 1:10 parent 1:1'"
check "u32 filter of class 1:10 read back" "tc filter show dev eth1 | grep -q 'mark 0x000a 0xffff'"
check "no CLASSIFY stand-in where u32 matches marks" "! iptables -t mangle -S FILTER_OUT | grep -q 'CLASSIFY --set-class 0001:0010'"
check "ingress redirection restores the connection mark" "tc filter show dev eth1 parent ffff: | grep -q connmark"
udp 10.0.0.1 9 3
b10=$(pkts eth1 1:10); b40=$(pkts eth1 1:40)
udp 10.0.0.1 27015 20; udp 10.0.0.1 27040 11; sleep 1  # what is queued is sent
a10=$(pkts eth1 1:10); a40=$(pkts eth1 1:40)
check "service traffic in 1:10 ($b10 -> $a10)" "test $((a10 - b10)) -ge 20"
check "bulk traffic in 1:40 ($b40 -> $a40)" "test $((a40 - b40)) -ge 11"
check "the mark filter counted the packets" "tc filter show dev eth1 | grep -q 'mark 0x000a 0xffff (success [1-9]'"
d=$(pkts imq0 1:30)
ip netns exec up python3 -c "import socket
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
for i in range(15): s.sendto(b'x'*200, ('10.0.0.2', 9999))"
sleep 1; e=$(pkts imq0 1:30)
check "downlink counted on imq0 ($d -> $e)" "test $((e - d)) -ge 15"

nv qos_type=0 svqos_aqd=sfq
service qos start
check "htb root" "tc qdisc show dev eth1 | grep -q 'qdisc htb 1: root'"
check "sfq leaves" "test \$(tc qdisc show dev eth1 | grep -c 'qdisc sfq') -ge 5"

service qos stop
check "no root discipline" "! tc qdisc show | grep -Eq 'qdisc (htb|hfsc) '"
check "no ingress redirection" "! tc qdisc show | grep -q 'qdisc ingress'"
check "no IFB device" "! ip link show imq0 2>/dev/null"
check "bridge-nf off" "grep -qx 0 /proc/sys/net/bridge/bridge-nf-call-iptables 2>/dev/null || ! test -e /proc/sys/net/bridge"
exit $failed
