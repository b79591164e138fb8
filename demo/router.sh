#!/bin/bash
# The router demonstration; demo/run.sh starts it inside the sandbox, whose
# network namespace is the router's own. Around it: "client", a PC on the
# LAN port, and "up", the provider with a DHCP server, a name server and a
# web server on the WAN port. The router boots from settings made with the
# nvram tool, the way the firmware does, and stays up until Enter.
set -uo pipefail
build=$1

# The sandbox starts us in the background, where Ctrl-C is ignored and
# cannot be trapped; with it back, Ctrl-C takes the router down like Enter.
if [ -z "${DEMO_SIGINT:-}" ]; then
  DEMO_SIGINT=1 exec env --default-signal=INT "$0" "$@"
fi

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
title() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
say() { printf '%s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; }
# Runs in a namespace ("" for the router itself).
in_ns() { local ns=$1; shift; if [ -n "$ns" ]; then ip netns exec "$ns" "$@"; else "$@"; fi; }
# Output indented, at most N lines.
show() { local n=$1; shift; "$@" 2>&1 | head -n "$n" | sed 's/^/    /'; }

# ---- The firmware's file system -------------------------------------------
install -m 755 "$build/service" /sbin/service
install -m 755 "$build/nvram" /usr/sbin/nvram
# The event scripts of udhcpc are links to rc, which calls `service dhcpc main`.
install -m 755 "$build/tools/rc" /sbin/rc
ln -sf /usr/bin/busybox /usr/sbin/udhcpc
# The firmware's own commands that have no counterpart here: recorders.
for p in /sbin/startservice /sbin/startservice_f /sbin/stopservice /sbin/startservices \
         /sbin/stopservices /usr/sbin/ead /usr/sbin/gratarp /usr/sbin/ledtool /usr/sbin/event \
         /usr/sbin/wl /usr/sbin/listen; do
  rm -f "$p" && cp "$build/tests/standin" "$p"
done
: >/etc/rfc6761.conf          # the firmware ships its own; dnsmasq includes it
ln -sf /tmp/hosts /etc/hosts  # as on the router: the host table is generated
export PATH=/sbin:/usr/sbin:$PATH
export STANDIN_LOG=/tmp/firmware-commands.log

# ---- The world around the router --------------------------------------------
# Upstream's web page names the address a request came from.
mkdir -p /tmp/upstream-www/cgi-bin
cat >/tmp/upstream-www/cgi-bin/hello <<'EOF'
#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\nHello from upstream; you came from %s\n' "$REMOTE_ADDR"
EOF
chmod 755 /tmp/upstream-www/cgi-bin/hello

setup_world() {
  ip netns add up && ip netns add client || return 1
  # The board's ports, named as the firmware expects: ixp0 on the LAN, ixp1 the WAN.
  ip link add ixp0 type veth peer name c0 netns client || return 1
  ip link add ixp1 type veth peer name u0 netns up || return 1
  in_ns up ip link set lo up
  in_ns up ip addr add 10.9.0.1/24 dev u0
  in_ns up ip link set u0 up
  in_ns client ip link set lo up
  in_ns client ip link set c0 up
  # The client's resolver file, filled from its lease.
  mkdir -p /etc/netns/client
  : >/etc/netns/client/resolv.conf
  printf '127.0.0.1 localhost\n' >/etc/netns/client/hosts
  # Upstream's DHCP and DNS. Under another name: the router's handlers stop
  # every process called dnsmasq.
  cp /usr/sbin/dnsmasq /tmp/upstream-dnsmasq
  in_ns up /tmp/upstream-dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --interface=u0 \
    --bind-interfaces --address=/web.example/10.9.0.1 --dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0,1h \
    --dhcp-option=option:router,10.9.0.1 --dhcp-option=option:dns-server,10.9.0.1 \
    --dhcp-option=option:domain-name,isp.example --dhcp-leasefile=/tmp/upstream.leases \
    --pid-file=/tmp/upstream-dnsmasq.pid -u root -g root </dev/null >/tmp/upstream-dnsmasq.out 2>&1 ||
    { cat /tmp/upstream-dnsmasq.out >&2; return 1; }
  # As "busybox", out of reach of the router's own httpd handler.
  in_ns up busybox httpd -f -p 10.9.0.1:80 -h /tmp/upstream-www </dev/null >/dev/null 2>&1 &
  web_pid=$!
}

# ---- The router's settings --------------------------------------------------
settings=(
  lan_ipaddr=192.168.1.1 lan_netmask=255.255.255.0 lan_proto=dhcp lan_domain=home.lan
  dhcp_start=192.168.1.100 dhcp_num=50 dhcp_lease=1440 dnsmasq_enable=1 dns_dnsmasq=1
  dhcpfwd_enable=0 wk_mode=gateway wan_proto=dhcp wan_hostname=demo-router
  filter=on block_wan=1 block_loopback=0 log_enable=0 remote_management=0
  http_lanport=80 http_wanport=8080 sshd_port=22 ipv6_enable=0 et0macaddr=02:00:00:00:10:00
)

client_lease() {
  cat >/tmp/client-udhcpc.sh <<'EOF'
#!/bin/sh
# The client's lease handler, as a PC's would: address, route, resolver.
[ "$1" = bound ] || exit 0
ip addr add "$ip/$mask" dev "$interface"
ip route add default via "$router"
echo "nameserver $dns" >/etc/resolv.conf
printf 'address %s/%s\nrouter %s\nname server %s\nlease %s s\n' "$ip" "$mask" "$router" "$dns" "$lease" >/tmp/client.lease
EOF
  chmod 755 /tmp/client-udhcpc.sh
  in_ns client busybox udhcpc -i c0 -f -q -n -t 5 -T 1 -x hostname:laptop -s /tmp/client-udhcpc.sh >/tmp/client-udhcpc.out 2>&1
}

fetch_page() { fetch web.example /cgi-bin/hello >/tmp/client.page 2>/dev/null && [ -s /tmp/client.page ]; }

wan_is_up() { [ "$(nvram get wanup)" = 1 ]; }

fetch() {  # fetch HOST PATH: the page's body, through the router's DNS and NAT
  in_ns client timeout 3 bash -c 'exec 3<>"/dev/tcp/$1/80" || exit 1
printf "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" "$2" "$1" >&3
sed "1,/^\r\$/d" <&3' fetch "$1" "$2"
}

wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}

bring_up() {
  title "Booting the router"
  printf '  nvram set %s; nvram set %s; nvram set %s\n' "${settings[@]}" | sed 's/; nvram set ; nvram set $//; s/; nvram set $//'
  for kv in "${settings[@]}"; do nvram set "$kv" || return 1; done
  say "  nvram commit"
  nvram commit || return 1
  say "  service init_start start"
  service init_start start >/tmp/boot.log 2>&1 || { fail "init_start failed"; return 1; }
  say "  waiting for the WAN lease from upstream..."
  wait_for 20 wan_is_up || { fail "the WAN did not come up"; return 1; }
  say "  waiting for the client's lease from the router..."
  wait_for 20 client_lease || { fail "the client got no lease"; return 1; }
  say "  fetching http://web.example/cgi-bin/hello from the client..."
  wait_for 10 fetch_page ||
    { fail "the client cannot reach upstream"; return 1; }
}

status() {
  title "The router"
  show 10 ip -br addr
  say "  WAN lease: $(nvram get wan_ipaddr)/$(nvram get wan_netmask), gateway $(nvram get wan_gateway), DNS $(nvram get wan_get_dns)"
  show 3 ip route show default
  title "The client on the LAN"
  show 5 in_ns client ip -br addr show dev c0
  show 5 cat /tmp/client.lease
  say "  its page from http://web.example/cgi-bin/hello:"
  show 2 cat /tmp/client.page
  title "The router's DHCP leases (/tmp/dnsmasq.leases)"
  show 5 cat /tmp/dnsmasq.leases
  title "The loaded ruleset (iptables-save: the rules of each table that has some)"
  iptables-save | awk '/^\*/ { table = $0; next } /^-A/ { if (table) print table; table = ""; print }' >/tmp/rules
  show 40 cat /tmp/rules
  [ "$(wc -l </tmp/rules)" -gt 40 ] && say "    ... ($(wc -l </tmp/rules) lines in all)"
  title "Generated files (first lines)"
  for f in /tmp/dnsmasq.conf /tmp/.ipt /tmp/hosts /tmp/resolv.dnsmasq /tmp/resolv.conf; do
    [ -e "$f" ] || { say "  $f: missing"; continue; }
    say "  $f ($(wc -l <"$f") lines)"
    show 3 cat "$f"
  done
  title "Daemons running"
  show 5 ps -C dnsmasq,udhcpc -o pid=,args=
  title "Firmware commands called (recorded by stand-ins)"
  show 10 awk '{ line = $1; for (i = 6; i < 5 + $4; i++) line = line " " $i; print line }' "$STANDIN_LOG"
}

take_down() {
  title "Taking it all down"
  say "  service wan stop; service dnsmasq stop; service lan stop"
  service wan stop >>/tmp/boot.log 2>&1
  service dnsmasq stop >>/tmp/boot.log 2>&1
  service lan stop >>/tmp/boot.log 2>&1
  say "  the router's links now:"
  show 10 ip -br link
  local left
  left=$(ps -C dnsmasq,udhcpc -o comm= | tr '\n' ' ')
  say "  its daemons left: ${left:-none}"
  # The world around it; the sandbox removes whatever remains.
  [ -s /tmp/upstream-dnsmasq.pid ] && kill "$(cat /tmp/upstream-dnsmasq.pid)" 2>/dev/null
  [ -n "${web_pid:-}" ] && kill "$web_pid" 2>/dev/null
  ip netns del client 2>/dev/null
  ip netns del up 2>/dev/null
}

trap 'take_down; exit 130' INT TERM

if ! setup_world; then
  fail "cannot build the namespaces"
  exit 1
fi
if ! bring_up; then
  title "Boot output and log (the end)"
  show 20 tail -n 20 /tmp/boot.log
  show 20 tail -n 20 /var/log/messages
  take_down
  exit 1
fi
status

# Only a person at a terminal is waited for; anything else ends at once.
if [ -t 0 ]; then
  printf '\n%sThe router is up. Press Enter to take it down, or type sh and Enter for a\nshell inside the router first.%s ' "$bold" "$plain"
  if read -r answer && [ "$answer" = sh ]; then
    say "  Try: nvram show, service ..., ip netns exec client ..., iptables-save,"
    say "  less /var/log/messages /tmp/boot.log. exit ends the shell."
    PS1='router# ' bash --norc -i
  fi
fi
trap - INT TERM
take_down
exit 0
