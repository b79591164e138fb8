// Small facts about the router that the DNS, DHCP and discovery handlers
// read from the system, and no other room provides yet. Kept under their
// own names, so they never clash with a later shared version.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dnsroom {

// The interface's global IPv6 address, else its first IPv6 one, or "".
std::string ipv6_addr(std::string_view ifname);
// The DNS servers handed out: wan_dns, then wan_get_dns, without repeats.
std::vector<std::string> dns_servers();
// /tmp/resolv.dnsmasq: one "nameserver" line per valid upstream server.
void write_resolv_dnsmasq();
// True when /sys/class/net/<if>/bridge exists.
bool is_bridge(std::string_view ifname);
// Non-zero while /tmp/.action names a live process; a stale marker goes.
int check_action();

}  // namespace dnsroom
