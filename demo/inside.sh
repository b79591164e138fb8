#!/bin/bash
# The demonstration proper; demo/run.sh starts it inside the sandbox.
set -uo pipefail
build=$1

# Where the firmware keeps them (this is the sandbox's own overlay).
install -m 755 "$build/service" /sbin/service
install -m 755 "$build/nvram" /usr/sbin/nvram
export PATH=/sbin:/usr/sbin:$PATH

if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold='' plain=''; fi
step() { printf '\n%s$ %s%s\n' "$bold" "$*" "$plain"; }
run() {
  local line='' w
  for w; do
    [[ $w == *[[:space:]]* ]] && w="'$w'"
    line+="${line:+ }$w"
  done
  step "$line"
  "$@"
  echo "[exit status $?]"
}

step "service        # no arguments: the usage listing"
service >/tmp/usage 2>&1
echo "[exit status $?]"
head -n 12 /tmp/usage
echo "... ($(grep -c $'^\t' /tmp/usage) services in all)"

run nvram set console_debug=1
run nvram get console_debug
run service syslog start -f

run nvram set lan_ipaddr=192.168.1.1
run nvram set "wan_hostname=my router"
run nvram get lan_ipaddr
run nvram get wan_hostname
run nvram commit
step "ls -l ${NVRAM_FLASH_DIR:-/etc/nvram}   # the committed store"
ls -l "${NVRAM_FLASH_DIR:-/etc/nvram}"
step "nvram show | grep -E '^(lan_ipaddr|wan_hostname|console_debug)='"
nvram show | grep -E '^(lan_ipaddr|wan_hostname|console_debug)='

step "tail /var/log/messages   # what the calls logged"
tail -n 10 /var/log/messages
