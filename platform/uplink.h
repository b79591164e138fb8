// Helpers the uplink shares with the DNS and boot code: the resolver files,
// the DNS servers in use, the marker of a configuration action in progress,
// and the address and MTU ioctls of an interface. All read the store when
// called. Those only the uplink uses are in network/wan/wanhelpers.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The resolver files from the store:
//   /tmp/resolv.dnsmasq: "nameserver <server>" for every server in use
//     (get_dns_list(0)); dnsmasq reads it as its upstream list.
//   /tmp/resolv.conf: "search <domain>" (wan_domain, else wan_get_domain)
//     when that is a valid domain, then the same nameserver lines.
// Both are written whole; a value failing its check leaves out its line.
void dns_to_resolv();

// The DNS servers in use, without repeats, in this order: the static
// servers (`wan_dns`), those learnt from the uplink (`wan_get_dns`), and
// with `ipv6_enable` "1" those learnt over IPv6 (`ipv6_get_dns`). Words
// that are not IP addresses are left out (logged). kind 0 and 1: all;
// kind 2 (router advertisements): IPv6 ones only. Empty when none.
std::vector<std::string> get_dns_list(int kind);

// The text without its trailing line ends (CR and LF).
std::string chomp(std::string_view text);

// Non-zero while the web interface applies settings: the marker file
// /tmp/.action holds the id of a live process. A stale marker is removed.
int check_action();

// The set-MTU ioctl on an interface: 0, or -1 with errno.
int set_mtu(std::string_view ifname, int mtu);
// The interface's MTU, or -1.
int get_mtu(std::string_view ifname);
// The interface's IPv4 address and its peer (point-to-point) address as
// dotted text; "" when it has none.
std::string get_ifaddr(std::string_view ifname);
std::string get_dstaddr(std::string_view ifname);
