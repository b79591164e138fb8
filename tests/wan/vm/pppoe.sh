#!/bin/sh
# Run by tests/lan/vm/lane.sh inside the VM: a real PPPoE session.
#   pppoe.sh BUILD_DIR
# A provider namespace runs Debian's pppoe-server with CHAP secrets; the
# router dials it with the generated files through `service wan_boot start',
# pppd's ip-up reaches ipup through the rc tool and ends in wan_done, and a
# LAN client fetches a page from the provider through NAT. Then the stop,
# and a wrong password.
build=$1
src=$(cd "$(dirname "$0")/../../.." && pwd)
failed=0
check() {
  if sh -c "$2"; then echo "PASS $1"; else echo "FAIL $1"; failed=1; fi
}
# The same, polling the condition for up to $3 seconds.
check_within() {
  i=0
  while [ $i -lt "$3" ] && ! sh -c "$2"; do sleep 1; i=$((i + 1)); done
  check "$1" "$2"
}
nv() { for kv in "$@"; do "$build/nvram" set "$kv"; done; }

busybox syslogd -O /tmp/messages
mkdir -p /var/run /dev/pts
# The provider's pppd runs on a pseudo-tty.
mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts

# The firmware's programs at their places. pppd runs its scripts with a
# cleared environment, so the store stays at its default paths.
ln -sf "$build/service" /sbin/service
ln -sf "$build/tools/rc" /sbin/rc
printf '#!/bin/sh\n# redial stand-in: goes to the background and waits\n(while :; do sleep 5; done) &\n' >/sbin/redial
chmod 755 /sbin/redial
for p in startservice stopservice ledtool gratarp listen wl; do
  printf '#!/bin/sh\nexit 0\n' >/usr/sbin/$p; chmod 755 /usr/sbin/$p
done
# Debian's pppd with the firmware's paths: the plugin where the firmware
# has it, secrets and scripts in /tmp/ppp, the firmware-only options out.
# The real one keeps its name, as the stops find it by name.
mkdir -p /usr/lib/pppd-debian && mv /usr/sbin/pppd /usr/lib/pppd-debian/pppd
ln -sf /usr/lib/pppd/*/rp-pppoe.so /usr/lib/rp-pppoe.so
: >/etc/ppp/options
ln -sf /tmp/ppp/chap-secrets /etc/ppp/chap-secrets
ln -sf /tmp/ppp/pap-secrets /etc/ppp/pap-secrets
strip=$(grep -v '^#' "$src/tests/wan/pppd_firmware_only.txt" | sed 's/.*/^&( |$)/' | paste -sd'|')
cat >/usr/sbin/pppd <<EOF
#!/bin/sh
if [ "\$1" = file ]; then
  grep -Ev '$strip' "\$2" >"\$2.debian"
  exec /usr/lib/pppd-debian/pppd file "\$2.debian" ip-up-script /tmp/ppp/ip-up ip-down-script /tmp/ppp/ip-down
fi
exec /usr/lib/pppd-debian/pppd "\$@"
EOF
chmod 755 /usr/sbin/pppd
modprobe -a ppp_generic pppoe pppox ppp_async veth bridge 2>/dev/null

# The provider: its own /etc/ppp through ip netns's /etc/netns binding.
ip netns add prov
ip link add eth1 type veth peer name p0 netns prov
ip -n prov link set lo up
ip -n prov link set p0 up
ip -n prov addr add 10.64.0.1/32 dev lo
mkdir -p /etc/netns/prov/ppp /tmp/www
printf '"alice" * "secret" *\n' >/etc/netns/prov/ppp/chap-secrets
chmod 600 /etc/netns/prov/ppp/chap-secrets
: >/etc/netns/prov/ppp/options
printf 'require-chap\nlcp-echo-interval 10\nlcp-echo-failure 3\nms-dns 10.64.0.1\nnoipdefault\n' \
  >/etc/netns/prov/ppp/pppoe-server-options
echo "provider page" >/tmp/www/index.html
provider() {
  ip netns exec prov pppoe-server -I p0 -L 10.64.0.1 -R 10.64.0.10 -N 4 -q /usr/lib/pppd-debian/pppd
}
provider
ip netns exec prov busybox httpd -p 80 -h /tmp/www

# The LAN and its client.
ip link add br0 type bridge
ip addr add 192.168.1.1/24 dev br0
ip link set br0 up
ip netns add cli
ip link add lan0 type veth peer name c0 netns cli
ip link set lan0 master br0 up
ip -n cli link set c0 up
ip -n cli addr add 192.168.1.50/24 dev c0
ip -n cli route add default via 192.168.1.1

nv wan_proto=pppoe wan_ifname=eth1 ppp_username=alice ppp_passwd=secret ppp_demand=0 \
  lan_ifname=br0 lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 lan_proto=static \
  wk_mode=gateway dnsmasq_enable=0 ipv6_enable=0 et0macaddr=02:00:00:00:10:00 ppp_redialperiod=30
timeout 120 service wan_boot start
echo "wan_boot start: $?"
check_within "ppp0 has the provider's address" \
  "ip -4 addr show ppp0 2>/dev/null | grep -q 'inet 10.64.0.10 peer 10.64.0.1'" 30
check_within "ip-up ended in wan_done" "[ \"\$($build/nvram get wanup)\" = 1 ]" 30
check "the WAN state has the link's address" "[ \"\$($build/nvram get wan_ipaddr)\" = 10.64.0.10 ]"
check "the default route points into the link" "ip -4 route show default | grep -q 'dev ppp0'"
check "the options are root's own" "[ \"\$(stat -c %a /tmp/ppp/options.pppoe /tmp/ppp | paste -sd' ')\" = '600 700' ]"
check "one redial daemon" "[ \"\$(pgrep -xc redial)\" = 1 ]"
check "a LAN client fetches a page through NAT" \
  "ip netns exec cli wget -q -T 5 -O - http://10.64.0.1/index.html | grep -q 'provider page'"
if [ $failed = 1 ]; then
  echo "--- nat"; iptables-save -t nat 2>&1 | head -30; cat /proc/sys/net/ipv4/ip_forward
  iptables-save -t filter 2>&1 | grep -c . ; ip -4 route; ip netns exec cli wget -T 5 -O - http://10.64.0.1/index.html
  ip -n prov -4 route; ip -n prov -4 addr
fi
router_pppd=$(head -1 /var/run/ppp-wan.pid 2>/dev/null)
check "pppd named its link" "[ -n '$router_pppd' ]"
timeout 60 service wan stop
# The lane's pid 1 does not reap orphans: a zombie counts as gone.
check "wan stop leaves no pppd" \
  "[ -n '$router_pppd' ] && { [ ! -e /proc/$router_pppd ] || grep -q '^State:.*Z' /proc/$router_pppd/status; } && ! ip link show ppp0 2>/dev/null"
[ $failed = 1 ] && { echo "--- after stop"; ps -ef | grep -v grep | grep ppp; ip link show ppp0; cat /proc/$router_pppd/status | head -3; }
check "wan stop leaves no redial daemon" "! pgrep -x redial >/dev/null"

# A wrong password: a logged failure and pppd dialling again, not a hang.
pkill -x pppoe-server 2>/dev/null
provider
nv ppp_passwd=wrong
start=$(date +%s)
timeout 120 service wan_boot start
check "the start returns" "[ \$((\$(date +%s) - $start)) -lt 60 ]"
check_within "the failure is logged" "grep -qi 'authentication failed' /tmp/messages" 40
check "pppd stays to redial" "pgrep -f 'pppd-debian/pppd file /tmp/ppp/options.pppoe' >/dev/null"
check "the redial daemon runs" "pgrep -x redial >/dev/null"
check "no link, no WAN up" "[ \"\$($build/nvram get wanup)\" != 1 ] && ! ip -4 addr show ppp0 2>/dev/null | grep -q inet"
timeout 60 service wan stop
[ $failed = 0 ] || { echo "--- messages"; tail -40 /tmp/messages; }
exit $failed
