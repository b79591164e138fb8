#!/bin/sh
# Run by tests/lan/vm/lane.sh inside the VM: real dialled links, in one boot.
#   dialled.sh BUILD_DIR
# PPPoE: a provider namespace runs Debian's pppoe-server with CHAP secrets;
# the router dials it with the generated files through `service wan_boot
# start', pppd's ip-up reaches ipup through the rc tool and ends in wan_done,
# and a LAN client fetches a page from the provider through NAT. Then the
# stop, and a wrong password.
# L2TP: over a DHCP plain side to Debian's xl2tpd; the lease is renewed
# while the tunnel runs, and the tunnel stays.
# PPTP: over a static plain side to Debian's pptpd, with MPPE; traffic
# passes, and the provider's hang-up reaches ip-down.
# The router's own PPPoE server: a LAN client dials it with an MS-CHAPv2
# user, gets the pool's address and passes traffic; its hang-up writes the
# session's totals; a wrong password is refused.
# 6in4 over the PPTP uplink: the tunnel comes up against the provider's sit
# endpoint, and IPv6 passes it from the router and from a LAN client in the
# routed prefix.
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
# The router's own option files (under /tmp/ppp) lose the firmware-only
# lines and get the firmware's script paths; the providers' pass as they are.
ours=
prev=
for a in "\$@"; do
  if [ "\$prev" = file ] && [ "\${a#/tmp/ppp/}" != "\$a" ]; then
    grep -Ev '$strip' "\$a" >"\$a.debian"; a="\$a.debian"; ours=1
  elif [ "\$prev" = file ] && [ "\${a#/tmp/pppoeserver/}" != "\$a" ]; then
    grep -Ev '$strip' "\$a" >"\$a.debian"; a="\$a.debian"
  fi
  set -- "\$@" "\$a"; shift; prev=\$a
done
[ -n "\$ours" ] && set -- "\$@" ip-up-script /tmp/ppp/ip-up ip-down-script /tmp/ppp/ip-down
exec /usr/lib/pppd-debian/pppd "\$@"
EOF
chmod 755 /usr/sbin/pppd
modprobe -a ppp_generic pppoe pppox ppp_async veth bridge l2tp_core l2tp_netlink l2tp_ppp ppp_mppe \
  nf_conntrack_pptp sit 2>/dev/null
ln -sf /bin/busybox /usr/sbin/udhcpc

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
check "pppd stays to redial" "pgrep -f 'pppd-debian/[p]ppd file /tmp/ppp/options.pppoe' >/dev/null"
check "the redial daemon runs" "pgrep -x redial >/dev/null"
check "no link, no WAN up" "[ \"\$($build/nvram get wanup)\" != 1 ] && ! ip -4 addr show ppp0 2>/dev/null | grep -q inet"
timeout 60 service wan stop
pkill -x pppoe-server 2>/dev/null

# ---- L2TP over a DHCP plain side ------------------------------------------
ip netns add lns
ip link add eth2 type veth peer name l0 netns lns
ip -n lns link set lo up
ip -n lns link set l0 up
ip -n lns addr add 10.9.0.1/24 dev l0
mkdir -p /etc/netns/lns/ppp /etc/netns/lns/xl2tpd
printf '"alice" * "secret" *\n' >/etc/netns/lns/ppp/chap-secrets
chmod 600 /etc/netns/lns/ppp/chap-secrets
: >/etc/netns/lns/ppp/options
printf 'require-chap\nms-dns 10.65.0.1\nnoccp\nlcp-echo-interval 30\n' >/etc/netns/lns/ppp/options.xl2tpd
cat >/etc/netns/lns/xl2tpd/xl2tpd.conf <<EOF
[global]
port = 1701
[lns default]
ip range = 10.65.0.10-10.65.0.20
local ip = 10.65.0.1
require chap = yes
refuse pap = yes
require authentication = yes
name = lns
pppoptfile = /etc/ppp/options.xl2tpd
length bit = yes
EOF
# One PID namespace for both sides: the provider's daemons have names of
# their own, or the router's stops (by name) would end them too.
cp /usr/sbin/dnsmasq /usr/local/sbin/lns-dnsmasq
cp /usr/sbin/xl2tpd /usr/local/sbin/lns-xl2tpd
ip netns exec lns /usr/local/sbin/lns-dnsmasq --port=0 --interface=l0 --dhcp-range=10.9.0.100,10.9.0.150,2m \
  --dhcp-option=3,10.9.0.1 --log-dhcp --log-facility=/tmp/dnsmasq-lns.log \
  --dhcp-leasefile=/tmp/lns.leases --pid-file=/tmp/lns-dnsmasq.pid
ip netns exec lns /usr/local/sbin/lns-xl2tpd -c /etc/xl2tpd/xl2tpd.conf -p /tmp/lns-xl2tpd.pid -C /tmp/lns-l2tp-control

nv wan_proto=l2tp wan_ifname=eth2 l2tp_use_dhcp=1 l2tp_server_name=10.9.0.1 l2tp_encrypt=0 \
  ppp_passwd=secret ppp_demand=0
timeout 120 service wan_boot start
echo "wan_boot start (l2tp): $?"
check_within "the tunnel comes up with the provider's address" \
  "ip -4 addr show ppp0 2>/dev/null | grep -q 'inet 10.65.0.10 peer 10.65.0.1'" 40
check_within "ip-up ended in wan_done (l2tp)" "[ \"\$($build/nvram get wanup)\" = 1 ]" 30
check "the default route goes into the tunnel" "ip -4 route show default | grep -q 'dev ppp0'"
check "the plain side keeps its lease" "ip -4 addr show eth2 | grep -q 'inet 10.9.0.1[0-9][0-9]/24'"
check "xl2tpd read our file" "pgrep -f '[x]l2tpd -c /tmp/xl2tpd/xl2tpd.conf' >/dev/null"
check "the control folders are root's own" "[ \"\$(stat -c %a /tmp/xl2tpd /var/run/xl2tpd /tmp/xl2tpd/xl2tpd.conf | paste -sd' ')\" = '700 700 600' ]"
check "the DHCP client stays while the tunnel runs" "pgrep -x udhcpc >/dev/null"
acks=$(grep -c DHCPACK /tmp/dnsmasq-lns.log)
kill -USR1 "$(cat /var/run/udhcpc.pid)"
check_within "the lease is renewed" "[ \$(grep -c DHCPACK /tmp/dnsmasq-lns.log) -gt $acks ]" 15
sleep 3
check "the renew leaves the tunnel up" "ip -4 addr show ppp0 2>/dev/null | grep -q 'inet 10.65.0.10 peer 10.65.0.1' && [ \"\$($build/nvram get wanup)\" = 1 ]"
check "the route to the server stays on the plain side" "ip -4 route get 10.9.0.1 | grep -q 'dev eth2'"
[ $failed = 1 ] && { echo "--- l2tp"; ip -4 route; ip route get 10.9.0.1; ls -la /var/run/udhcpc.pid; cat /var/run/udhcpc.pid; ps -ef | grep -E 'udhcpc|xl2tpd|pppd' | grep -v grep; }
timeout 60 service wan stop
[ $failed = 1 ] && { echo "--- after l2tp stop"; ip link show ppp0; ps -ef | grep -E 'xl2tpd|pppd' | grep -v grep; }
check "wan stop leaves no tunnel" "! ip link show ppp0 2>/dev/null && ! pgrep -f '[x]l2tpd -c /tmp/xl2tpd' >/dev/null"
# ---- PPTP over a static plain side, encrypted ------------------------------
# Debian's pptpd answers on the provider side; the router dials it with the
# server's address through `service wan_boot start' and MPPE on. Then the
# provider hangs up.
ip netns add pns
ip link add eth3 type veth peer name t0 netns pns
ip -n pns link set lo up
ip -n pns link set t0 up
ip -n pns addr add 10.8.0.1/24 dev t0
mkdir -p /etc/netns/pns/ppp /tmp/pns
printf '"alice" pptpd "secret" *\n' >/etc/netns/pns/ppp/chap-secrets
chmod 600 /etc/netns/pns/ppp/chap-secrets
: >/etc/netns/pns/ppp/options
printf 'name pptpd\nrequire-mschap-v2\nrequire-mppe-128\nms-dns 10.66.0.1\nnodefaultroute\nlcp-echo-interval 30\n' \
  >/etc/netns/pns/ppp/pptpd-options
printf 'option /etc/ppp/pptpd-options\nlocalip 10.66.0.1\nremoteip 10.66.0.10-20\n' >/tmp/pns/pptpd.conf
# A name of its own, as for the L2TP server.
cp /usr/sbin/pptpd /usr/local/sbin/pns-pptpd
ip netns exec pns /usr/local/sbin/pns-pptpd -c /tmp/pns/pptpd.conf -p /tmp/pns/pptpd.pid
# 6in4 rides on this uplink: the provider ends a sit tunnel at its side of
# the link and routes the LAN prefix into it; the router's wan_done brings
# its end up from the settings.
ip -n pns tunnel add tb6 mode sit ttl 64 local 10.66.0.1 remote 10.66.0.10
ip -n pns link set tb6 up
ip -n pns -6 addr add 2001:db8:70::1/64 dev tb6 nodad
ip -n pns -6 route add 2001:db8:71::/64 dev tb6
ip -n cli -6 addr add 2001:db8:71::50/64 dev c0 nodad
ip -n cli -6 route add default via 2001:db8:71:: dev c0

# Debian's pppd lacks the firmware's "mppe required,stateless" (it is on the
# strip list): the administrator's extra options ask for MPPE in its words.
nv wan_proto=pptp wan_ifname=eth3 pptp_use_dhcp=0 wan_ipaddr=10.8.0.2 wan_netmask=255.255.255.0 \
  pptp_wan_gateway=10.8.0.1 pptp_server_name=10.8.0.1 ppp_username=alice ppp_passwd=secret ppp_demand=0 \
  pptp_encrypt=1 pptp_extraoptions=require-mppe-128 \
  ipv6_enable=1 ipv6_typ=ipv6in4 ipv6_tun_end_ipv4=10.66.0.1 ipv6_tun_client_addr=2001:db8:70::2 \
  ipv6_tun_client_addr_pref=64 ipv6_prefix=2001:db8:71:: ipv6_pf_len=64
timeout 120 service wan_boot start
echo "wan_boot start (pptp): $?"
check_within "the PPTP tunnel comes up with the server's address" \
  "ip -4 addr show ppp0 2>/dev/null | grep -q 'inet 10.66.0.10 peer 10.66.0.1'" 40
check_within "ip-up ended in wan_done (pptp)" "[ \"\$($build/nvram get wanup)\" = 1 ]" 30
check "pptp dialled the server's address from the plain side" \
  "pgrep -f '^pptp 10.8.0.1 --localbind 10.8.0.2 --nolaunchpppd' >/dev/null"
check "the link is encrypted" "grep -q 'MPPE 128-bit stateless compression enabled' /tmp/messages"
check "the default route goes into the tunnel (pptp)" "ip -4 route show default | grep -q 'dev ppp0'"
rx=$(cat /sys/class/net/ppp0/statistics/rx_packets 2>/dev/null || echo 0)
check "traffic passes the tunnel" "busybox ping -c 3 -W 2 10.66.0.1 >/dev/null && [ \$(cat /sys/class/net/ppp0/statistics/rx_packets) -ge \$(($rx + 3)) ]"
[ $failed = 1 ] && { echo "--- pptp"; iptables -L INPUT -v -n | head -30; iptables -t nat -S; ip -4 route; ip -4 addr; ps -ef | grep -E 'pptp|pppd' | grep -v grep; tail -40 /tmp/messages; }
check_within "the 6in4 tunnel is up towards the endpoint" \
  "ip -d link show ip6tun 2>/dev/null | grep -q 'sit .*remote 10.66.0.1 local 10.66.0.10' && ip link show ip6tun | grep -q ',UP'" 20
check "the tunnel has our end's address" "ip -6 addr show dev ip6tun | grep -q 'inet6 2001:db8:70::2/64'"
check "IPv6 reaches the provider through the tunnel" "busybox ping -6 -c 3 -W 2 2001:db8:70::1 >/dev/null"
check "the routed prefix is on the LAN" "ip -6 addr show dev br0 | grep -q 'inet6 2001:db8:71::/64'"
check "a LAN client reaches the provider over IPv6" "ip netns exec cli busybox ping -6 -c 3 -W 2 2001:db8:70::1 >/dev/null"
[ $failed = 1 ] && { echo "--- 6in4"; ip -d link show ip6tun; ip -6 addr; ip -6 route; ip6tables-save | head -40; }
pkill -f 'pppd-debian/[p]ppd .*pptpd-options'
check_within "the provider's hang-up is handled" \
  "! ip link show ppp0 2>/dev/null && [ -z \"\$($build/nvram get pppd_pppifname)\" ] && ! ip -4 route show default | grep -q ppp0" 20
timeout 60 service wan stop
check "wan stop leaves no pptp" "! pgrep -x pptp >/dev/null && ! pgrep -f '[o]ptions.pptp' >/dev/null"
pkill -x pns-pptpd 2>/dev/null
nv ipv6_enable=0

# ---- The router's PPPoE server on the LAN ----------------------------------
# Debian's pppd lacks the firmware's chap-secrets option: its default path
# is pointed at the server's file. pppoe-server -k loads the plugin from
# /etc/ppp/plugins.
ln -sf /tmp/pppoeserver/chap-secrets /etc/ppp/chap-secrets
mkdir -p /etc/ppp/plugins /etc/netns/cli/ppp
ln -sf /usr/lib/pppd/*/rp-pppoe.so /etc/ppp/plugins/rp-pppoe.so
: >/etc/netns/cli/ppp/options
nv pppoeserver_enabled=1 pppoeserver_interface=br0 pppoeserver_chaps="bob:pw:0.0.0.0:on eve:pw:0.0.0.0:off" \
  pppoeserver_mtu=1492 pppoeserver_mru=1492 pppoeserver_lcpechoint=10 pppoeserver_lcpechofail=5 \
  pppoeserver_idle=0 pppoeserver_sessionlimit=4 pppoeserver_clcount=8 pppoeserver_pool=192.168.1.100 filter=on
service pppoeserver start
check_within "pppoe-server runs on our options" "pgrep -f '[p]ppoe-server -k -I br0 .*-O /tmp/pppoeserver/pppoe-server-options' >/dev/null" 10
dial() {
  timeout 40 ip netns exec cli /usr/lib/pppd-debian/pppd plugin /usr/lib/pppd/*/rp-pppoe.so nic-c0 user "$1" \
    password "$2" noauth noipdefault nodefaultroute maxfail 1 linkname pc "$3"
}
dial bob pw updetach
check_within "the client has the pool's address" "ip -n cli -4 addr show ppp0 2>/dev/null | grep -q 'inet 192.168.1.100 peer 192.168.1.1'" 20
check_within "ip-up listed the session" "awk -F'\\t' '\$3 == \"192.168.1.100\" && \$4 == \"bob\"' /tmp/pppoe_connected | grep -q ." 10
check "traffic passes the session" "ip netns exec cli busybox ping -c 3 -W 2 -I ppp0 192.168.1.1 >/dev/null"
kill "$(head -1 /var/run/ppp-pc.pid)" 2>/dev/null
check_within "the hang-up wrote the session's totals" "awk -F'\\t\\t' '\$4 == \"bob\" && \$2 > 0 && \$3 > 0' /tmp/pppoe_peer.db | grep -q ." 20
check "the session left the list" "! grep -q bob /tmp/pppoe_connected"
[ $failed = 1 ] && { echo "--- pppoe server"; cat /tmp/pppoe_connected /tmp/pppoe_peer.db; ls -la /tmp/pppoeserver; tail -30 /tmp/messages; }
dial bob wrong nodetach; rc=$?
check "a wrong password is refused" "[ $rc -ne 0 ] && ! ip -n cli -4 addr show ppp0 2>/dev/null | grep -q inet"
dial eve pw nodetach; rc=$?
check "a user that is off is refused" "[ $rc -ne 0 ] && ! ip -n cli -4 addr show ppp0 2>/dev/null | grep -q inet"
service pppoeserver stop
check "the stop ends the server and its ppp+ rules" "! pgrep -x pppoe-server >/dev/null && ! iptables-save | grep -q -- '-A FORWARD -i ppp+ -j ACCEPT'"
[ $failed = 0 ] || { echo "--- messages"; tail -60 /tmp/messages; tail -20 /tmp/dnsmasq-lns.log; }
exit $failed
