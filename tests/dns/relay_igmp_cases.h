// Settings -> expected relay and IGMP proxy files, shared by the text tests
// and the test that has Debian's igmpproxy parse each file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "network/dns/dns.h"

namespace dnscases {

using kv = std::vector<std::pair<std::string, std::string>>;

// Lists relay and multicast proxy settings with the exact files they must produce. Both tables
// work alike: a base gives a common starting point, a row's set changes it, and expected holds the
// resulting text, pieced together from local strings for the lines that rows share. Relay rows
// leave out this fixed header, so a test has to put it before expected. Tabs, double spaces and
// line order are part of the comparison.
const std::string kRelayHeader =
    "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
    "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
    "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";

inline kv relay_base() {
  return {{"lan_ifname", "br0"}, {"dhcpfwd_enable", "1"}, {"wan_proto", "dhcp"},
          {"wan_ifname", "eth1"}, {"dhcpfwd_ip", "10.0.0.1"}};
}

struct relay_case {
  const char *name;
  kv set;
  // Empty means there is no station interface. It is an input beside the settings, not one of
  // them.
  std::string sta;       // the wireless station interface
  std::string expected;  // after the fixed header
};

inline std::vector<relay_case> relay_cases() {
  // In the first two flags, true then false marks the side where clients are; the server's side
  // has them the other way round.
  const std::string lan_client = "if\tbr0\ttrue\tfalse\ttrue\n";
  const std::string lan_name = "name\tbr0\tws-c\n";
  const std::string server = "server\tip\t10.0.0.1\n";
  // The rows fix which interface faces the server. dhcpfwd_ifname beats the WAN type, and a PPP
  // type gives ppp0 even when a station interface is present. That interface in turn beats
  // wan_ifname. A 3g WAN uses wwan0 with qmi and ppp0 without. Among pools only those in state fwd
  // are relayed, in the order of the list.
  return {
      {"RelayTheLan", {}, "",
       lan_client + "if\teth1\tfalse\ttrue\ttrue\n" + lan_name + server},
      {"OnlyARelayedPool",
       {{"dhcpfwd_enable", "0"}, {"mdhcpd", "br1>fwd>100>20>60 br2>On>100>20>60"},
        {"mdhcpd_count", "2"}},
       "",
       "if\tbr1\ttrue\tfalse\ttrue\nif\teth1\tfalse\ttrue\ttrue\nname\tbr1\tws-c\n" + server},
      {"LanAndPoolsInPoolOrder",
       {{"mdhcpd", "br2>fwd>1>2 br1>fwd>1>2"}, {"mdhcpd_count", "2"}}, "",
       lan_client + "if\tbr2\ttrue\tfalse\ttrue\nif\tbr1\ttrue\tfalse\ttrue\n"
                    "if\teth1\tfalse\ttrue\ttrue\n" + lan_name +
           "name\tbr2\tws-c\nname\tbr1\tws-c\n" + server},
      {"StationInterfaceIsTheServerSide", {}, "wlan0",
       lan_client + "if\twlan0\tfalse\ttrue\ttrue\n" + lan_name + server},
      {"PppTypes", {{"wan_proto", "pppoe"}}, "wlan0",
       lan_client + "if\tppp0\tfalse\ttrue\ttrue\n" + lan_name + server},
      {"ModemWithQmi", {{"wan_proto", "3g"}, {"3gdata", "qmi"}}, "",
       lan_client + "if\twwan0\tfalse\ttrue\ttrue\n" + lan_name + server},
      {"ModemWithoutQmi", {{"wan_proto", "3g"}}, "",
       lan_client + "if\tppp0\tfalse\ttrue\ttrue\n" + lan_name + server},
      {"ExplicitServerInterface", {{"dhcpfwd_ifname", "vlan7"}, {"wan_proto", "pppoe"}}, "",
       lan_client + "if\tvlan7\tfalse\ttrue\ttrue\n" + lan_name + server},
      // A count far past the entries looks at the entries there are, and
      // ends at once (each look splits the list again).
      {"CountPastTheEntries",
       {{"dhcpfwd_enable", "0"}, {"mdhcpd", "br1>fwd>100>20>60"}, {"mdhcpd_count", "2000000000"}},
       "",
       "if\tbr1\ttrue\tfalse\ttrue\nif\teth1\tfalse\ttrue\ttrue\nname\tbr1\tws-c\n" + server},
      // A bad pool interface drops only its own lines.
      {"BadValuesDropTheirLines",
       {{"mdhcpd", "br1>fwd>1>2 bad/if>fwd>1>2"}, {"mdhcpd_count", "2"}},
       "",
       lan_client + "if\tbr1\ttrue\tfalse\ttrue\nif\teth1\tfalse\ttrue\ttrue\n" + lan_name + "name\tbr1\tws-c\n" +
           server},
  };
}

struct igmp_case {
  const char *name;
  kv set;
  igmp_facts facts;
  std::string expected;
  // The number of downstream lines in expected. Zero is a valid result: the file is still written
  // out in full, with the upstream and the disabled interfaces.
  int downstreams;
};

// The third list matters for multicast: br1 is in it and becomes downstream with br1_multicast
// alone. wlan0.1 is not, and its row also sets wlan0.1_bridged to 0. eth0, with only the multicast
// flag, stays disabled.
inline igmp_facts igmp_base(const std::string &wan_face = "eth1") {
  return {{"lo", "eth0", "eth1", "br0", "br1", "wlan0.1"}, wan_face, {"br0", "br1"}};
}

inline std::vector<igmp_case> igmp_cases() {
  const std::string wan_up = "quickleave\nphyint eth1 upstream  ratelimit 0  threshold 1\n";
  const std::string lan_down = "phyint br0 downstream  ratelimit 0  threshold 1\n";
  // Blocking multicast on the LAN disables the alias br0:0 along with br0; a downstream LAN has no
  // line for the alias.
  const std::string lan_off = "phyint br0 disabled\nphyint br0:0 disabled\n";
  // eth1 is absent because it is the upstream here. When the WAN is ppp0, eth1 needs a disabled
  // line too, so those rows write the list out. lo comes last although the facts name it first.
  const std::string others_off =
      "phyint eth0 disabled\nphyint br1 disabled\nphyint wlan0.1 disabled\nphyint lo disabled\n";
  // tvnicfrom counts only for certain WAN setups: pppoe_dual, or pppoe with dtag_vlan8 and
  // wan_vdsl. The WAN interface is then disabled. Setting dtag_bng returns the upstream to the
  // WAN, and so does a tvnicfrom value with a line break in it, which leaves eth0 disabled.
  return {
      {"WanToLan", {}, igmp_base(), wan_up + lan_down + others_off, 1},
      {"MulticastBlockedAndNoOtherDownstream", {{"block_multicast", "1"}}, igmp_base(),
       wan_up + lan_off + others_off, 0},
      {"SeparateSegmentsMarkedForMulticast",
       {{"block_multicast", "1"}, {"br1_multicast", "1"}, {"wlan0.1_bridged", "0"},
        {"wlan0.1_multicast", "1"}, {"eth0_multicast", "1"}},
       igmp_base(),
       wan_up + lan_off +
           "phyint eth0 disabled\n"
           "phyint br1 downstream  ratelimit 0  threshold 1\n"
           "phyint wlan0.1 downstream  ratelimit 0  threshold 1\n"
           "phyint lo disabled\n",
       2},
      {"IptvInterfaceIsTheUpstream",
       {{"wan_proto", "pppoe_dual"}, {"tvnicfrom", "eth0"}}, igmp_base("ppp0"),
       "quickleave\nphyint eth0 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n"
       "phyint ppp0 disabled\n" + lan_down +
           "phyint eth1 disabled\nphyint br1 disabled\nphyint wlan0.1 disabled\nphyint lo disabled\n",
       1},
      {"VdslVlan8UsesTheIptvInterface",
       {{"wan_proto", "pppoe"}, {"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"tvnicfrom", "eth0"}},
       igmp_base("ppp0"),
       "quickleave\nphyint eth0 upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n"
       "phyint ppp0 disabled\n" + lan_down +
           "phyint eth1 disabled\nphyint br1 disabled\nphyint wlan0.1 disabled\nphyint lo disabled\n",
       1},
      {"VdslBngTakesMulticastFromTheWan",
       {{"wan_proto", "pppoe"}, {"dtag_vlan8", "1"}, {"wan_vdsl", "1"}, {"dtag_bng", "1"},
        {"tvnicfrom", "eth0"}},
       igmp_base("ppp0"),
       "quickleave\nphyint ppp0 upstream  ratelimit 0  threshold 1\n" + lan_down +
           "phyint eth1 disabled\nphyint br1 disabled\nphyint wlan0.1 disabled\nphyint lo disabled\n",
       1},
      {"BadIptvInterfaceFallsBackToTheWan",
       {{"wan_proto", "pppoe_dual"}, {"tvnicfrom", "eth0\nphyint x"}}, igmp_base("ppp0"),
       "quickleave\nphyint ppp0 upstream  ratelimit 0  threshold 1\n" + lan_down +
           "phyint eth0 disabled\nphyint eth1 disabled\nphyint br1 disabled\n"
           "phyint wlan0.1 disabled\nphyint lo disabled\n",
       1},
  };
}

}  // namespace dnscases
