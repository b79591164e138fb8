// The hotspot gateway's files as text: the daemon's configuration in both
// modes, the local users, the provider's fixed values, the registration,
// and the firewall rules its tunnel hooks add and remove. Each value from
// the store, the provider file or the daemon's environment is checked; a
// refused one leaves out its line (logged once, naming the key).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

// chilli's file syntax: "option value", one a line. A value is one word
// of printable ASCII without blank, quote, backslash or '#'.
bool valid_chilli_word(std::string_view v);

// The provider's fixed values, from its data file (one "key value" a
// line; see data/hotspot/README.md).
struct hotspot_provider {
  std::string radius1, radius2, portal, register_url, domain, ssid_prefix, payment;
  std::vector<std::string> allowed, domains;
};
hotspot_provider parse_provider(std::string_view text);

// What both modes share: the hooks' paths, and whether the persistent
// connection hooks under /jffs are named.
struct chilli_setup {
  std::string served;  // the served interface, checked ("" when refused)
  bool persistent = false;
};
// /tmp/chilli/chilli.conf (plain mode).
std::string chilli_conf(const chilli_setup &s);
// /tmp/chilli/hotss.conf (provider mode).
std::string hotss_conf(const chilli_setup &s, const hotspot_provider &p);
// /tmp/chilli/fonusers.local: "name:key" for each name=key word of fon_userlist.
std::string fon_users(std::string_view list);
// The DNS lines of either mode.
std::string chilli_dns_lines(bool provider);

// The provider's registration key: 12 decimal digits from the MD5 digest
// of the MAC address text, two from each pair of adjacent digest bytes.
std::string registration_key(std::string_view mac);
// The registration request's URL, each value percent-encoded.
std::string registration_url(const std::string &base, std::string_view radio_mac, std::string_view op,
                             std::string_view loc, std::string_view key);
// Letters and digits only: the ids also make the SSID.
bool valid_hotss_id(std::string_view v);

// The firewall state of one tunnel: what the start decided (served
// interface, targets, source NAT) and what the daemon said (DEV, NET, MASK).
struct chilli_hook {
  std::string served, accept, drop, wan_face, wan_addr;  // wan_*: "" means MASQUERADE
  std::string dev, net, mask;
};
// As "key value" lines, and back; parsing checks every value again and
// leaves out (and logs) what fails.
std::string hook_text(const chilli_hook &h);
chilli_hook parse_hook(std::string_view text);
// The iptables argument vectors that insert (op "-I") or delete ("-D")
// the tunnel's rules, in the order they are inserted. Nothing without a
// device; the rules that need the network only with one.
std::vector<argv_t> hook_rules(const chilli_hook &h, const char *op);

// The system MAC address, or the second port's on a board with swapped
// ports (et1macaddr, else one more than the system MAC).
std::string get_router_mac();
