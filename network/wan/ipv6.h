// The IPv6 services' file texts and small helpers, apart from the handlers
// so that tests and the state script's handler share them. All read the
// store when called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// ipv6_pf_len as a prefix length: unset, 0 or refused mean 64.
int ipv6_prefix_len();
// The address with every bit after the first len cleared, as text; nullopt
// when addr is no IPv6 address.
std::optional<std::string> ipv6_prefix_of(std::string_view addr, int len);
// The 12-byte DUID file (length 10 in native order, type 3, hardware type
// 1, the MAC); "" when mac does not parse.
std::string duid_bytes(std::string_view mac);
// The interface's IPv6 address: the first global one, or with any_scope
// the first of any scope when it has no global one; "" when none.
std::string getifaddr6(std::string_view ifname, bool any_scope);
// 1 when it changed the store: a value that differs is stored, nullopt
// unsets a key that exists.
int set_if_changed(std::string_view key, const std::optional<std::string> &value);

// /tmp/radvd.conf as generated (radvd_custom not 1); nullopt without a
// valid lan_ifname.
std::optional<std::string> radvd_conf_text();
// The generated client file for the WAN face.
std::string dhcp6c_conf_text(std::string_view face);
// The generated server file (dhcp6s_custom not 1) for the LAN interface.
std::string dhcp6s_conf_text(std::string_view lan_ifname);
