// Settings scenarios shared by the generator tests and the load tests, and
// a fresh store per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "firewall/firewall.h"
#include "platform/nvram.h"

namespace fwtest {

using settings = std::vector<std::pair<std::string, std::string>>;

// Writes the pairs in list order and clears nothing, so calls stack: a test applies base, then a
// list of changes, and the later value of a key is the one in force. A key the second list leaves
// out keeps what it had, which is why tests that loop over cases call fresh_nvram_dirs() and
// set_all(base) again for each case; without that, one case's settings would leak into the next.
inline void set_all(const settings &s) {
  // An empty value is passed on, not skipped. The separate_segments scenario needs this: it sets
  // eth3_ipaddr to "" and expects eth3 to be accepted without a SNAT rule.
  for (const auto &[k, v] : s) nvram_set(k, v);
}

// A gateway with a DHCP uplink on eth1 and the LAN on br0.
inline const settings base = {
    {"wk_mode", "gateway"},       {"lan_ifname", "br0"},        {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"}, {"wan_proto", "dhcp"},    {"wan_ifname", "eth1"},
    {"wan_ipaddr", "10.0.0.2"},   {"wan_netmask", "255.255.255.0"}, {"filter", "on"},
    {"log_enable", "0"},          {"log_level", "0"},           {"block_loopback", "0"},
    {"dnsmasq_enable", "1"},      {"dns_redirect", "1"},        {"sshd_port", "22"},
    {"http_wanport", "8080"},     {"http_lanport", "80"},       {"sfe", "1"},
    {"ipv6_enable", "0"},         {"block_wan", "1"},           {"block_ident", "1"},
    {"dr_wan_rx", "0"},           {"dr_lan_rx", "0"},
};

// One configuration together with what the ruleset must and must not show for it. The initialisers
// below fill the members by position, and present and absent have the same type, so swapping those
// two would still compile while turning each expectation round. The two lists also match
// differently: "-A INPUT -j DROP" in present has to be a whole line, while "SNAT" in absent rules
// out the text anywhere in any table.
struct scenario {
  // Points at a string literal, so it stays valid however often the scenario is copied. PrintTo
  // below shows it as the scenario's whole description, so keep names distinct.
  const char *name;
  settings extra;
  // Lines iptables-save must show (exactly, one per line).
  std::vector<std::string> present;
  // Texts no line of iptables-save may contain.
  std::vector<std::string> absent;
};

inline std::vector<scenario> scenarios() {
  // Entries that are switched off are not merely skipped: the forward "off1:off:udp:7000:7001"
  // must give a DROP in FORWARD and no DNAT, so it is checked from both sides. Entries with a bad
  // address, such as 192.168.1.xx, must vanish while their neighbours in the same setting still
  // work. Both wan_down and not_gateway set sfe to 0, yet NOTRACK is expected in the first and
  // forbidden in the second, which ties the difference to the mode and the WAN state.
  return {
      {"plain_gateway",
       {},
       {"-A POSTROUTING -s 192.168.1.0/24 -o eth1 -j SNAT --to-source 10.0.0.2",
        "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT", "-A INPUT -i eth1 -p icmp -j DROP",
        "-A INPUT -i br0 -m state --state NEW -j ACCEPT", "-A INPUT -j DROP", "-A FORWARD -j DROP",
        "-A FORWARD -i br0 -m state --state NEW -j ACCEPT",
        "-A PREROUTING -i br0 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.1",
        "-A FORWARD -p tcp -m tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"},
       {"TRIGGER", "logdrop"}},
      {"forwards_ranges_dmz",
       {{"forward_spec", "web:on:tcp:8080>192.168.1.20:80 ssh:off:both:2222>192.168.1.21:22 "
                         "bad:on:tcp:80>192.168.1.xx:80 self:on:tcp:8443>192.168.1.1:443"},
        {"forward_port", "games:on:both:6000:6010>30 off1:off:udp:7000:7001>192.168.1.31"},
        {"forward_ip", "pub:on:10.0.0.9:192.168.1.40"},
        {"upnp_enable", "1"},
        {"forward_port0", "5000-5001>192.168.1.50:5000:tcp:on"},
        {"forward_port1", "5002>192.168.1.51:5002:udp:off"},
        {"dmz_enable", "1"},
        {"dmz_ipaddr", "99"}},
       {"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.168.1.20:80",
        "-A FORWARD -d 192.168.1.20/32 -i eth1 -p tcp -m tcp --dport 80 -j ACCEPT",
        "-A FORWARD -d 192.168.1.21/32 -i eth1 -p udp -m udp --dport 22 -j DROP",
        "-A INPUT -d 192.168.1.1/32 -i eth1 -p tcp -m tcp --dport 443 -j ACCEPT",
        "-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 6000:6010 -j DNAT --to-destination 192.168.1.30",
        "-A PREROUTING -d 10.0.0.2/32 -p udp -m udp --dport 6000:6010 -j DNAT --to-destination 192.168.1.30",
        "-A FORWARD -d 192.168.1.31/32 -i eth1 -p udp -m udp --dport 7000:7001 -j DROP",
        "-A PREROUTING -d 10.0.0.9/32 -i eth1 -j DNAT --to-destination 192.168.1.40",
        "-A POSTROUTING -s 192.168.1.40/32 -o eth1 -j SNAT --to-source 10.0.0.9",
        "-A upnp -d 10.0.0.2/32 -i eth1 -p tcp -m tcp --dport 5000 -j DNAT --to-destination 192.168.1.50:5000",
        "-A upnp -d 192.168.1.50/32 -i eth1 -p tcp -m tcp --dport 5000 -j ACCEPT",
        "-A upnp -d 192.168.1.51/32 -i eth1 -p udp -m udp --dport 5002 -j DROP",
        "-A PREROUTING -d 10.0.0.2/32 -j DNAT --to-destination 192.168.1.99",
        "-A FORWARD -d 192.168.1.99/32 -o br0 -j ACCEPT"},
       {"192.168.1.xx", "5002 -j DNAT", "7000:7001 -j DNAT"}},
      {"remote_management_limited",
       {{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "10.0.0.5 7"},
        {"remote_mgt_ssh", "1"}, {"sshd_enable", "1"}, {"sshd_wanport", "2022"}, {"limit_ssh", "1"}},
       // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one long line, wrapped
       {"-A PREROUTING -s 10.0.0.5/32 -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination "
        "192.168.1.1:80",
        "-A PREROUTING -s 10.0.0.6/31 -d 10.0.0.2/32 -p tcp -m tcp --dport 8080 -j DNAT --to-destination "
        "192.168.1.1:80",
        "-A PREROUTING -s 10.0.0.6/31 -d 10.0.0.2/32 -p tcp -m tcp --dport 2022 -j DNAT --to-destination "
        "192.168.1.1:22",
        "-A INPUT -d 192.168.1.1/32 -i eth1 -p tcp -m tcp --dport 80 -m conntrack --ctstate DNAT -j ACCEPT",
        "-A INPUT -d 192.168.1.1/32 -i eth1 -p tcp -m tcp --dport 22 -m conntrack --ctstate DNAT -j logbrute",
        "-A logbrute -j DROP"},
       {"-A PREROUTING -d 10.0.0.2/32 -p tcp -m tcp --dport 8080"}},
      {"log_level_1",
       {{"log_enable", "1"}, {"log_level", "1"}, {"log_dropped", "1"}, {"log_rejected", "1"}},
       {"-A INPUT -j logdrop", "-A INPUT -i br0 -m state --state NEW -j ACCEPT", "-A logaccept -j ACCEPT",
        "-A logdrop -j DROP", "-A logreject -p tcp -j REJECT --reject-with tcp-reset",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one long line, wrapped
        "-A logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-sequence --log-tcp-options "
        "--log-ip-options"},
       {"-j logaccept"}},
      {"log_level_2",
       {{"log_enable", "1"}, {"log_level", "2"}, {"log_accepted", "1"}},
       {"-A INPUT -i br0 -m state --state NEW -j logaccept", "-A INPUT -j logdrop",
        "-A logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-sequence "
        "--log-tcp-options --log-ip-options"},
       {"-A logdrop -m state --state NEW -j LOG"}},
      {"log_enabled_level_0",
       {{"log_enable", "1"}, {"log_level", "0"}},
       {"-A INPUT -j DROP"},
       {"logdrop", "logaccept"}},
      {"separate_segments",
       {{"eth2_bridged", "0"}, {"eth2_ipaddr", "192.168.2.1"}, {"eth2_netmask", "255.255.255.0"},
        {"eth2_isolation", "1"}, {"eth3_bridged", "0"}, {"eth3_ipaddr", ""}},
       {"-A POSTROUTING -s 192.168.2.0/24 -o eth1 -j SNAT --to-source 10.0.0.2",
        "-A INPUT -i eth2 -p udp -m udp --dport 67 -j ACCEPT", "-A INPUT -i eth2 -j DROP",
        "-A FORWARD -d 192.168.1.0/24 -i eth2 -j DROP", "-A FORWARD -i br0 -o eth2 -j DROP",
        "-A FORWARD -i eth2 -j lan2wan", "-A INPUT -i eth3 -j ACCEPT"},
       {"-s 0.0.0.0/0 -o eth1 -j SNAT", "eth3 -j SNAT"}},
      {"wan_down",
       {{"wan_ipaddr", "0.0.0.0"}, {"eth2_bridged", "0"}, {"eth2_isolation", "1"}, {"sfe", "0"}},
       {"-A PREROUTING -i br0 -p udp -m udp --dport 53 -j DNAT --to-destination 192.168.1.1",
        "-A INPUT -i eth2 -j DROP", "-A FORWARD -i eth2 -o br0 -j DROP", "-A FORWARD -i br0 -o eth2 -j DROP",
        "-A PREROUTING -j NOTRACK", "-A INPUT -i eth1 -p udp -m udp --sport 67 --dport 68 -j ACCEPT",
        "-A INPUT -i eth1 -j DROP", "-A FORWARD -i eth1 -j DROP"},
       {"SNAT", "-A INPUT -j DROP", "lan2wan -j", "-A FORWARD -j DROP", "-i br0 -j DROP"}},
      // The tunnel that brings the WAN up needs the server's GRE.
      {"wan_down_pptp",
       {{"wan_proto", "pptp"}, {"wan_ipaddr", "0.0.0.0"}, {"pptp_get_ip", ""}},
       {"-A INPUT -i eth1 -m state --state RELATED,ESTABLISHED -j ACCEPT", "-A INPUT -i eth1 -p gre -j ACCEPT",
        "-A INPUT -i eth1 -j DROP"},
       {"SNAT", "-A INPUT -j DROP"}},
      // Up, its GRE still comes in on the plain port below ppp0.
      {"pptp_up",
       {{"wan_proto", "pptp"}, {"wan_iface", "ppp0"}, {"pptp_get_ip", "10.66.0.10"}},
       {"-A INPUT -i ppp0 -p gre -j ACCEPT", "-A INPUT -i eth1 -p gre -j ACCEPT"},
       {"-A INPUT -i eth1 -j DROP"}},
      {"not_gateway",
       {{"wk_mode", "router"}, {"sfe", "0"}, {"forward_spec", "web:on:tcp:8080>192.168.1.20:80"},
        {"dmz_enable", "1"}, {"dmz_ipaddr", "99"}},
       {"-A INPUT -i eth1 -p tcp -m tcp --dport 80 -j DROP", "-A FORWARD -i br0 -m state --state NEW -j ACCEPT",
        "-A FORWARD -j DROP"},
       // No forwards, DMZ or NAT; and no NOTRACK, which would blind the state rules.
       {"192.168.1.20", "192.168.1.99", "SNAT", "NOTRACK", "-A INPUT -j DROP"}},
      {"wan_mark_masked",
       {{"filter_tos", "1"}},
       {"-A PREROUTING -i eth1 -j MARK --set-xmark 0x100000/0x100000",
        "-A POSTROUTING -o eth1 -j MARK --set-xmark 0x100000/0x100000",
        "-A POSTROUTING -m mark --mark 0x100000/0x100000 -j TOS --set-tos 0x00/0xff"},
       {"--set-xmark 0x100000/0xffffffff"}},
      // Both need extensions a stock kernel lacks: found missing, left out,
      // and the rest of each table loads.
      {"web_filter_and_trigger_on_a_stock_kernel",
       {{"block_java", "1"}, {"block_cookie", "1"}, {"port_trigger", "t:on:tcp:6660:6669:113:113"}},
       {"-A FORWARD -j lan2wan", "-A FORWARD -i br0 -m state --state NEW -j ACCEPT", "-A FORWARD -j DROP"},
       {"webstr", "TRIGGER", "trigger_out -p"}},
      // Groups without a timed window, so that the result does not depend on
      // the clock: one blocks a host, a range and a MAC address on br0,
      // one blocks web names for a host, always.
      {"access_restrictions",
       {{"filter_rule1", "$STAT:1$NAME:kids$IF:br0$"}, {"filter_ip_grp1", "10 20-23"},
        {"filter_mac_grp1", "02:00:00:00:00:07"}, {"filter_dport_grp1", "both:6000:6010 disable:1:2"},
        {"filter_rule2", "$STAT:2$NAME:web$IF:Any$"}, {"filter_tod2", "0:0 23:59 0-6"},
        {"filter_ip_grp2", "30"}, {"filter_web_host2", "ads.example<&nbsp;>https://track.example<&nbsp;>"}},
       {"-A FORWARD -j lan2wan", "-A lan2wan -j grp_1", "-A lan2wan -j grp_2",
        "-A grp_1 -s 192.168.1.10/32 -i br0 -j DROP", "-A grp_1 -d 192.168.1.20/30 -i br0 -j DROP",
        "-A grp_1 -i br0 -m mac --mac-source 02:00:00:00:00:07 -j DROP",
        "-A grp_1 -i br0 -p udp -m udp --dport 6000:6010 -j DROP",
        "-A grp_2 -s 192.168.1.30/32 -j advgrp_2",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one long line, wrapped
        "-A advgrp_2 -p tcp -m string --string \"track.example\" --algo bm --from 1 --to 600 -j REJECT "
        "--reject-with tcp-reset"},
       {"webstr", "--dport 1:2"}},
      {"filter_off",
       {{"filter", "off"}},
       {"-A INPUT -i eth1 -p tcp -m tcp --dport 8080 -j DROP", "-A INPUT -i eth1 -p tcp -m tcp --dport 22 -j DROP",
        "-A INPUT -i eth1 -p tcp -m tcp --dport 23 -j DROP",
        "-A POSTROUTING -s 192.168.1.0/24 -d 192.168.1.0/24 -o br0 -j MASQUERADE"},
       {"-A INPUT -j DROP", "-A FORWARD -j DROP"}},
  };
}

// Everything the hostile values below reach, switched on with good values.
inline const settings featured = {
    {"upnp_enable", "1"},       {"forward_port0", "5000>192.168.1.50:5000:tcp:on"},
    {"remote_management", "1"}, {"remote_mgt_ssh", "1"},       {"sshd_enable", "1"},
    {"sshd_wanport", "2022"},   {"dmz_enable", "1"},           {"dmz_ipaddr", "50"},
    {"openvpn_enable", "1"},    {"openvpn_proto", "udp"},      {"openvpn_port", "1194"},
    {"eth2_bridged", "0"},      {"eth2_ipaddr", "192.168.2.1"}, {"eth2_netmask", "255.255.255.0"},
    {"forward_spec", "web:on:tcp:8080>192.168.1.20:80"},
    {"forward_port", "g:on:both:6000:6010>30"},
    {"forward_ip", "pub:on:10.0.0.9:192.168.1.40"},
    {"port_trigger", "t:on:tcp:6660:6669:113:113"},
    {"remote_ip_any", "0"},     {"remote_ip", "10.0.0.5 7"},
    {"filter_port", "tcp:135:139"},
    {"no_route_if", "eth3"},    {"no_firewall_if", "eth3"},
    {"static_route", "172.16.0.0:255.255.0.0:192.168.1.2:1:br0:1"},
    {"filter_rule1", "$STAT:1$IF:br0$"}, {"filter_ip_grp1", "10 20-23"},
    {"filter_mac_grp1", "02:00:00:00:00:07"}, {"filter_dport_grp1", "tcp:6000:6010"},
    {"filter_rule2", "$STAT:2$IF:Any$"},   {"filter_tod2", "0:0 23:59 0-6"}, {"filter_ip_grp2", "30"},
    {"filter_p2p_grp2", "1"},              {"filter_web_host2", "ads.example<&nbsp;>"},
    {"filter_web_url2", "ads.example/x<&nbsp;>"},
};

// A single bad setting, written over base and featured after both are applied. The load test
// starts from a fresh store for each row, so rows do not affect one another, and a failure belongs
// to one value.
struct hostile {
  // May repeat across rows, as forward_port0 does, because each row gets its own start of the
  // firewall.
  const char *key;
  // Escapes are real characters here: "8080\n-A INPUT -j ACCEPT" holds a line break, so if it were
  // copied unchecked into the ruleset, its second half would be read as a rule of its own. Being a
  // C string, a value ends at its first null byte.
  const char *value;
};

// The rows try several kinds of damage: line breaks that would add a rule, quotes that would
// unbalance a line, extra words after a number, names where an address belongs, reversed ranges
// such as 6010:6000, and numbers out of bounds such as port 99999 or prefix /33. One refused line
// makes iptables-restore give up the load, so the load test looks for a failed load as well as for
// a stray "-A INPUT -j ACCEPT". A new row needs its feature switched on in base or featured, or
// its value may never reach a rule.
inline const hostile hostiles[] = {
    {"http_wanport", "8080\n-A INPUT -j ACCEPT"},
    {"http_wanport", "8181 -j ACCEPT"},
    {"sshd_port", "22\"; reboot"},
    {"sshd_wanport", "2022\n-A INPUT -j ACCEPT"},
    {"dmz_ipaddr", "50 -j ACCEPT"},
    {"dmz_ipaddr", "host.example"},
    {"forward_port0", "5000>192.168.1.50:5000:tcp:on\n-A INPUT -j ACCEPT"},
    {"forward_port0", "5000>192.168.1.50:5000\":tcp:on"},
    {"forward_port0", "5000>192.168.1.50:0:tcp:on"},
    {"forward_port0", "5000>192.168.1.999:5000:tcp:on"},
    {"forward_spec", "web:on:tcp:8080>192.168.1.20:80\n-A"},
    {"forward_spec", "web:on:tcp:8080>router.lan:80"},
    {"forward_spec", "web:on:tcp:8080>192.168.1.20:80:10.0.0.0/33"},
    {"forward_port", "g:on:both:6010:6000>30"},
    {"forward_port", "g:on:both:6000:6010>30\""},
    {"forward_port", "g:on:icmp:6000:6010>30"},
    {"forward_ip", "pub:on:10.0.0.9:192.168.1.40\""},
    {"port_trigger", "t:on:tcp:6660:6669:113:113\n-A INPUT -j ACCEPT"},
    {"port_trigger", "t:on:tcp:6669:6660:113:113"},
    {"port_trigger", "t:on:tcp:6660:6669:114:113"},
    // A LAN client asking to open the router itself.
    {"forward_port0", "5000>192.168.1.1:80:tcp:on"},
    {"remote_ip", "10.0.0.5 \"7"},
    {"remote_ip", "10.0.0.9 5"},
    {"eth2_ipaddr", "192.168.2.1\n-A INPUT -j ACCEPT"},
    {"eth2_netmask", "255.0.255.0"},
    {"openvpn_port", "1194'"},
    {"no_route_if", "eth3\"x"},
    {"no_firewall_if", "-jx"},
    {"filter_port", "tcp:135:139\n-A"},
    {"static_route", "172.16.0.0:255.255.0.0\n-A:192.168.1.2:1:br0:1"},
    {"lan_ipaddr", "192.168.1.1 -j ACCEPT"},
    {"filter_ip_grp1", "10 11\n-A FORWARD -j ACCEPT"},
    {"filter_ip_grp1", "10 20-23\""},
    {"filter_mac_grp1", "02:00:00:00:00:07\"x"},
    {"filter_dport_grp1", "tcp:6000:6010\n-A"},
    {"filter_dport_grp1", "tcp:6000:99999"},
    {"filter_rule1", "$STAT:1$IF:br0\n-A INPUT -j ACCEPT$"},
    {"filter_rule2", "$STAT:9$IF:Any$"},
    {"filter_port_grp2", "http<&nbsp;>x\"y"},
    {"filter_web_host2", "ads.example<&nbsp;>a\"b<&nbsp;>"},
    {"filter_web_url2", "ads.example/x<&nbsp;>a\nb<&nbsp;>"},
    {"filter_tod2", "0:0 23:59 0-6\n-A INPUT -j ACCEPT"},
    {"filter_tod2", "0:0 23:59 0-6\" x"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// scenario. Without it, a parameterised test's output would show the struct as raw bytes.
inline void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

// The number of rule lines ("-A"/"-I") of a ruleset text, per table.
inline std::vector<std::pair<std::string, int>> rule_counts(const std::string &text) {
  // A vector rather than a map, so tables stay in the order of the text and the last element is
  // the table being read. For "*nat", "-A a", "*filter", "-A b", "-I c" the result is nat 1,
  // filter 2. A table that appears twice gets two entries; they are not added up.
  std::vector<std::pair<std::string, int>> out;
  // Offset of the first character not yet read.
  size_t start = 0;
  // An empty text gives an empty result. After a final newline start equals the size, so no blank
  // last line is made up.
  while (start < text.size()) {
    // Searching from start finds the end of the current line; on a blank line end equals start and
    // the line comes out empty.
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text. This must come before end + 1
    // below: npos + 1 wraps to 0, and the loop would begin again from the top for ever.
    if (end == std::string::npos) end = text.size();
    // The newline is left out, so a table name taken from this line does not carry it.
    std::string line = text.substr(start, end - start);
    // Steps over the newline; stopping on it would find the same position again and never move on.
    // After an unterminated last line start is one past the size, which ends the loop.
    start = end + 1;
    // A header opens a new count, with the star cut off: "*nat" becomes "nat". Chain declarations,
    // COMMIT and comments match neither branch. A rule ahead of any header is dropped, since
    // back() on an empty vector is undefined.
    if (line.starts_with("*")) out.emplace_back(line.substr(1), 0);
    else if ((line.starts_with("-A ") || line.starts_with("-I ")) && !out.empty()) out.back().second++;
  }
  // A table without rules is still listed, with 0, so a caller can tell an empty table from an
  // absent one.
  return out;
}

}  // namespace fwtest
