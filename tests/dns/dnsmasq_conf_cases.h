// Settings -> expected dnsmasq.conf, shared by the text test and the test
// that has the real dnsmasq parse every file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "network/dns/dns.h"

namespace dnscases {

using settings = std::vector<std::pair<std::string, std::string>>;

// Each row pairs settings and system facts with the exact text the generator must give for them. A
// test stores base_settings(), stores the row's set over them, hands facts to make_dnsmasq_conf()
// and compares the result with expected byte for byte, so line order and newlines count. Small
// builders supply the parts that rows share: kHead opens a file, kLanDhcp is the LAN's DHCP block
// and tail() closes it. A row whose lines differ inside one of these parts spells that part out
// instead.
struct conf_case {
  const char *name;
  // Pairs are stored in order after the base, so a key named here replaces the base value and a
  // later pair replaces an earlier one with the same key.
  settings set;  // on top of base_settings(); "" values are unset
  // What the generator is told about the system, passed in as data so that a row can describe
  // interfaces and files the test machine does not have.
  dnsmasq_facts facts;
  std::string expected;
  // Name and address pairs expected next to the text, one for each static lease that was accepted.
  // The empty default lets rows without static leases leave it out.
  std::vector<std::pair<std::string, std::string>> hosts{};
};

// A plain router: LAN br0 192.168.1.1/24 serving DHCP, WAN eth1.
inline settings base_settings() {
  // The expected texts derive from these numbers: start .100 with 50 addresses ends at .149, and
  // 1440 appears as 1440m. A change here shifts kLanDhcp and the rows that write the LAN range
  // out.
  return {
      {"lan_ifname", "br0"},       {"lan_ipaddr", "192.168.1.1"},
      {"lan_netmask", "255.255.255.0"}, {"lan_proto", "dhcp"},
      {"dhcpfwd_enable", "0"},     {"dnsmasq_enable", "1"},
      {"dhcp_start", "192.168.1.100"}, {"dhcp_num", "50"},
      {"dhcp_lease", "1440"},      {"dns_dnsmasq", "1"},
      {"wan_proto", "dhcp"},       {"wan_ifname", "eth1"},
  };
}

// Facts not set here keep the defaults of dnsmasq_facts. Rows that need others change a copy
// through with().
inline dnsmasq_facts base_facts() {
  dnsmasq_facts f;
  // br2 is missing on purpose for the rows: a pool may name it, but the system does not have it.
  f.interfaces = {"lo", "eth0", "eth1", "br0", "br1"};
  // The WAN interface must stay out of the listening list even when it has an address, as
  // OtherInterfacesAndExtraListenSettings checks with eth1_ipaddr.
  f.wan_face = "eth1";
  return f;
}

// Takes the facts by value and returns the changed copy, so one row's change can't reach another.
// The parameter is a plain function pointer, so a lambda passed here must not capture anything.
inline dnsmasq_facts with(dnsmasq_facts f, void (*change)(dnsmasq_facts &)) {
  change(f);
  return f;
}

// The fixed lines that end every file.
inline std::string tail(const std::string &cache = "cache-size=1500\ndns-forward-max=150\n") {
  // The doubled backslash puts the two characters \n between the quotes in the file, not a line
  // break. Only the closing lines are a parameter, because a user's own options can replace them;
  // anything that goes before option 252 needs the text written out.
  return "bogus-priv\nconf-file=/etc/rfc6761.conf\nclear-on-reload\ndhcp-option=252,\"\\n\"\n" +
         cache;
}

// The last address is start + count - 1, here 100 + 50 - 1 = 149, and dhcp-lease-max is the plain
// count of 50. Extra pools and static leases raise that maximum, so rows with them can't reuse
// this block.
const std::string kLanDhcp =
    "dhcp-leasefile=/tmp/dnsmasq.leases\n"
    "dhcp-lease-max=50\n"
    "dhcp-option=br0,3,192.168.1.1\n"
    "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n";

// Fits only rows that listen on br0 alone and by interface name. Extra pools, the relay and PPTP
// change the first line.
const std::string kHead = "interface=br0\nresolv-file=/tmp/resolv.dnsmasq\n";

// An extra pool on br1, 192.168.2.1/24.
inline settings pool_br1(const std::string &state) {
  return {{"mdhcpd", "br1>" + state + ">100>20>60"},
          {"mdhcpd_count", "1"},
          {"br1_ipaddr", "192.168.2.1"},
          {"br1_netmask", "255.255.255.0"}};
}

// Appends without removing duplicates. It relies on settings being stored in order, so that b
// wins: a row can take pool_br1() and still put its own mdhcpd in place.
inline settings join(settings a, const settings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both suites use the row names as test names, so a name must be unique and made of letters,
// digits or underscores, as GoogleTest requires.
inline std::vector<conf_case> conf_cases() {
  std::vector<conf_case> c;
  // The reference row: base settings alone, no changes. If it fails along with many others, look
  // at the shared parts first.
  c.push_back({"PlainLan", {}, base_facts(), kHead + kLanDhcp + tail()});

  // 250 + 10 - 1 = 259, which is 3 past 256, so the range ends at 10.0.1.3. The /16 mask holds
  // that address, so it must be carried over and not cut off at .254.
  c.push_back({"RangeCarriesIntoTheNextOctetInsideA16",
               {{"lan_ipaddr", "10.0.0.1"}, {"lan_netmask", "255.255.0.0"},
                {"dhcp_start", "10.0.0.250"}, {"dhcp_num", "10"}},
               base_facts(),
               kHead +
                   "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=10\n"
                   "dhcp-option=br0,3,10.0.0.1\n"
                   "dhcp-range=br0,10.0.0.250,10.0.1.3,255.255.0.0,1440m\n" +
                   tail()});

  // Fixture: 10.0.0.250 + 10 leaves a /24; dnsmasq would refuse the file.
  c.push_back({"RangePastItsSubnetIsClamped",
               {{"lan_ipaddr", "10.0.0.1"}, {"dhcp_start", "10.0.0.250"}, {"dhcp_num", "10"}},
               base_facts(),
               kHead +
                   "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=10\n"
                   "dhcp-option=br0,3,10.0.0.1\n"
                   "dhcp-range=br0,10.0.0.250,10.0.0.254,255.255.255.0,1440m\n" +
                   tail()});

  // The lease maximum is the sum of both pools, 50 + 20 = 70. The router options for both
  // interfaces come before the first range line.
  c.push_back({"ExtraPool", pool_br1("On"), base_facts(),
               "interface=br0,br1\nresolv-file=/tmp/resolv.dnsmasq\n"
               "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=70\n"
               "dhcp-option=br0,3,192.168.1.1\ndhcp-option=br1,3,192.168.2.1\n"
               "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
               "dhcp-range=br1,192.168.2.100,192.168.2.119,255.255.255.0,60m\n" +
                   tail()});

  // 250 + 20 - 1 = 269 lies outside the /24, so the range stops at .254, yet the maximum still
  // counts the full 20. The entry also has no lease field, which gives 3660m.
  c.push_back({"ExtraPoolPastItsSubnetIsClamped",
               join(pool_br1("On"), {{"mdhcpd", "br1>On>250>20"}}), base_facts(),
               "interface=br0,br1\nresolv-file=/tmp/resolv.dnsmasq\n"
               "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=70\n"
               "dhcp-option=br0,3,192.168.1.1\ndhcp-option=br1,3,192.168.2.1\n"
               "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
               "dhcp-range=br1,192.168.2.250,192.168.2.254,255.255.255.0,3660m\n" +
                   tail()});

  // With a /24 mask, .255 leaves no usable address to clamp to, so the range line goes. The
  // interface, its router option and its 20 leases in the maximum remain.
  c.push_back({"PoolStartingAtTheBroadcastAddressIsLeftOut",
               join(pool_br1("On"), {{"mdhcpd", "br1>On>255>20>60"}}), base_facts(),
               "interface=br0,br1\nresolv-file=/tmp/resolv.dnsmasq\n"
               "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=70\n"
               "dhcp-option=br0,3,192.168.1.1\ndhcp-option=br1,3,192.168.2.1\n"
               "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n" +
                   tail()});

  // Relay on and nothing else to listen on: dnsmasq takes the empty list.
  c.push_back({"RelayWithNothingToListenOn", {{"dhcpfwd_enable", "1"}}, base_facts(),
               "interface=\nresolv-file=/tmp/resolv.dnsmasq\n" + tail()});

  // The first pool is off and br2 has no address setting, so neither adds a range, a router option
  // or leases: the maximum stays 50. br1 is still listened on, because it has an address of its
  // own.
  c.push_back({"PoolOffAndPoolWithoutAddressAreLeftOut",
               {{"mdhcpd", "br1>Off>100>20>60 br2>On>100>20>60"}, {"mdhcpd_count", "2"},
                {"br1_ipaddr", "192.168.2.1"}, {"br1_netmask", "255.255.255.0"}},
               base_facts(),
               "interface=br0,br1\nresolv-file=/tmp/resolv.dnsmasq\n" + kLanDhcp + tail()});

  // Fixture: the relay is on, so the LAN is not listened on, and the pool
  // is entry 0. Joined as a list, neither "interface=,br1br1" nor
  // "listen-address=127.0.0.1,192.168.2.1192.168.2.1" can come out.
  const std::string relayed_pool_dhcp =
      "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=20\n"
      "dhcp-option=br1,3,192.168.2.1\n"
      "dhcp-range=br1,192.168.2.100,192.168.2.119,255.255.255.0,60m\n";
  // The relay takes br0 out of the interface list and out of the DHCP block, so only the pool's 20
  // leases count.
  c.push_back({"SeparatorsWithRelayAndPool",
               join(pool_br1("On"), {{"dhcpfwd_enable", "1"}}), base_facts(),
               "interface=br1\nresolv-file=/tmp/resolv.dnsmasq\n" + relayed_pool_dhcp + tail()});
  c.push_back({"SeparatorsWithRelayPoolAndPptp",
               join(pool_br1("On"), {{"dhcpfwd_enable", "1"}, {"pptpd_enable", "1"}}),
               base_facts(),
               "listen-address=127.0.0.1,192.168.2.1\nresolv-file=/tmp/resolv.dnsmasq\n" +
                   relayed_pool_dhcp + tail()});

  c.push_back({"PptpListensOnAddresses",
               {{"pptpd_enable", "1"}, {"ipv6_enable", "1"}, {"dnsmasq_addlisten", "10.9.9.1,bad,"}},
               with(base_facts(), [](dnsmasq_facts &f) { f.ipv6 = {{"br0", "2001:db8::1"}}; }),
               "listen-address=127.0.0.1,192.168.1.1,2001:db8::1,10.9.9.1\n"
               "resolv-file=/tmp/resolv.dnsmasq\n" +
                   kLanDhcp + tail()});

  // eth0 joins because it has an address; eth1 has one too but is the WAN. The wildcard tun* is
  // accepted as a name, while bad/if is dropped without harming its neighbours.
  c.push_back({"OtherInterfacesAndExtraListenSettings",
               {{"eth0_ipaddr", "172.16.0.1"}, {"eth1_ipaddr", "203.0.113.5"},
                {"dnsmasq_addif", "tun*,bad/if"}, {"dnsmasq_addifvpn", "tun2"}},
               base_facts(),
               "interface=br0,eth0,tun*,tun2\nresolv-file=/tmp/resolv.dnsmasq\n" + kLanDhcp +
                   tail()});

  // The hotspot interface goes ahead of br0. wlan0 is not among the interfaces in the facts, so
  // the setting alone is enough to list it.
  c.push_back({"HotspotInterface",
               {{"chilli_enable", "1"}, {"chilli_interface", "wlan0"}}, base_facts(),
               "interface=wlan0,br0\nresolv-file=/tmp/resolv.dnsmasq\n" + kLanDhcp + tail()});

  // A lease time of 0 becomes infinite, rastate 1 selects slaac, and the router lifetime is the
  // third ra-param field. bad/if gets no range of its own.
  c.push_back({"StrictOrderAndIpv6",
               {{"dnsmasq_strict", "1"}, {"ipv6_enable", "1"}, {"dnsipv6_enable", "1"},
                {"dnsipv6_interfaces", "br0 bad/if"}, {"dnsipv6_range_start", "1000"},
                {"dnsipv6_range_end", "2000"}, {"dnsipv6_leasetime", "0"},
                {"dnsipv6_rastate", "1"}, {"dnsipv6_ralifetime", "1800"}},
               base_facts(),
               kHead +
                   "strict-order\n"
                   "dhcp-range=::1000,::2000,constructor:br0,ra-names,slaac,infinite\n"
                   "ra-param=br0,10,1800\nenable-ra\nquiet-dhcp6\nquiet-ra\n" +
                   kLanDhcp + tail()});

  // The counterpart of the row above: 60 becomes 60m and rastate 0 selects ra-stateless. With no
  // lifetime set, ra-param keeps its trailing comma and an empty field. The range ends are
  // hexadecimal and are copied as text.
  c.push_back({"Ipv6StatelessWithLeaseMinutes",
               {{"ipv6_enable", "1"}, {"dnsipv6_enable", "1"}, {"dnsipv6_interfaces", "br0"},
                {"dnsipv6_range_start", "100"}, {"dnsipv6_range_end", "1ff"},
                {"dnsipv6_leasetime", "60"}, {"dnsipv6_rastate", "0"}},
               base_facts(),
               kHead +
                   "dhcp-range=::100,::1ff,constructor:br0,ra-names,ra-stateless,60m\n"
                   "ra-param=br0,10,\nenable-ra\nquiet-dhcp6\nquiet-ra\n" +
                   kLanDhcp + tail()});

  // With dhcp_domain unset, the LAN's own domain is used.
  c.push_back({"LanDomain", {{"lan_domain", "home.lan"}}, base_facts(),
               kHead + "domain=home.lan\n" + kLanDhcp + tail()});
  // Both domains are set here, so the row shows that dhcp_domain=wan makes the one from the WAN
  // win.
  c.push_back({"DomainFromTheWan",
               {{"dhcp_domain", "wan"}, {"lan_domain", "home.lan"}, {"wan_get_domain", "isp.example"}},
               base_facts(), kHead + "domain=isp.example\n" + kLanDhcp + tail()});
  // Fixture: a domain from the WAN's DHCP server with a line of its own.
  c.push_back({"NewlineInTheDomainDropsOnlyTheDomain",
               {{"dhcp_domain", "wan"}, {"wan_get_domain", "isp.example\ndhcp-script=/tmp/evil"}},
               base_facts(), kHead + kLanDhcp + tail()});

  // port=0 turns off dnsmasq's DNS, so clients must be told of other servers. These are split by
  // family, with IPv6 addresses in brackets, and "x\n" is dropped as no address. No IPv6 interface
  // is named, so router advertisements are enabled without a range or ra-param line.
  c.push_back({"NoDnsHandsOutTheUpstreamServers",
               {{"dns_dnsmasq", "0"}, {"ipv6_enable", "1"}, {"dnsipv6_enable", "1"},
                {"dnsipv6_leasetime", "0"}},
               with(base_facts(),
                    [](dnsmasq_facts &f) { f.dns_servers = {"192.0.2.53", "2001:db8::53", "x\n"}; }),
               kHead + "enable-ra\nquiet-dhcp6\nquiet-ra\n" +
                   "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=50\n"
                   "dhcp-option=br0,3,192.168.1.1\nport=0\n"
                   "dhcp-option=option6:dns-server,[2001:db8::53]\n"
                   "dhcp-option=option:dns-server,192.0.2.53\n"
                   "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n" +
                   tail()});

  // Relaying the LAN with no pool: no DHCP block, and port=0 still holds.
  c.push_back({"RelayWithoutDnsStillServesNoDns",
               {{"dhcpfwd_enable", "1"}, {"dns_crypt", "1"}, {"dns_dnsmasq", "0"}}, base_facts(),
               kHead + "port=0\n" + tail()});

  // lan_proto is still dhcp here, so it is the client_bridge fact that removes the DHCP block. br0
  // is still listened on for DNS.
  c.push_back({"ClientBridgeServesNoLanPool", {}, 
               with(base_facts(), [](dnsmasq_facts &f) { f.client_bridge = true; }),
               kHead + tail()});

  // The four proxy, rapid-commit, rebind and MAC lines fall between clear-on-reload and option
  // 252, in the middle of what tail() returns, so the ending is written out. The lease file's
  // place follows the jffs_leases fact, not a setting.
  c.push_back({"LeasesOnJffsWinsAuthoritativeAndOptions",
               {{"wan_wins", "192.168.1.5"}, {"auth_dnsmasq", "1"}, {"dnssec_proxy", "1"},
                {"dnsmasq_rc", "1"}, {"dnsmasq_no_dns_rebind", "1"}, {"dnsmasq_add_mac", "1"}},
               with(base_facts(), [](dnsmasq_facts &f) { f.jffs_leases = true; }),
               kHead +
                   "dhcp-leasefile=/jffs/dnsmasq.leases\ndhcp-lease-max=50\n"
                   "dhcp-option=br0,3,192.168.1.1\ndhcp-option=44,192.168.1.5\n"
                   "dhcp-authoritative\n"
                   "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
                   "bogus-priv\nconf-file=/etc/rfc6761.conf\nclear-on-reload\n"
                   "proxy-dnssec\ndhcp-rapid-commit\nstop-dns-rebind\nadd-mac\n"
                   "dhcp-option=252,\"\\n\"\ncache-size=1500\ndns-forward-max=150\n"});

  // The script and leasefile-ro take the place of the lease file line. The WINS value holds a line
  // break, so it is dropped whole: there is no option 44, and port=99 can't become a line of its
  // own.
  c.push_back({"LeasesThroughTheScriptAndBadWins",
               {{"dhcpd_usenvram", "1"}, {"wan_wins", "192.168.1.5\nport=99"}}, base_facts(),
               kHead +
                   "leasefile-ro\ndhcp-script=/etc/lease_update.sh\ndhcp-lease-max=50\n"
                   "dhcp-option=br0,3,192.168.1.1\n"
                   "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n" +
                   tail()});

  // static_leasenum is 3, so the fourth entry appears neither in the text nor in hosts, and the
  // maximum is 50 + 3 = 53. A lease of 60 gives 60m; an empty field and a missing one both give
  // infinite.
  c.push_back({"StaticLeases",
               {{"static_leasenum", "3"},
                {"static_leases",
                 "aa:bb:cc:dd:ee:01=laptop=192.168.1.20=60 aa:bb:cc:dd:ee:02=printer=192.168.1.21= "
                 "aa:bb:cc:dd:ee:03=nas=192.168.1.22 aa:bb:cc:dd:ee:04=beyond=192.168.1.23=5"}},
               base_facts(),
               kHead +
                   "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=53\n"
                   "dhcp-option=br0,3,192.168.1.1\n"
                   "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
                   "dhcp-host=aa:bb:cc:dd:ee:01,laptop,192.168.1.20,60m\n"
                   "dhcp-host=aa:bb:cc:dd:ee:02,printer,192.168.1.21,infinite\n"
                   "dhcp-host=aa:bb:cc:dd:ee:03,nas,192.168.1.22,infinite\n" +
                   tail(),
               {{"laptop", "192.168.1.20"}, {"printer", "192.168.1.21"}, {"nas", "192.168.1.22"}}});

  // Fixture: each bad entry would make dnsmasq refuse the whole file.
  c.push_back({"InvalidStaticLeasesDropOnlyThemselves",
               {{"static_leasenum", "6"},
                {"static_leases",
                 "aa:bb:cc:dd:ee:zz=bad=192.168.1.30 aa:bb:cc:dd:ee:01=-x=192.168.1.31 "
                 "aa:bb:cc:dd:ee:02=x;y=192.168.1.32 aa:bb:cc:dd:ee:03=ok=192.168.1.999 "
                 "aa:bb:cc:dd:ee:04=good=192.168.1.34=1h aa:bb:cc:dd:ee:05=fine=192.168.1.35"}},
               base_facts(),
               kHead +
                   "dhcp-leasefile=/tmp/dnsmasq.leases\ndhcp-lease-max=56\n"
                   "dhcp-option=br0,3,192.168.1.1\n"
                   "dhcp-range=br0,192.168.1.100,192.168.1.149,255.255.255.0,1440m\n"
                   "dhcp-host=aa:bb:cc:dd:ee:05,fine,192.168.1.35,infinite\n" +
                   tail(),
               {{"fine", "192.168.1.35"}}});

  // The user's cache-size=500 suppresses the generated cache-size line, and the forward limit of
  // 300 replaces 150. The user's text comes last and gets no line break added, so the expected
  // file ends without one.
  c.push_back({"OwnOptionsSuppressTheirLinesAndEndTheFile",
               {{"dnsmasq_options", "cache-size=500\nlog-queries"}, {"dnsmasq_forward_max", "300"}},
               base_facts(),
               kHead + kLanDhcp + tail("dns-forward-max=300\ncache-size=500\nlog-queries")});

  // Telemetry names get one server= line apiece, while the canary names share a single address=
  // line.
  c.push_back({"BlockLists",
               {{"dnsmasq_ms_telemetry", "1"}, {"dnsmasq_ubnt_telemetry", "0"}, {"dns_redirectdot", "1"}},
               with(base_facts(),
                    [](dnsmasq_facts &f) {
                      f.ms_telemetry = {"vortex.data.microsoft.com", "watson.telemetry.microsoft.com"};
                      // Filled although its setting is 0, so that the row proves the setting keeps
                      // these names out, not an empty list.
                      f.ubnt_telemetry = {"trace.svc.ui.com"};
                      f.doh_canary = {"use-application-dns.net", "mask.icloud.com"};
                    }),
               kHead + kLanDhcp + tail() +
                   "server=/vortex.data.microsoft.com/\nserver=/watson.telemetry.microsoft.com/\n"
                   "address=/use-application-dns.net/mask.icloud.com/\n"});
  return c;
}

}  // namespace dnscases
