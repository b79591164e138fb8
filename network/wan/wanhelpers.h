// Helpers of the uplink code alone: name lookup, host and domain names,
// VLAN and link tests and the uptime. All read the store when called.
#pragma once

#include <string>
#include <string_view>

// Dotted IPv4 text of a host name or address; "0.0.0.0" when it cannot be
// resolved or is not a valid name.
std::string getIPFromName(std::string_view name);

// Host name: `wan_hostname`, else `router_name`; domain: `wan_domain`, else
// `wan_get_domain`. Each is applied only when set and valid.
void set_host_domain_name();

// The VLAN priority marks of the DHCP client (v4 and v6) on a VLAN uplink.
void vlan_priority(const std::string &ifname);

// True for an 802.1Q VLAN interface.
bool isvlan(std::string_view ifname);

// n = 0: the uplink is connected (/tmp/ppp/link for the PPP types, else
// `wanup` "1"); n = 1: the second PPPoE link is up (/tmp/ppp/link_1).
bool check_wan_link(int n);

// System uptime in whole seconds.
unsigned long uptime_seconds();

// wan_ifname, or the wireless station when one carries the WAN; "" when
// neither is a valid interface name.
std::string wan_port();

// Held while wan_done or stop_wan runs (RAII). held() is false only when
// the wait for another holder ran out (60 s, logged): the caller then does
// nothing rather than race it.
struct wan_lock {
  wan_lock();
  ~wan_lock();
  wan_lock(const wan_lock &) = delete;
  wan_lock &operator=(const wan_lock &) = delete;
  bool held() const { return taken; }

 private:
  bool taken = false;
};
