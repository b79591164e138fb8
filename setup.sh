#!/bin/bash
# Installs everything the build, the tests and the demonstration need, on a
# fresh Debian 12 machine (as root). Quick when all is already there.
set -euo pipefail

# One package a line; add new needs here.
packages=(
  g++ cmake make               # build
  libgtest-dev googletest libgmock-dev libbenchmark-dev
  util-linux iproute2 procps kmod   # sandbox: unshare, pivot_root, ip, ps
  busybox-static               # syslogd, udhcpc; the static build also serves qemu images
  iptables                     # iptables-restore, iptables-save, ip6tables
  dnsmasq                      # DNS and DHCP peer
  igmpproxy                    # IGMP proxy peer: parses the generated file
  net-tools                    # ifconfig and route, which handlers run by name
  passwd                       # pwck checks the generated account files
  python3                      # independent address arithmetic in tests; test web server
  g++-powerpc-linux-gnu g++-mips-linux-gnu qemu-user-static   # cross builds, tested under qemu-user
  qemu-system-x86 vlan         # second lane: a Debian kernel with bonding and 802.1Q
)

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" = installed ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup.sh: all ${#packages[@]} packages are installed"
  exit 0
fi

[ "$(id -u)" = 0 ] || { echo "setup.sh: run as root to install: ${missing[*]}" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
echo "setup.sh: installing ${missing[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
