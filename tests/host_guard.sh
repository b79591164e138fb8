#!/bin/bash
# Nothing a test does reaches the host. tests/run.sh takes a snapshot of the
# host's state before the run and compares after it:
#
#   tests/host_guard.sh snapshot FILE   write the snapshot
#   tests/host_guard.sh check FILE      compare with it; exit 1 on a change
#
# The snapshot: interfaces, addresses and routes, the firewall (without
# counters), the loaded kernel modules, mounts, named network namespaces,
# the processes of the host's own PID namespace that tests would start, host
# name, some /proc/sys keys, and the paths tests touch inside the sandbox.
set -u

# Program names that handlers and tests start (stand-ins and real peers).
watched_processes="standin service nvram rc startservice startservice_f startservices
stopservice stopservices insmod modprobe rmmod pppd xl2tpd pptp hostapd wpa_supplicant
dnsmasq udhcpc udhcpd syslogd klogd busybox openvpn chilli wifidog nodogsplash radiusd
freeradius smbd nmbd proftpd dropbear telnetd zebra ripd ospfd bgpd igmpproxy radvd
dhcp6c dhcp6s inadyn cron crond snmpd process_monitor watchdog"

sysctl_keys="kernel/hostname kernel/domainname kernel/panic kernel/printk kernel/core_pattern
vm/swappiness vm/min_free_kbytes vm/overcommit_memory vm/dirty_ratio fs/file-max
net/ipv4/ip_forward net/ipv4/conf/all/rp_filter net/ipv4/conf/all/forwarding
net/ipv4/tcp_syncookies net/ipv6/conf/all/disable_ipv6 net/ipv6/conf/all/forwarding
net/netfilter/nf_conntrack_max net/core/somaxconn"

watched_paths="/tmp/nvram /etc/nvram /jffs /sbin/rc /sbin/service /sbin/startservice
/sbin/stopservices /usr/sbin/startservice /usr/sbin/stopservice /usr/sbin/startservices
/usr/sbin/stopservices /usr/sbin/hostapd /usr/sbin/wpa_supplicant /usr/sbin/pppd
/usr/sbin/insmod /usr/sbin/xl2tpd /usr/sbin/chilli /usr/sbin/nvram /usr/sbin/dnsmasq
/usr/sbin/openvpn /sbin/insmod /sbin/modprobe /tmp/.ipt /tmp/.fw_lock /tmp/.action
/tmp/standin.log /tmp/standin /tmp/hosts /tmp/dnsmasq.conf /tmp/resolv.dnsmasq
/tmp/crontab /tmp/.wanuptime /tmp/ppp /tmp/wlan0_hostap.conf /tmp/wlan0_configured
/tmp/udhcpc /tmp/dhcpc /tmp/var /tmp/etc /etc/resolv.conf /etc/hosts /etc/hostname
/dev/log /dev/nvram /.router-sandbox /var/log/messages /run/netns"

# Folders where a stand-in or a generated file would land: every name in them.
watched_dirs="/sbin/ /usr/sbin/ /bin/ /usr/bin/ /usr/local/sbin/ /usr/local/bin/ /etc/ /lib/modules/"

snapshot() {
  echo "== links"
  ip -o link show 2>&1 | sed -E 's/^[0-9]+: //'
  echo "== addresses"
  ip -o addr show 2>&1 | sed -E 's/^[0-9]+: //; s/valid_lft [^ ]+ preferred_lft [^ ]+//'
  echo "== routes"
  ip route show table all 2>&1
  echo "== rules"
  ip rule show 2>&1
  ip -6 rule show 2>&1
  echo "== traffic control"
  tc qdisc show 2>&1
  for dev in /sys/class/net/*; do
    dev=${dev##*/}
    tc class show dev "$dev" 2>&1 | sed "s|^|$dev: |"
    tc filter show dev "$dev" 2>&1 | sed "s|^|$dev: |"
  done
  for t in iptables-save ip6tables-save; do
    echo "== $t"
    if command -v "$t" >/dev/null; then
      "$t" 2>&1 | sed -E '/^#/d; s/\[[0-9]+:[0-9]+\]/[-]/'
    fi
  done
  echo "== mounts"
  findmnt -rn -o TARGET,FSTYPE 2>&1 | sort
  echo "== processes of the host's PID namespace"
  local self_ns
  self_ns=$(readlink /proc/self/ns/pid)
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$self_ns" ] || continue
    IFS= read -r comm <"$p/comm" 2>/dev/null || continue
    for w in $watched_processes; do
      [ "$comm" = "$w" ] && echo "$comm"
    done
  done | sort | uniq -c
  echo "== kernel modules"
  if [ -r /proc/modules ]; then cut -d' ' -f1 /proc/modules | sort; else echo "no /proc/modules"; fi
  echo "== host name"
  hostname
  echo "== sysctl"
  for k in $sysctl_keys; do
    [ -r "/proc/sys/$k" ] && echo "$k = $(tr '\n\t' '  ' <"/proc/sys/$k")"
  done
  echo "== paths"
  for p in $watched_paths; do
    if [ -L "$p" ]; then
      echo "$p symlink -> $(readlink "$p")"
    elif [ -f "$p" ]; then
      echo "$p file $(sha1sum <"$p" | cut -d' ' -f1)"
    elif [ -d "$p" ]; then
      echo "$p dir $(ls -A "$p" | sha1sum | cut -d' ' -f1)"
    elif [ -e "$p" ]; then
      echo "$p other"
    else
      echo "$p absent"
    fi
  done
  echo "== folders"
  for d in $watched_dirs; do
    if [ -d "$d" ]; then ls -A "$d" | sed "s|^|$d|"; fi
  done
}

case "${1:-}" in
  snapshot)
    [ $# -eq 2 ] || { echo "usage: $0 snapshot FILE" >&2; exit 2; }
    snapshot >"$2"
    ;;
  check)
    [ $# -eq 2 ] || { echo "usage: $0 check FILE" >&2; exit 2; }
    [ -r "$2" ] || { echo "host_guard: no snapshot $2" >&2; exit 2; }
    # Processes of ended sandboxes may take a moment to vanish.
    for _ in $(seq "${HOST_GUARD_TRIES:-10}"); do
      snapshot | diff -u --label before --label after "$2" - >"$2.diff" && break
      sleep 0.5
    done
    if [ -s "$2.diff" ]; then
      echo "host_guard: FAILED: the test run changed the host:" >&2
      cat "$2.diff" >&2
      exit 1
    fi
    rm -f "$2.diff"
    echo "host_guard: the host is unchanged"
    ;;
  *)
    echo "usage: $0 snapshot|check FILE" >&2
    exit 2
    ;;
esac
