#!/bin/sh
# Run by tests/lan/vm/lane.sh inside the VM: on two simulated radios
# (mac80211_hwsim), the access point's file of a WPA2 and of a WPA3-SAE
# network starts a real hostapd on the first, and site_survey on the second
# finds each with its SSID, channel and security; with no channel set, the
# automatic choice gives a working one.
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
# a namespace of its own, a station that associates, takes a DHCP lease
# over the bridge and reaches the router; then supervision.
phy1=$(cat /sys/class/net/wlan1/phy80211/name)
ip netns add sta
iw phy "$phy1" set netns name sta
ip link add br0 type bridge
ip addr add 192.168.77.1/24 dev br0
ip link set br0 up
# Debian's hostapd on the sequence's own file, less the firmware-only keys;
# the copy keeps the daemon's own name, so supervision sees "hostapd".
mkdir -p /usr/local/lib/lane
cp "$(command -v hostapd)" /usr/local/lib/lane/hostapd
{
  echo '#!/bin/sh'
  echo 'n=$#; i=0; args='
  echo 'for a; do i=$((i+1)); if [ $i -lt $n ]; then args="$args $a"; else conf=$a; fi; done'
  echo "\"$build/tests/wifi_conf_tool\" --hostapd \"\$conf\" \"\$conf.debian\" || exit 1"
  echo 'exec /usr/local/lib/lane/hostapd $args "$conf.debian" >>/tmp/cfg.hostapd 2>&1'
} >/usr/sbin/hostapd
chmod 755 /usr/sbin/hostapd
cp "$(command -v wpa_supplicant)" /usr/local/lib/lane/wpa_supplicant
{
  echo '#!/bin/sh'
  echo 'n=$#; i=0; args='
  echo 'for a; do i=$((i+1)); if [ $i -lt $n ]; then args="$args $a"; else conf=$a; fi; done'
  echo "\"$build/tests/wifi_conf_tool\" --supplicant \"\$conf\" \"\$conf.debian\" || exit 1"
  echo 'exec /usr/local/lib/lane/wpa_supplicant $args "$conf.debian" >>/tmp/cfg.supplicant 2>&1'
} >/usr/sbin/wpa_supplicant
chmod 755 /usr/sbin/wpa_supplicant
{
  echo '#!/bin/sh'
  echo '[ "$1" = bound ] && busybox ifconfig "$interface" "$ip" netmask "$subnet" up'
  echo 'exit 0'
} >/tmp/udhcpc.sh
chmod 755 /tmp/udhcpc.sh
dnsmasq --conf-file=/dev/null --port=0 --interface=br0 --bind-interfaces \
  --dhcp-range=192.168.77.100,192.168.77.150,1h --dhcp-leasefile=/tmp/lane.leases \
  --pid-file=/tmp/lane-dnsmasq.pid

# station NAME KEY_MGMT: a fresh supplicant in the namespace, associated,
# leased and reaching the router.
station() {
  [ -s /tmp/sta.pid ] && kill "$(cat /tmp/sta.pid)" 2>/dev/null && sleep 0.5
  pmf=""; [ "$2" = SAE ] && pmf="ieee80211w=2"
  printf 'network={\n ssid="lane-cfg"\n psk="lane-passphrase"\n key_mgmt=%s\n %s\n}\n' "$2" "$pmf" >/tmp/sta.conf
  ip netns exec sta ip addr flush dev wlan1 2>/dev/null
  ip netns exec sta ip link set wlan1 up
  ip netns exec sta wpa_supplicant -B -P /tmp/sta.pid -i wlan1 -c /tmp/sta.conf >/tmp/$1.sta 2>&1
  up=no
  for try in $(seq 1 30); do
    ip netns exec sta iw dev wlan1 link | grep -q "SSID: lane-cfg" && { up=yes; break; }
    sleep 0.5
  done
  check "$1: station associated" "test $up = yes"
  ip netns exec sta busybox udhcpc -i wlan1 -n -q -t 6 -T 2 -s /tmp/udhcpc.sh >/tmp/$1.dhcp 2>&1
  check "$1: leased over br0" "ip netns exec sta ip -4 addr show wlan1 | grep -q 'inet 192.168.77.1[0-5][0-9]/24'"
  check "$1: reaches the router" "ip netns exec sta busybox ping -c 2 -W 2 192.168.77.1 >/dev/null"
}

nv lan_ifname=br0 wlan0_mode=ap wlan0_net_mode=ng-only wlan0_channel=2412 wlan0_channelbw=20 \
   wlan0_ssid=lane-cfg wlan0_akm=psk2 wlan0_crypto=aes wlan0_wpa_psk=lane-passphrase \
   wlan0_vifs= wlan1_net_mode=disabled
"$build/service" configurewifi start 2>/tmp/cfg.err
check "cfg: hostapd from our file" \
  'kill -0 $(cat /var/run/wlan0_hostapd.pid) && grep -q "^ssid=lane-cfg" /tmp/wlan0_hostap.conf'
check "cfg: wlan0 in br0" "test -e /sys/class/net/br0/brif/wlan0"
check "cfg: marker" "test -e /tmp/wlan0_configured"
station wpa2 WPA-PSK

# Supervision: a killed hostapd comes back once; a healthy one is left.
old=$(cat /var/run/wlan0_hostapd.pid)
kill -9 "$old"; sleep 0.5
"$build/service" checkhostapd start 2>>/tmp/cfg.err
sleep 1
new=$(cat /var/run/wlan0_hostapd.pid)
check "supervision: restarted" "test '$new' != '$old' && kill -0 '$new'"
"$build/service" checkhostapd start 2>>/tmp/cfg.err
check "supervision: healthy left alone" "test \$(cat /var/run/wlan0_hostapd.pid) = '$new' && kill -0 '$new'"

# The same with WPA3-SAE, rebuilt by the sequence.
nv wlan0_akm=psk3
"$build/service" configurewifi start 2>>/tmp/cfg.err
check "sae: hostapd from our file" 'kill -0 $(cat /var/run/wlan0_hostapd.pid) && grep -q SAE /tmp/wlan0_hostap.conf'
station sae SAE
[ -s /tmp/lane-dnsmasq.pid ] && kill "$(cat /tmp/lane-dnsmasq.pid)"

# A mesh with SAE: radio 0 built by the sequence as a mesh point, radio 1 a
# mesh point of its own in the namespace; they form a peer link, and the
# mesh parameters reach the kernel.
[ -s /tmp/sta.pid ] && kill "$(cat /tmp/sta.pid)" 2>/dev/null
nv wlan0_mode=mesh wlan0_akm=psk3 wlan0_ssid=lane-mesh wlan0_mesh_ttl=7
"$build/service" configurewifi start 2>>/tmp/cfg.err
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

[ $failed = 0 ] || { cat /tmp/*.hostapd /tmp/cfg.err /tmp/cfg.supplicant /tmp/*.sta /tmp/*.dhcp \
  /tmp/wlan0_wpa_supplicant.conf; }
exit $failed
