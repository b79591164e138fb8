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
// True when /sys/class/net/<if>/bridge exists.
bool is_bridge(std::string_view ifname);

}  // namespace dnsroom
