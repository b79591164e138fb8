// What the OpenVPN client and server share, and the pure pieces of both
// that tests reach without running a handler: the configuration and hook
// script texts and the policy-routing line parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The daemon at prog with /tmp/<dir>/openvpn.conf, detached; its start
// status is logged under "openvpn".
int start_openvpn_daemon(const char *prog, const char *dir);
// Routing table 10 and every rule that points to it, gone.
void flush_vpn_table();

// One word of openvpn.conf: printable, no blank, no quote, backslash, '#'
// or ';' (openvpn's comment and quoting characters), so it can neither end
// its line nor become a second option.
bool valid_ovpn_word(std::string_view v);
// A remote host: an IPv4 or IPv6 address or a domain name.
bool valid_ovpn_host(std::string_view v);
// udp, udp4, udp6, tcp, tcp4, tcp6 and the -client / -server forms.
bool valid_ovpn_proto(std::string_view v);
bool ovpn_proto_is_udp(std::string_view proto);

// A policy-routing line of openvpncl_route. nullopt: nothing to add (a
// comment or an empty line). Otherwise either the words of the rule (as
// given to "ip rule add WORDS table 10"; a line starting with an address
// reads as "from ADDRESS ...") or, when refused, an empty word list and
// the reason.
struct policy_line {
  std::string text;  // the rule text, for the log
  std::vector<std::string> words;
  std::string refused;  // why it was refused; empty when words holds the rule
  // What the firewall's per-source rules need from it (empty when the
  // line has no such part): the source address, the input interface, and
  // an "sport N" / "dport N" pair as iptables words.
  std::string source, iif;
  std::vector<std::string> port_match;
};
std::optional<policy_line> parse_policy_line(std::string_view line);
std::vector<policy_line> parse_policy_lines(std::string_view text);

// Shell text shared by the hook scripts: ipv4_ok, a function that is true
// only for a dotted quad, for the values the daemon and the VPN peer put
// in the environment; and wanface_ok, which sets $wanface to
// get_wanface's answer when it is an interface name.
std::string hook_shell_helpers();

// The generated files, from the settings.
std::string openvpn_client_conf();
std::string openvpn_client_route_up();
std::string openvpn_client_route_down();
std::string openvpn_server_conf(bool jffs);
std::string openvpn_server_route_up();
std::string openvpn_server_route_down();
std::string openvpn_server_quickauth();
// "user password\n" lines of openvpn-auth from openvpn_userpass; entries
// that fail their checks are left out (and logged).
std::string openvpn_server_auth_file();
// The network of lan_ipaddr/lan_netmask; nullopt when either is malformed.
std::optional<std::string> lan_network();
