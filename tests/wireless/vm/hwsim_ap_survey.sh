#!/bin/sh
# Run by tests/lan/vm/lane.sh inside the VM: on two simulated radios
# (mac80211_hwsim), the access point's file of a WPA2 and of a WPA3-SAE
# network starts a real hostapd on the first, and site_survey on the second
# finds each with its SSID, channel and security; with no channel set, the
# automatic choice gives a working one. Then the configuration sequence as
# an access point with a client (supplicant service, lease from the router's
# dnsmasq service), supervision, a seeded soak of wireless restarts, WPA3-SAE
# and a mesh. The soak's seed and length: WIFI_SOAK_SEED, WIFI_SOAK_EVENTS
# below (the VM passes no environment).
#   tests/lan/vm/lane.sh BUILD_DIR tests/wireless/vm/hwsim_ap_survey.sh
build=$1
export NVRAM_WORK_DIR=/tmp/nv/work NVRAM_FLASH_DIR=/tmp/nv/flash
mkdir -p "$NVRAM_WORK_DIR" "$NVRAM_FLASH_DIR" /var/run
nv() { for kv in "$@"; do "$build/nvram" set "$kv"; done; }
failed=0
check() {
  if sh -c "$2"; then echo "PASS $1"; else echo "FAIL $1"; failed=1; fi
}

modprobe mac80211_hwsim radios=2 || { echo "FAIL no mac80211_hwsim"; exit 1; }
for i in 1 2 3 4 5 6 7 8 9 10; do [ -d /sys/class/net/wlan1 ] && break; sleep 0.5; done
ip link set wlan1 up

# ap NAME CHANNEL_MHZ AKM: write the file, start hostapd, survey from wlan1.
ap() {
  nv wlan0_mode=ap wlan0_net_mode=ng-only wlan0_channelbw=20 wlan0_crypto=aes \
     wlan0_wpa_psk=lane-passphrase wlan0_regdomain=GERMANY \
     "wlan0_ssid=$1" "wlan0_channel=$2" "wlan0_akm=$3"
  "$build/tests/wifi_conf_tool" wlan0 || echo "FAIL $1: no file"
  rm -f /var/run/lane_hostapd.pid
  hostapd -B -P /var/run/lane_hostapd.pid /tmp/wlan0_hostap.debian.conf >/tmp/$1.hostapd 2>&1
  check "$1: hostapd started" "test -s /var/run/lane_hostapd.pid"
  sleep 2
  nv wifi_display=wlan1
  found=no
  for try in 1 2 3 4 5; do
    "$build/service" site_survey main wlan1 2>/tmp/$1.survey
    grep -q "SSID\[ *$1\]" /tmp/$1.survey && { found=yes; break; }
    sleep 1
  done
  check "$1: found" "test $found = yes"
  check "$1: table size" "test \$(wc -c </tmp/site_survey) -eq 63488"
  grep "SSID\[ *$1\]" /tmp/$1.survey | head -1
  kill "$(cat /var/run/lane_hostapd.pid)" 2>/dev/null
  sleep 1
}

ap lane-wpa2 2437 psk2
check "wpa2: channel 6" "grep 'SSID\[ *lane-wpa2\]' /tmp/lane-wpa2.survey | grep -q 'channel\[ 6/'"
check "wpa2: CCMP PSK2" "grep 'SSID\[ *lane-wpa2\]' /tmp/lane-wpa2.survey | grep -q 'enc\[CCMP.*PSK2'"
ap lane-sae 2412 psk3
check "sae: channel 1" "grep 'SSID\[ *lane-sae\]' /tmp/lane-sae.survey | grep -q 'channel\[ 1/'"
check "sae: SAE/PSK3" "grep 'SSID\[ *lane-sae\]' /tmp/lane-sae.survey | grep -q 'SAE/PSK3'"
check "sae: no PSK2" "! grep 'SSID\[ *lane-sae\]' /tmp/lane-sae.survey | grep -q 'PSK2'"
# No channel set: the radio's own channel list and survey choose one.
ap lane-auto 0 psk2
check "auto: a channel" "grep 'SSID\[ *lane-auto\]' /tmp/lane-auto.survey | grep -q 'frequency\[24'"
check "auto: file" "grep -q '^channel=[1-9]' /tmp/wlan0_hostap.conf"
# ---- The configuration sequence: radio 0 an access point bridged into br0,
# its hostapd started from the file the sequence wrote; radio 1, moved into
# a namespace of its own, the client: configured by the supplicant service,
# it associates, takes its lease from the router's own dnsmasq service over
# the bridge and reaches the router; then supervision, and a soak of
# wireless restarts.
echo "time: surveys done at $(cut -d' ' -f1 /proc/uptime) s"
phy1=$(cat /sys/class/net/wlan1/phy80211/name)
ip netns add sta
iw phy "$phy1" set netns name sta
ip link add br0 type bridge
ip addr add 192.168.77.1/24 dev br0
ip link set br0 up
# Debian's daemons on the sequence's own files, less the firmware-only keys;
# the copies keep the daemons' own names, so supervision sees "hostapd".
# The client's supplicant runs as "wpa_sta": it stands for another device,
# which the router's stop of its own wpa_supplicant must not reach.
mkdir -p /usr/local/lib/lane
cp "$(command -v hostapd)" /usr/local/lib/lane/hostapd
cp "$(command -v wpa_supplicant)" /usr/local/lib/lane/wpa_supplicant
cp /usr/local/lib/lane/wpa_supplicant /usr/local/lib/lane/wpa_sta
# stand_in DAEMON FILTER RUN: the daemon's path runs RUN on the filtered file.
stand_in() {
  {
    echo '#!/bin/sh'
    echo 'n=$#; i=0; args='
    echo 'for a; do i=$((i+1)); if [ $i -lt $n ]; then args="$args $a"; else conf=$a; fi; done'
    echo "\"$build/tests/wifi_conf_tool\" $2 \"\$conf\" \"\$conf.debian\" || exit 1"
    echo "$3"
  } >"/usr/sbin/$1"
  chmod 755 "/usr/sbin/$1"
}
stand_in hostapd --hostapd 'exec /usr/local/lib/lane/hostapd $args "$conf.debian" >>/tmp/cfg.hostapd 2>&1'
stand_in wpa_supplicant --supplicant 'bin=wpa_supplicant; [ "$(ip netns identify)" = sta ] && bin=wpa_sta
exec /usr/local/lib/lane/$bin $args "$conf.debian" >>/tmp/cfg.supplicant 2>&1'
{
  echo '#!/bin/sh'
  echo '[ "$1" = bound ] && busybox ifconfig "$interface" "$ip" netmask "$subnet" up'
  echo 'exit 0'
} >/tmp/udhcpc.sh
chmod 755 /tmp/udhcpc.sh

# The router's DHCP and DNS server, by its own service.
: >/etc/rfc6761.conf
nv lan_ifname=br0 lan_ipaddr=192.168.77.1 lan_netmask=255.255.255.0 lan_proto=dhcp \
   dhcpfwd_enable=0 dnsmasq_enable=1 dhcp_start=192.168.77.100 dhcp_num=50 dhcp_lease=60 \
   dns_dnsmasq=1 wan_proto=disabled lan_domain=lane.lan
"$build/service" dnsmasq start 2>/tmp/dnsmasq.err
dpid=$(pidof dnsmasq)
check "dnsmasq: our service's file in use" \
  "test -n '$dpid' && tr '\\0' ' ' </proc/$dpid/cmdline | grep -q -- '-C /tmp/dnsmasq.conf' &&
   grep -q '^dhcp-range=.*192.168.77.100' /tmp/dnsmasq.conf"

# sta_up NAME: the client associated, leased by our dnsmasq (its MAC in our
# lease file) and reaching the router.
sta_mac=$(ip netns exec sta cat /sys/class/net/wlan1/address)
sta_up() {
  up=no
  for try in $(seq 1 40); do
    ip netns exec sta iw dev wlan1 link | grep -q "SSID: lane-cfg" && { up=yes; break; }
    sleep 0.5
  done
  check "$1: station associated" "test $up = yes"
  ip netns exec sta ip addr flush dev wlan1 2>/dev/null
  lease_before=$(grep -i " $sta_mac " /tmp/dnsmasq.leases 2>/dev/null)
  ip netns exec sta busybox udhcpc -i wlan1 -n -q -t 10 -T 3 -s /tmp/udhcpc.sh >/tmp/$1.dhcp 2>&1
  check "$1: leased over br0" "ip netns exec sta ip -4 addr show wlan1 | grep -q 'inet 192.168.77.1[0-4][0-9]/24'"
  # dnsmasq rewrites the line with a later expiry for each lease it grants.
  check "$1: lease in our dnsmasq's file" \
    "grep -i ' $sta_mac 192.168.77.1[0-4][0-9] ' /tmp/dnsmasq.leases | grep -vqxF '$lease_before'"
  check "$1: reaches the router" "ip netns exec sta busybox ping -c 2 -W 2 192.168.77.1 >/dev/null"
}
# sta_stop: the client's supplicant gone.
sta_stop() {
  for p in $(pidof wpa_sta); do kill "$p"; done
  for try in $(seq 1 20); do pidof wpa_sta >/dev/null || break; sleep 0.25; done
}

nv wlan0_mode=ap wlan0_net_mode=ng-only wlan0_channel=2412 wlan0_channelbw=20 \
   wlan0_ssid=lane-cfg wlan0_akm=psk2 wlan0_crypto=aes wlan0_wpa_psk=lane-passphrase \
   wlan0_vifs= wlan1_net_mode=disabled
# The client is another device: its own namespace and its own store.
sta() { NVRAM_WORK_DIR=/tmp/nv-sta/work NVRAM_FLASH_DIR=/tmp/nv-sta/flash ip netns exec sta "$@"; }
mkdir -p /tmp/nv-sta/work /tmp/nv-sta/flash
for kv in wlan1_mode=sta wlan1_net_mode=ng-only wlan1_ssid=lane-cfg wlan1_akm=psk2 wlan1_crypto=aes \
          wlan1_wpa_psk=lane-passphrase; do sta "$build/nvram" set "$kv"; done
"$build/service" configurewifi start >/tmp/cfg.err 2>&1
check "cfg: hostapd from our file" \
  'kill -0 $(cat /var/run/wlan0_hostapd.pid) && grep -q "^ssid=lane-cfg" /tmp/wlan0_hostap.conf'
check "cfg: wlan0 in br0" "test -e /sys/class/net/br0/brif/wlan0"
check "cfg: marker" "test -e /tmp/wlan0_configured"
ip netns exec sta ip link set wlan1 up
sta "$build/service" supplicant main wlan1 2>/tmp/wpa2.sta
check "wpa2: supplicant from our file" \
  "grep -q 'ssid=\"lane-cfg\"' /tmp/wlan1_wpa_supplicant.conf &&
   tr '\\0' ' ' </proc/\$(cat /var/run/wlan1_wpa_supplicant.pid)/cmdline | grep -q -- '-c /tmp/wlan1_wpa_supplicant.conf'"
sta_up wpa2

# Supervision: a killed hostapd comes back once; a healthy one is left.
old=$(cat /var/run/wlan0_hostapd.pid)
kill -9 "$old"; sleep 0.5
"$build/service" checkhostapd start 2>>/tmp/cfg.err
sleep 1
new=$(cat /var/run/wlan0_hostapd.pid)
check "supervision: restarted" "test '$new' != '$old' && kill -0 '$new'"
"$build/service" checkhostapd start 2>>/tmp/cfg.err
check "supervision: healthy left alone" "test \$(cat /var/run/wlan0_hostapd.pid) = '$new' && kill -0 '$new'"

echo "time: station and supervision done at $(cut -d' ' -f1 /proc/uptime) s"
# ---- The soak: a seeded burst of wireless restarts, some overlapping,
# with kill -9 of running handlers and of hostapd between them. The same
# seed gives the same events (their timing is the machine's).
seed=${WIFI_SOAK_SEED:-2412}
events=${WIFI_SOAK_EVENTS:-30}
echo "soak: seed $seed, $events events"
awk -v seed="$seed" -v n="$events" 'BEGIN { srand(seed);
  for (i = 0; i < n; i++) printf "%d %d %d\n", int(rand() * 10), rand() < 0.6, int(rand() * 1000) }' >/tmp/soak.events
# run ARGS: one handler, its exit status kept (137: our kill -9).
run() { "$build/service" "$@" >>/tmp/soak.err 2>&1; echo "$* $?" >>/tmp/soak.status; }
soak_t0=$(date +%s)
done_events=0 kills=0
: >/tmp/soak.status
while read -r kind bg pick; do
  case $kind in
    0|1) cmd="configurewifi start" ;;
    2|3) cmd="restarthostapd start" ;;
    4|5) cmd="checkhostapd start" ;;
    6) cmd="restarthostapd_ifneeded start" ;;
    7) cmd="radio" ;;
    8) cmd="kill-hostapd" ;;
    9) cmd="kill-handler" ;;
  esac
  case $cmd in
    radio) ( run radio_off_0 start; run radio_on_0 start ) & ;;
    kill-hostapd) set -- $(pidof hostapd); [ $# -gt 0 ] && eval "kill -9 \${$((pick % $# + 1))}" ;;
    kill-handler)
      set -- $(pidof service)
      [ $# -gt 0 ] && { eval "p=\${$((pick % $# + 1))}"; kill -9 "$p" && kills=$((kills + 1)); } ;;
    *) if [ "$bg" = 1 ]; then run $cmd & else run $cmd; fi ;;
  esac
  done_events=$((done_events + 1))
  # A burst of about six, then its stragglers finish.
  [ $((done_events % 6)) = 0 ] && wait
done </tmp/soak.events
wait
echo "soak: $done_events events in $(( $(date +%s) - soak_t0 )) s, $kills handlers killed"
# Every handler ends by itself with 0, or by our kill -9: none dies of a
# signal of its own.
check "soak: handlers ended cleanly" \
  "test \$(grep -cv ' 0\$' /tmp/soak.status) -le $kills && ! grep -Ev ' (0|137)\$' /tmp/soak.status"
"$build/service" restarthostapd_ifneeded start >>/tmp/soak.err 2>&1
echo "soak: after the burst and restarthostapd_ifneeded: $(pidof hostapd | wc -w) hostapd," \
  "wlan0 $(test -e /sys/class/net/wlan0 && echo present || echo absent)," \
  "pid file $(test -e /var/run/wlan0_hostapd.pid && echo present || echo absent)"
# Overlapping restarts leave no second daemon and no half-written file, and
# the lock is free: nothing holds it, dead or alive.
check "soak: at most one hostapd" "test \$(pidof hostapd | wc -w) -le 1"
check "soak: lock free" "flock -n /tmp/.wifi_lock true"
check "soak: no temporary files" \
  "! find /tmp /var/run -name '*.tmp' | grep . &&
   ! find /tmp /var/run -type f | grep -E '\\.[A-Za-z0-9]{6}\$' | grep -v '\\.debian\$' | while read -r t; do [ -e \"\${t%.*}\" ] && echo \$t; done | grep ."
# A fresh restart takes the lock at once and leaves one of each daemon; the
# cron tick of supervision then has nothing to do.
t0=$(date +%s)
"$build/service" configurewifi start >>/tmp/cfg.err 2>&1
check "soak: fresh configure took the lock at once" "test \$(( \$(date +%s) - $t0 )) -lt 20"
"$build/service" checkhostapd start 2>>/tmp/cfg.err
check "soak: one hostapd for wlan0" \
  "test \$(pidof hostapd | wc -w) = 1 && test \$(pidof hostapd) = \$(cat /var/run/wlan0_hostapd.pid)"
check "soak: one supplicant for wlan1" \
  "test \$(pidof wpa_sta | wc -w) = 1 && test \$(pidof wpa_sta) = \$(cat /var/run/wlan1_wpa_supplicant.pid)"
sta_up soak
echo "time: soak checked at $(cut -d' ' -f1 /proc/uptime) s"

# The same with WPA3-SAE, rebuilt by the sequence; the client runs on the
# sequence's own station file (the supplicant service's wext path has no SAE).
# A fresh interface: cfg80211 keeps the wext path's network and would join
# it on its own beside the nl80211 supplicant.
sta_stop
ip netns exec sta iw dev wlan1 del
ip netns exec sta iw phy "$phy1" interface add wlan1 type managed
ip netns exec sta ip link set wlan1 up
nv wlan0_akm=psk3
sta "$build/nvram" set wlan1_akm=psk3
"$build/service" configurewifi start >>/tmp/cfg.err 2>&1
check "sae: hostapd from our file" 'kill -0 $(cat /var/run/wlan0_hostapd.pid) && grep -q SAE /tmp/wlan0_hostap.conf'
sta "$build/tests/wifi_conf_tool" --station wlan1 || echo "FAIL sae: no station file"
check "sae: station file" "grep -q 'key_mgmt=SAE' /tmp/wlan1_wpa_supplicant.conf"
ip netns exec sta wpa_supplicant -B -P /var/run/wlan1_wpa_supplicant.pid -Dnl80211 -iwlan1 \
  -c /tmp/wlan1_wpa_supplicant.conf 2>/tmp/sae.sta
sta_up sae
sta_stop
"$build/service" dnsmasq stop 2>>/tmp/dnsmasq.err

echo "time: sae done at $(cut -d' ' -f1 /proc/uptime) s"
# A mesh with SAE: radio 0 built by the sequence as a mesh point, radio 1 a
# mesh point of its own in the namespace; they form a peer link, and the
# mesh parameters reach the kernel.
[ -s /tmp/sta.pid ] && kill "$(cat /tmp/sta.pid)" 2>/dev/null
nv wlan0_mode=mesh wlan0_akm=psk3 wlan0_ssid=lane-mesh wlan0_mesh_ttl=7
"$build/service" configurewifi start >>/tmp/cfg.err 2>&1
ip netns exec sta iw dev wlan1 del
ip netns exec sta iw phy "$phy1" interface add mesh1 type mp
ip netns exec sta ip link set mesh1 up
printf 'network={\n ssid="lane-mesh"\n mode=5\n frequency=2412\n key_mgmt=SAE\n psk="lane-passphrase"\n}\n' >/tmp/mesh1.conf
ip netns exec sta /usr/local/lib/lane/wpa_supplicant -B -i mesh1 -c /tmp/mesh1.conf >/tmp/mesh.sta 2>&1
peer=no
for try in $(seq 1 40); do
  iw dev wlan0 station dump 2>/dev/null | grep -q "mesh plink:.*ESTAB" && { peer=yes; break; }
  sleep 0.5
done
check "mesh: SAE peer link" "test $peer = yes"
check "mesh: interface type" "iw dev wlan0 info | grep -q 'type mesh point'"
"$build/service" mesh_params main 2>>/tmp/cfg.err
check "mesh: parameters applied" "iw dev wlan0 get mesh_param mesh_ttl | grep -q '^7'"

echo "time: mesh done at $(cut -d' ' -f1 /proc/uptime) s"
[ $failed = 0 ] || { cat /tmp/*.hostapd /tmp/cfg.err /tmp/cfg.supplicant /tmp/*.sta /tmp/*.dhcp \
  /tmp/dnsmasq.err /tmp/soak.err /tmp/dnsmasq.conf \
  /tmp/wlan0_wpa_supplicant.conf; }
exit $failed
