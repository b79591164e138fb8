// Handlers of the DNS and DHCP server, the DHCP relay, UPnP and the
// IGMP proxy.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// DNS and DHCP server configuration.
int start_dns_clear_resolv();
int stop_dns_clear_resolv();
int restart_dns_main(int argc, char **argv);
int start_dnsmasq();
int stop_dnsmasq();
int restart_dnsmasq();

// DHCP relay, UPnP, IGMP proxy and IPTV address.
int dhcpc_tv_main(int argc, char **argv);
int start_dhcpfwd();
int stop_dhcpfwd();
int start_igmprt();
int stop_igmprt();
int start_upnp();
int stop_upnp();

// ---- The DNS and DHCP server's configuration --------------------------------

// True when dnsmasq serves the LAN itself: no relay, or encrypted DNS.
bool dnsmasq_on_lan();
// False while a wireless client bridge exists; else lan_proto "dhcp" and
// no relay of the LAN.
bool dhcp_server_active();
// Field of entry index of mdhcpd (blank-separated entries, fields split
// as getentrybyidx does), or "" when there is no such entry or field.
std::string mdhcpd_field(int field, int index);

// What the dnsmasq configuration needs from the running system, gathered
// by the handler so that the text itself is built from settings alone.
struct dnsmasq_facts {
  std::vector<std::string> interfaces;  // the kernel's interfaces
  std::string wan_face;
  std::vector<std::pair<std::string, std::string>> ipv6;  // interface, its IPv6 address
  bool client_bridge = false;  // a wireless client-bridge interface exists
  bool jffs_leases = false;    // the lease file lives on /jffs
  std::vector<std::string> dns_servers;  // handed out with dns_dnsmasq 0
  // The built-in block lists (host names, already read from their files).
  std::vector<std::string> ms_telemetry;
  std::vector<std::string> ubnt_telemetry;
  std::vector<std::string> doh_canary;
};

struct dnsmasq_conf {
  std::string text;
  // Static leases written: name and address, for the host table.
  std::vector<std::pair<std::string, std::string>> hosts;
};

// The whole dnsmasq.conf for the current settings. Values failing their
// check leave out their own line or entry and are logged once.
dnsmasq_conf make_dnsmasq_conf(const dnsmasq_facts &facts);

// Host names from a block-list file: one name per line, '#' starts a
// comment, blank lines are skipped; names that are not valid domain names
// are left out (logged under key).
std::vector<std::string> parse_block_list(std::string_view text, std::string_view key);

// ---- DHCP relay, UPnP, IGMP proxy and the IPTV address ---------------------

// The relay's dhcp-fwd.conf for the current settings; sta is the wireless
// station interface ("" when none). "" when the relay has no usable server
// address or server-side interface.
std::string make_dhcpfwd_conf(const std::string &sta);
// Number of mdhcpd pools relayed ("fwd").
int relayed_pools();

struct igmp_facts {
  std::vector<std::string> interfaces;  // the kernel's interfaces
  std::string wan_face;
  std::vector<std::string> bridges;     // those that are bridges
};
struct igmp_conf {
  std::string text;
  int downstreams = 0;
};
igmp_conf make_igmpproxy_conf(const igmp_facts &facts);
