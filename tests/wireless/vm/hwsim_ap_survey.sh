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
[ $failed = 0 ] || { cat /tmp/*.hostapd; }
exit $failed
