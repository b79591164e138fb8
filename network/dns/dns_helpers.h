// Small facts about the router that the DNS, DHCP and discovery handlers
// read from the system. Kept in this room under their own names, so they
// never clash with the helper library's versions of the same operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dnsroom {

// The wireless interface in client-bridge ("wet") or station mode, or "".
std::string wet_ifname();
std::string sta_ifname();
// The interface that carries WAN traffic: ppp0 for the PPP types, wwan0 for
// a QMI modem, the station interface, else wan_ifname.
std::string wan_face();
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

// Dotted IPv4 text to a host-order number and back.
std::optional<uint32_t> ipv4_parse(std::string_view text);
std::string ipv4_text(uint32_t addr);

// Host table /tmp/hosts: rebuilt with localhost and the router's names, and
// extended entry by entry. Names failing the host-name check are left out.
void hosts_rebuild();
void hosts_append(std::string_view name, std::string_view ip, bool with_domain);

}  // namespace dnsroom
