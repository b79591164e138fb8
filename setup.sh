#!/bin/bash
# Installs what the demonstration needs, or with --tests what every test
# needs too, on a fresh Debian 12 machine (as root, apt-get only). Quick
# when all is already there.
#
#   ./setup.sh            build and demonstration
#   ./setup.sh --tests    and the tests: cross builds, qemu, fuzzing, peers
#
# The peers are Debian's own daemons, but this machine is no router: none of
# their services may end up enabled or running here. So a package without
# its service is taken where Debian has one (dnsmasq-base, not dnsmasq); the
# install runs under a policy-rc.d that denies every start; debconf's
# questions are answered beforehand; and whatever the install enabled (unit
# files, SysV start links) is disabled, masked and stopped. The script
# fails if afterwards a new unit is enabled or running, or something new
# listens.
set -euo pipefail

# One package a line; add new needs here.
demo_packages=(
  g++ cmake make                    # build
  libgtest-dev                      # the default build configures the tests too
  util-linux iproute2 procps kmod   # sandbox: unshare, pivot_root, ip, ps
  busybox-static                    # syslogd, udhcpc, httpd; also the VM's initramfs
  iptables                          # iptables-restore, iptables-save, ip6tables
  dnsmasq-base                      # DNS and DHCP peer (the program only, no service)
  net-tools                         # ifconfig and route, which handlers run by name
)
test_packages=(
  googletest                        # gtest sources for the cross builds
  igmpproxy                         # IGMP proxy peer: parses the generated file
  passwd                            # pwck checks the generated account files
  python3                           # independent address arithmetic in tests; test servers
  g++-powerpc-linux-gnu g++-mips-linux-gnu qemu-user-static   # cross builds under qemu-user
  qemu-system-x86 vlan              # second lane: a Debian kernel with bonding and 802.1Q
  clang libclang-rt-14-dev          # fuzzers (libFuzzer and the sanitizers' run-time)
  clang-tidy                        # tests/lint/tidy.sh
  openvpn openssl                   # VPN peer: option checks and real tunnels; the tests' PKI
  dropbear-bin openssh-client       # SSH server peer, and the client that logs in to it
  snmpd snmp                        # SNMP agent peer and the query tool
  frr                               # routing daemons: each checks its generated file
  samba samba-common-bin smbclient  # SMB peer: testparm, smbd, smbpasswd, smbclient
  proftpd-core curl                 # FTP peer and the client that uses it
  cron                              # cron peer: crontab -n and a real run of the job files
  disktype dosfstools fdisk gdisk mtd-utils   # storage: the disk probe, test disks, jffs2 tools
  hostapd wpasupplicant iw          # wireless peers: parse the generated files; simulated radios
  ppp pppoe xl2tpd pptp-linux wget  # dialled uplinks: pppd dryrun, the PPPoE and L2TP peers
  radvd wide-dhcpv6-client wide-dhcpv6-server   # IPv6 peers: configtest, a delegated prefix
  inadyn                            # dynamic-DNS peer: --check-config and a loopback update
  isc-dhcp-client                   # dhclient -6 behind the IPv6 filter
  python3-croniter                  # independent fire times of the access-restriction cron lines
  pptpd freeradius freeradius-utils # PPTP server and RADIUS peers: real daemons on our files
)
# debconf answers, set before any install: "package question type value".
# A peer added later may ask more:
# add the question here before the package above, so that no default picks
# an interface or a start of this machine. (samba-common's defaults take no
# WINS server from DHCP; proftpd-core's runs standalone, no inetd line.)
preseed=(
  # Its default, eth0, would make dhcp6c ask on this machine's interface at
  # boot; empty leaves the client off.
  "wide-dhcpv6-client wide-dhcpv6-client/interfaces string "
  # Likewise the server, which would serve on eth0.
  "wide-dhcpv6-server wide-dhcpv6-server/interfaces string "
)

packages=("${demo_packages[@]}")
case ${1:-} in
  '') ;;
  --tests) packages+=("${test_packages[@]}") ;;
  *) echo "usage: setup.sh [--tests]" >&2; exit 2 ;;
esac

have_systemd() { [ -d /run/systemd/system ]; }

# Packages of daemons the tests run, installed now or to come (and the full
# dnsmasq, which an older set-up installed). Their services enabled before
# this script ran are not its doing: named, left alone.
peer_packages=(dnsmasq dnsmasq-base igmpproxy openvpn inadyn pptpd hostapd wpasupplicant xl2tpd pppoe dropbear dropbear-bin dropbear-run freeradius samba
               proftpd-core snmpd frr radvd wide-dhcpv6-client wide-dhcpv6-server)
warn_enabled_peers() {
  command -v systemctl >/dev/null || return 0
  local units u
  units=$({ dpkg-query -L "${peer_packages[@]}" 2>/dev/null || true; } |
          sed -nE 's,^(/usr)?/lib/systemd/system/([^/@]+\.service)$,\2,p; s,^/etc/init\.d/([^/]+)$,\1.service,p' | sort -u)
  for u in $units; do
    if [ "$(systemctl is-enabled "$u" 2>/dev/null)" = enabled ]; then
      echo "setup.sh: warning: $u is enabled on this machine (not by this run);" \
           "the tests do not need it: systemctl disable --now $u" >&2
    fi
  done
  return 0
}

missing=()
# dpkg-query fails for a package it has never seen: that one is missing.
installed=$({ dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true; } |
            awk '$2 == "installed" {print $1}')
for p in "${packages[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup.sh: all ${#packages[@]} packages are installed"
  warn_enabled_peers
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "setup.sh: run as root to install: ${missing[*]}" >&2; exit 1; }

# What could run on its own: enabled unit files, SysV start links, running
# units (when systemd runs), and listening sockets by program.
check_sockets=0
command -v ss >/dev/null && check_sockets=1
host_state() {
  # A list that cannot be read fails the whole snapshot: read as empty, it
  # would make every enabled unit look new. --root reads the unit files
  # themselves, without asking a busy systemd.
  local out l
  if command -v systemctl >/dev/null; then
    out=$(systemctl --root=/ list-unit-files --state=enabled --no-legend --no-pager) || return 1
    awk 'NF {print "enabled", $1}' <<<"$out"
    if have_systemd; then
      out=$(systemctl list-units --state=running --no-legend --no-pager --plain) || return 1
      awk 'NF {print "running", $1}' <<<"$out"
    fi
  else
    # No systemctl, yet a package's install still links its units in, and
    # a systemd that comes later would start them.
    for l in /etc/systemd/system/*.wants/* /etc/systemd/system/*.requires/*; do
      [ -L "$l" ] && echo "enabled $(basename "$l")"
    done
  fi
  # rcS.d too: without systemd, a daemon may start from there (rpcbind).
  for l in /etc/rc[2-5S].d/S*; do
    [ -e "$l" ] && echo "rc-start $(basename "$l" | sed -E 's/^S[0-9]+//')"
  done
  if [ $check_sockets = 1 ]; then
    ss -Hltunp 2>/dev/null |
      awk '{p = $7; sub(/^users:\(\("/, "", p); sub(/".*/, "", p); print "listening", $1, $5, p}'
  fi
  return 0
}
installed_packages() { dpkg-query -W -f='${db:Status-Status} ${Package}\n' | awk '$1 == "installed" {print $2}' | sort; }
snapshot() { local s; s=$(host_state) || return 1; sort -u <<<"$s"; }
before=$(snapshot) || { echo "setup.sh: cannot read this machine's services (systemctl failed)" >&2; exit 1; }
before_packages=$(installed_packages)

# No start while installing: invoke-rc.d and deb-systemd-invoke ask this
# script first, and 101 means "not allowed". Whatever was there before
# (a container's own, say) is put back on every exit.
policy=/usr/sbin/policy-rc.d
backup=$policy.setup-sh-saved
ours=0
restore_policy() {
  if [ $ours = 1 ]; then
    if [ -e "$backup" ] || [ -L "$backup" ]; then mv -f "$backup" "$policy"; else rm -f "$policy"; fi
    ours=0
  fi
}
trap restore_policy EXIT
trap 'exit 130' INT TERM
if [ -e "$policy" ] || [ -L "$policy" ]; then cp -a "$policy" "$backup"; fi
ours=1
printf '#!/bin/sh\n# Written by setup.sh while it installs; removed after.\nexit 101\n' >"$policy.tmp"
chmod 755 "$policy.tmp"
mv -f "$policy.tmp" "$policy"

export DEBIAN_FRONTEND=noninteractive
for q in "${preseed[@]}"; do echo "$q"; done | debconf-set-selections
echo "setup.sh: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
restore_policy

# What the install changed. A unit that merely runs now (a timer's job, say)
# counts only when it came with a package this run installed.
new_units=$(comm -13 <(echo "$before_packages") <(installed_packages) | xargs -r dpkg-query -L 2>/dev/null |
            sed -nE 's,^(/usr)?/lib/systemd/system/([^/]+)$,\2,p; s,^/etc/init\.d/([^/]+)$,\1.service,p' | sort -u) || true
# When the services cannot be read, one line that names no kind: nothing is
# touched, and the final check fails.
changes() {
  local now
  now=$(snapshot) || { echo "unreadable services (systemctl failed)"; return 0; }
  comm -13 <(echo "$before") <(echo "$now") |
    awk -v units="$new_units" 'BEGIN { n = split(units, u, "\n"); for (i = 1; i <= n; i++) ours[u[i]] = 1 }
      { t = $2; sub(/@[^.]*\./, "@.", t) }
      $1 != "running" || ($2 in ours) || (t in ours)'
}

# Take back what the install switched on. The list is read first: a
# command in the loop must not eat the rest of it from standard input.
mapfile -t todo < <(changes)
for line in "${todo[@]}"; do
  read -r kind name _ <<<"$line"
  case $kind in
    enabled|running)
      if command -v systemctl >/dev/null; then
        systemctl disable "$name" >/dev/null 2>&1 || true
        if have_systemd; then systemctl stop "$name" || true; fi
        systemctl mask "$name" >/dev/null 2>&1 || true
      else
        # What systemctl's disable and mask would write.
        rm -f /etc/systemd/system/*.wants/"$name" /etc/systemd/system/*.requires/"$name"
        if [ ! -e "/etc/systemd/system/$name" ] && [ ! -L "/etc/systemd/system/$name" ]; then
          ln -s /dev/null "/etc/systemd/system/$name"
        fi
      fi
      echo "setup.sh: disabled and masked $name" ;;
    rc-start)
      update-rc.d "$name" disable >/dev/null 2>&1 || true
      if command -v systemctl >/dev/null; then
        # Some script names are systemd's other names for its own units
        # (kmod, procps): a mask or stop would hit those.
        if [ "$(systemctl --root=/ is-enabled "$name.service" 2>/dev/null)" != alias ]; then
          if have_systemd; then systemctl stop "$name.service" || true; fi
          systemctl mask "$name.service" >/dev/null 2>&1 || true
        fi
      elif [ -x "/etc/init.d/$name" ]; then
        "/etc/init.d/$name" stop || true
      fi
      echo "setup.sh: disabled the start links of $name" ;;
  esac
done </dev/null

left=$(changes)
if [ -n "$left" ]; then
  {
    echo "setup.sh: FAILED: the install left services on this machine:"
    sed 's/^/  /' <<<"$left"
  } >&2
  exit 1
fi
warn_enabled_peers
echo "setup.sh: installed; no new service is enabled, running or listening"
