// start_qos and stop_qos in the sandbox with the real tc and iptables: the
// traffic-control set-up and the mangle chains read back for a table of
// settings, real traffic counted in its class, a shaped bulk transfer, the
// stop, repeated runs and hostile values.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "platform/qos.h"
#include "platform/shell.h"
#include "firewall/firewall.h"
#include "qos/qos.h"
#include "support/sandbox.h"

namespace {

using settings = std::vector<std::pair<std::string, std::string>>;

// Pairs are written in order, so a later pair or a later call wins over an earlier value of the
// same key. Keys that are not listed keep what they had; nothing is unset here.
void set_all(const settings &s) {
  for (const auto &[k, v] : s) nvram_set(k, v);
}

// ASSERT_EQ leaves only this function: the failure is recorded, but the caller goes on with its
// next line. A fatal failure during SetUp still keeps gtest from running the test body.
void must(const std::vector<std::string> &argv) {
  sandbox::run_result r = sandbox::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// Only standard output comes back; the exit status and the error text are dropped. Asking about a
// device that does not exist therefore gives text without matches, not a failed test.
std::string out(const std::vector<std::string> &argv) { return sandbox::run(argv).out; }
std::string mangle() { return out({"iptables", "-t", "mangle", "-S"}); }
std::string mangle6() { return out({"ip6tables", "-t", "mangle", "-S"}); }
std::string qdiscs() { return out({"tc", "-s", "qdisc", "show"}); }
std::string classes(const std::string &dev) { return out({"tc", "-s", "class", "show", "dev", dev}); }
std::string filters(const std::string &dev) { return out({"tc", "-s", "filter", "show", "dev", dev}); }
// ffff: is the handle of the ingress qdisc. Its filters hang there and not under the root qdisc,
// so they have to be asked for by that parent.
std::string ingress_filters(const std::string &dev) {
  return out({"tc", "filter", "show", "dev", dev, "parent", "ffff:"});
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// Matches do not overlap, since the search steps on by the length of what. For that reason what
// must not be empty: the position would never move and the loop would not end.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
  return n;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Packets counted in one class ("Sent N bytes P pkt").
long class_packets(const std::string &dev, const std::string &classid) {
  // For "Sent 4200 bytes 20 pkt" the text " bytes " is 7 characters long, so atol starts at "20"
  // and stops at the next space. -1 means that tc printed no such class, which keeps it apart from
  // a class with 0 packets.
  std::string text = out({"tc", "-s", "class", "show", "dev", dev, "classid", classid});
  size_t at = text.find(" bytes ");
  if (at == std::string::npos) return -1;
  return std::atol(text.c_str() + at + 7);
}

// Packets counted in a class once the shaper has sent what is queued
// (bounded wait): at least n more than before.
bool counted(const std::string &dev, const std::string &classid, long before, long n) {
  return sandbox::wait_until([&] { return class_packets(dev, classid) - before >= n; }, 5000);
}

// A gateway: the LAN bridge br0 with a client namespace "lan" behind port
// eth0, the WAN on eth1 towards an upstream namespace "up".
settings base = {
    {"lan_ifname", "br0"},     {"lan_ipaddr", "192.168.1.1"}, {"wan_proto", "dhcp"},       {"wan_ifname", "eth1"},
    {"wan_ipaddr", "10.0.0.2"}, {"wshaper_enable", "1"},      {"wshaper_dev", "WAN"},      {"wshaper_uplink", "4000"},
    {"wshaper_downlink", "8000"}, {"qos_type", "0"},          {"svqos_aqd", "sfq"},        {"ipv6_enable", "0"},
    {"block_loopback", "1"},   {"filter", "on"},
};

// SetUp creates the bridge, the two namespaces and the veth pairs and nothing takes them down
// again, so each test must begin in a sandbox that does not have them yet; a second "ip link add
// br0" would fail.
class Qos : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first: the lines below change interfaces, addresses and a sysctl of
    // whatever network namespace the process is in. A failed assertion returns from SetUp before
    // any of that happens.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    must({"ip", "link", "set", "br0", "up"});
    must({"ip", "netns", "add", "lan"});
    must({"ip", "netns", "add", "up"});
    // The far end is created directly inside the namespace "lan", so the namespaces must exist
    // before the links. The same holds for upp in "up" further down.
    must({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "lanp", "netns", "lan"});
    must({"ip", "link", "set", "eth0", "master", "br0", "up"});
    must({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "upp", "netns", "up"});
    must({"ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"});
    must({"ip", "link", "set", "eth1", "up"});
    // This pair stays down, without an address and outside the bridge. It is there so that
    // settings can name a third existing device, as the client-bridge row and the svqos_devs
    // entries do.
    must({"ip", "link", "add", "eth2", "type", "veth", "peer", "name", "peth2"});
    for (const char *cmd : {"ip addr add 192.168.1.50/24 dev lanp", "ip link set lanp up", "ip link set lo up",
                            "ip route add default via 192.168.1.1"})
      must({"sh", "-c", std::string("ip netns exec lan ") + cmd});
    for (const char *cmd : {"ip addr add 10.0.0.1/24 dev upp", "ip link set upp up", "ip link set lo up",
                            "ip route add 192.168.1.0/24 via 10.0.0.2"})
      must({"sh", "-c", std::string("ip netns exec up ") + cmd});
    writeprocsys("net/ipv4/ip_forward", "1");
    set_all(base);
  }
};

// Sends count UDP datagrams from a namespace (or the router, ns "") to
// addr:port.
void send_udp(const std::string &ns, const std::string &addr, int port, int count) {
  // Each loop pass sends one datagram with 200 bytes of payload, small enough not to be
  // fragmented, so count datagrams are also count packets in the class statistics.
  std::string py = "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\nfor i in range(" +
                   std::to_string(count) + "): s.sendto(b'x'*200, ('" + addr + "', " + std::to_string(port) + "))\n";
  std::vector<std::string> argv{"python3", "-c", py};
  if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  must(argv);
}

// ---- The settings table ------------------------------------------------------

struct row {
  const char *name;
  // Written after base, so these values win. A value of "" stores an empty string, which is not
  // the same as an unset key.
  settings extra;
  std::vector<std::string> ifs_wet;  // interfaces in client-bridge mode
  // Each expectation: where to look and a text that must (or must not) be
  // there. Where: "qdisc", "class:<dev>", "filter:<dev>", "ingress:<dev>",
  // "mangle", "mangle6".
  std::vector<std::pair<std::string, std::string>> present, absent;
  const char *qos_done;  // expected value; nullptr: unset
};

// A class chosen by its mark: the u32 filter where the kernel matches marks,
// else the CLASSIFY rule for that mark, and then no filter of that class
// (it would match every packet).
void expect_mark_class(const std::string &where, const std::string &cls_text) {
  // where is "mark:<dev>" for IPv4 or "mark6:<dev>" for IPv6, and cls_text is the class number as
  // tc prints it: "mark6:eth1" with "100" asks about class 1:100 on eth1 for IPv6 packets.
  bool v6 = where.starts_with("mark6:");
  std::string dev = where.substr(where.find(':') + 1);
  int cls = std::atoi(cls_text.c_str());
  std::string f = filters(dev);
  if (qos_u32_marks()) {
    std::string want = strprintf("protocol %s pref", v6 ? "ipv6" : "ip");
    EXPECT_TRUE(has(f, "flowid 1:" + cls_text)) << f;
    EXPECT_TRUE(has(f, want)) << f;
    // This is the exact one of the three checks. "flowid 1:10" is also found inside "flowid
    // 1:100", but the mark is printed with four hex digits: class 10 gives 0x000a and class 100
    // gives 0x0064.
    EXPECT_TRUE(has(f, strprintf("mark 0x%04x 0xffff", cls))) << f;
    return;
  }
  std::string rules = v6 ? mangle6() : mangle();
  // The mark is the class number taken as decimal and printed in hex, while the class keeps its
  // decimal digits. Class 40 gives "--mark 0x28/0xffff" and "0001:0040", class 100 gives 0x64 and
  // "0001:0100".
  std::string rule = strprintf("-A FILTER_OUT -m mark --mark 0x%x/0xffff -j CLASSIFY --set-class 0001:%04d", cls, cls);
  EXPECT_TRUE(has(rules, rule)) << rule << "\n" << rules;
  if (cls != 100) {
    EXPECT_FALSE(has(f, "flowid 1:" + cls_text)) << f;
  }
}

// The substr offsets are the lengths of the prefixes, 6 for "class:" and 8 for "ingress:". The
// "mark:" and "mark6:" places are not known here; the table test hands them to expect_mark_class.
// A new kind of place must be added, because "?" fails a present entry but satisfies an absent
// one.
std::string look(const std::string &where) {
  if (where == "qdisc") return qdiscs();
  if (where == "mangle") return mangle();
  if (where == "mangle6") return mangle6();
  if (where.starts_with("class:")) return classes(where.substr(6));
  if (where.starts_with("filter:")) return filters(where.substr(7));
  if (where.starts_with("ingress:")) return ingress_filters(where.substr(8));
  if (where.starts_with("link:")) return out({"ip", "link", "show", where.substr(5)});
  return "?";
}

// Marks in the expected rules are class numbers in hex: 0xa is 10, 0x1e is 30, 0x28 is 40. Clients
// get blocks of ten from 210 on, MAC entries first, then IP, then devices, so client_classes has
// 210 and 220, 230, 240 and 250. Within a block leaf 1 takes services of class 10, leaf 2 those of
// class 20 and leaf 3 the rest: 0xdd is 221, 0xfc is 252, 0xf3 is 243.
const std::vector<row> &rows() {
  // Rates tell the two directions apart. The uplink 4000 shows as 4Mbit on eth1 and the downlink
  // 8000 as 8Mbit on imq0; likewise the IP client's "300 600" becomes 300Kbit on eth1 and 600Kbit
  // on imq0 for the same class 1:230.
  static const std::vector<row> r = {
      {"shaping_off",
       {{"wshaper_enable", "0"}},
       {},
       {},
       {{"qdisc", "htb"}, {"mangle", "FILTER_IN"}, {"qdisc", "ingress"}},
       nullptr},
      {"wan_htb",
       {{"svqos_svcs", "dns udp 53 10 | web both 80 30 |"}},
       {},
       {{"qdisc", "qdisc htb 1: dev eth1 root"},
        {"qdisc", "qdisc htb 1: dev imq0 root"},
        {"qdisc", "qdisc ingress ffff: dev eth1"},
        {"class:eth1", "class htb 1:1 root rate 4Mbit"},
        {"class:eth1", "class htb 1:100 parent 1:1 prio 0"},
        {"class:eth1", "class htb 1:40 parent 1:1 prio 4"},
        {"class:imq0", "class htb 1:1 root rate 8Mbit"},
        {"mark:eth1", "40"},
        {"mark:eth1", "100"},
        {"mark:imq0", "40"},
        {"filter:eth1", "match 00100000/00ff0000 at 32"},
        {"ingress:eth1", "Egress Redirect to device imq0"},
        {"mangle", "-A PREROUTING -j FILTER_IN"},
        {"mangle", "-A POSTROUTING -j FILTER_OUT"},
        {"mangle", "-A SVQOS_SVCS -p udp -m udp --dport 53 -j MARK --set-xmark 0xa/0xffff"},
        {"mangle", "-A SVQOS_SVCS -p tcp -m tcp --sport 80 -j MARK --set-xmark 0x1e/0xffff"},
        {"mangle", "-A FILTER_IN -m mark --mark 0x0/0xffff -j SVQOS_SVCS"}},
       {{"qdisc", "imq1"}, {"mangle", "IMQ"}, {"mangle6", "FILTER_IN"}},
       "1"},
      {"client_bridge_stops_wan_shaping", {}, {"eth2"}, {}, {{"qdisc", "htb"}, {"mangle", "FILTER_IN"}}, nullptr},
      {"wan_disabled_stops_wan_shaping",
       {{"wan_proto", "disabled"}},
       {},
       {},
       {{"qdisc", "htb"}, {"mangle", "FILTER_IN"}},
       nullptr},
      {"empty_rate", {{"wshaper_uplink", ""}}, {}, {}, {{"qdisc", "htb"}, {"mangle", "FILTER_IN"}}, nullptr},
      {"shaping_side_unset_means_wan",
       {{"wshaper_dev", ""}},
       {},
       {{"qdisc", "qdisc htb 1: dev eth1 root"}, {"ingress:eth1", "to device imq0"}},
       {{"qdisc", "imq1"}},
       "1"},
      {"lan_side",
       {{"wshaper_dev", "LAN"}},
       {},
       {{"qdisc", "qdisc htb 1: dev imq1 root"},
        {"qdisc", "qdisc htb 1: dev imq0 root"},
        {"ingress:eth1", "to device imq0"},
        {"ingress:br0", "to device imq1"},
        {"mark:imq1", "10"}},
       {{"filter:eth1", "flowid"}},
       "1"},
      {"wan_is_br0",
       {{"wshaper_dev", "LAN"}, {"wan_proto", "disabled"}},
       {},
       {{"qdisc", "qdisc htb 1: dev imq1 root"}, {"ingress:br0", "to device imq1"}},
       {{"qdisc", "qdisc htb 1: dev br0"}, {"filter:br0", "flowid"}, {"ingress:eth1", "imq"}},
       "1"},
      {"bridge_port_device_is_hooked_by_physdev_and_comes_back_up",
       {{"svqos_devs", "eth0 100 100 0 10 none |"}, {"eth0_bridged", "1"}, {"wshaper_dev", "LAN"}},
       {},
       {{"mangle", "-A FILTER_IN -m physdev --physdev-in eth0 -j FILTER_eth0_IN"},
        {"mangle", "-A FILTER_OUT -m physdev --physdev-out eth0 --physdev-is-bridged -j FILTER_eth0_OUT"},
        {"mangle", "-A FILTER_eth0_IN -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xd5/0xffff"},
        {"ingress:eth0", "to device imq0"},
        {"link:eth0", ",UP"}},
       {{"mangle", "-i eth0 -j FILTER_eth0_IN"}},
       "1"},
      {"application_matchers_this_kernel_lacks_are_left_out",
       {{"svqos_svcs", "http l7 0 10 | bittorrent p2p 0 40 | windows-telemetry tcp 443 40 | mystery p2p 0 40 |"}},
       {},
       {{"mangle", "-A SVQOS_SVCS -p tcp -m tcp --dport 443 -j MARK --set-xmark 0x28/0xffff"}},
       {{"mangle", "layer7"}, {"mangle", "ipp2p"}},
       "1"},
      {"ipv6_copies",
       {{"ipv6_enable", "1"}, {"svqos_pkts", "ICMP | SYN |"}, {"svqos_svcs", "dns udp 53 10 |"}},
       {},
       {{"mark6:eth1", "100"},
        {"mangle", "-A FILTER_OUT -p icmp -j CLASSIFY --set-class 0001:0100"},
        {"mangle6", "-A FILTER_OUT -p ipv6-icmp -j CLASSIFY --set-class 0001:0100"},
        {"mangle6", "-A FILTER_OUT -p tcp -m tcp --tcp-flags SYN SYN -m length --length 0:64"},
        {"mangle6", "-A SVQOS_SVCS -p udp -m udp --dport 53 -j MARK --set-xmark 0xa/0xffff"}},
       {{"mangle6", "-p icmp "}},
       "1"},
      {"nat_loopback_marking_negates_in_three_words",
       {{"block_loopback", "0"}},
       {},
       {{"mangle", "-A PREROUTING -d 10.0.0.2/32 ! -i eth1 -j MARK --set-xmark 0x10000/0xf0000"},
        {"mangle", "-A PREROUTING -j CONNMARK --save-mark"}},
       {{"mangle", "-i !eth1"}},
       "1"},
      {"client_classes",
       {{"svqos_macs", "00:11:22:33:44:55 100 200 x 0 20 | 00:11:22:33:44:66 100 200 x 0 30 |"},
        {"svqos_ips", "192.168.1.60 300 600 0 10 |"},
        {"svqos_devs", "eth2 100 100 0 10 none | br0 100 100 0 20 http |"},
        {"svqos_svcs", "dns udp 53 10 |"}},
       {},
       {{"class:eth1", "class htb 1:210 parent 1:1 rate 100Kbit"},
        {"class:eth1", "class htb 1:220 parent 1:1"},
        {"class:eth1", "class htb 1:230 parent 1:1 rate 300Kbit"},
        {"class:eth1", "class htb 1:240 parent 1:1"},
        {"class:eth1", "class htb 1:250 parent 1:1"},
        {"class:eth1", "class htb 1:213 parent 1:210"},
        {"class:imq0", "class htb 1:230 parent 1:1 rate 600Kbit"},
        {"mark:eth1", "243"},
        {"mangle", "-A FILTER_IN -m mac --mac-source 00:11:22:33:44:55 -m mark --mark 0x0/0xffff -j MARK "
                   "--set-xmark 0xd5/0xffff"},
        {"mangle", "-A FILTER_IN -p udp -m mac --mac-source 00:11:22:33:44:66 -m udp --dport 53 -m mark --mark "
                   "0x0/0xffff -j MARK --set-xmark 0xdd/0xffff"},
        {"mangle", "-A FILTER_OUT -s 192.168.1.60/32 -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xe9/0xffff"},
        {"mangle", "-A FILTER_IN -d 192.168.1.60/32 -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xe9/0xffff"},
        {"mangle", "-A FILTER_IN -i eth2 -j FILTER_eth2_IN"},
        {"mangle", "-A FILTER_OUT -o eth2 -j FILTER_eth2_OUT"},
        {"mangle", "-A FILTER_eth2_IN -m mark --mark 0x0/0xffff -j MARK --set-xmark 0xf3/0xffff"},
        {"mangle", "-A FILTER_eth2_OUT -p udp -m udp --sport 53 -m mark --mark 0x0/0xffff -j MARK --set-xmark "
                   "0xf1/0xffff"},
        {"mangle", "-A FILTER_br0_IN -p tcp -m tcp --dport 80 -m mark --mark 0x0/0xffff -j MARK --set-xmark "
                   "0xfc/0xffff"},
        {"mangle", "-A FILTER_br0_OUT -j RETURN"}},
       // A device with a named filter gets no client mark rule; IP clients
       // no IPv6 rules.
       {{"mangle", "-A FILTER_br0_IN -m mark --mark 0x0/0xffff -j MARK"}},
       "1"},
  };
  return r;
}

// All rows share one test and so one sandbox; what a row leaves behind has to be cleared by hand
// before the next.
TEST_F(Qos, SettingsTableReadBack) {
  for (const row &r : rows()) {
    SCOPED_TRACE(r.name);
    // The chains are flushed before -X because iptables does not delete a chain that still has
    // rules or is still jumped to. On the first row there is nothing to delete, so errors are
    // hidden and the closing true gives must its status 0. stop_qos is not used, so that a row
    // does not depend on how well it cleans up.
    must({"sh", "-c", "tc qdisc del dev eth1 root 2>/dev/null; tc qdisc del dev eth1 ingress 2>/dev/null; "
                      "tc qdisc del dev br0 ingress 2>/dev/null; ip link del imq0 2>/dev/null; "
                      "ip link del imq1 2>/dev/null; iptables -t mangle -F; iptables -t mangle -X; "
                      "ip6tables -t mangle -F; ip6tables -t mangle -X; rm -f /tmp/.qos_ifb; true"});
    // set_all cannot unset anything, so the store itself is renewed. Otherwise svqos_* lists of an
    // earlier row would still apply, and its qos_done of "1" would break the rows that expect the
    // key to be unset.
    sandbox::fresh_nvram_dirs();
    set_all(base);
    set_all(r.extra);
    // "eth2" becomes eth2_mode=wet. It has to be in the store before start_qos reads the settings.
    for (const std::string &w : r.ifs_wet) nvram_set(w + "_mode", "wet");
    start_qos();
    for (const auto &[where, text] : r.present) {
      // The prefix covers both "mark:" and "mark6:". These entries cannot be looked up as one
      // fixed text, since the kernel decides whether a filter or a CLASSIFY rule picks the class.
      if (where.starts_with("mark")) {
        SCOPED_TRACE(where + " " + text);
        expect_mark_class(where, text);
        continue;
      }
      std::string got = look(where);
      EXPECT_TRUE(has(got, text)) << where << " lacks: " << text << "\n" << got;
    }
    for (const auto &[where, text] : r.absent) {
      std::string got = look(where);
      EXPECT_FALSE(has(got, text)) << where << " has: " << text << "\n" << got;
    }
    // Unset and "0" are different results: a row whose shaping never starts must leave the key
    // unset, while the tests that call stop_qos or stop_firewall expect "0".
    std::optional<std::string> done = nvram_get("qos_done");
    if (r.qos_done)
      EXPECT_EQ(done.value_or("<unset>"), r.qos_done);
    else
      EXPECT_FALSE(done.has_value()) << *done;
    std::string files = sandbox::read_file("/tmp/aqos_macs").value_or("<none>");
    // The string_view makes this a comparison of characters; == between two const char pointers
    // would compare addresses.
    if (std::string_view(r.name) == "client_classes") {
      // One address per line in the order of the setting, with a newline after the last one too.
      // The clients from svqos_devs appear in neither file.
      EXPECT_EQ(files, "00:11:22:33:44:55\n00:11:22:33:44:66\n");
      EXPECT_EQ(sandbox::read_file("/tmp/aqos_ips").value_or(""), "192.168.1.60\n");
    }
  }
}

// The shaping side unset is taken as WAN and said so; the IFB stand-in for
// IMQ is said once per run.
TEST_F(Qos, DefaultsAreLogged) {
  // Here the key is missing altogether; the row shaping_side_unset_means_wan covers the empty
  // string.
  nvram_unset("wshaper_dev");
  start_qos();
  EXPECT_TRUE(sandbox::wait_for_log("wshaper_dev is not set; shaping on the WAN side")) << sandbox::syslog_text();
  EXPECT_TRUE(sandbox::wait_for_log("imq0 and imq1 are IFB devices")) << sandbox::syslog_text();
  // This must be counted before the second start_qos below, which is a run of its own and may log
  // the line again.
  EXPECT_EQ(count(sandbox::syslog_text(), "imq0 and imq1 are IFB devices"), 1u);
  nvram_set("svqos_svcs", "http l7 0 10 | bittorrent p2p 0 40 |");
  start_qos();
  EXPECT_TRUE(sandbox::wait_for_log("extension layer7 is not available")) << sandbox::syslog_text();
  EXPECT_TRUE(sandbox::wait_for_log("extension ipp2p is not available")) << sandbox::syslog_text();
}

// The firewall runs QoS after its load, holding the lock itself; its stop
// takes shaping away first.
TEST_F(Qos, FirewallRunsItAfterTheLoad) {
  set_all({{"svqos_svcs", "dns udp 53 10 |"}, {"wk_mode", "gateway"}, {"lan_netmask", "255.255.255.0"}});
  start_firewall();
  EXPECT_TRUE(has(qdiscs(), "qdisc htb 1: dev eth1 root")) << qdiscs();
  EXPECT_TRUE(has(mangle(), "-A SVQOS_SVCS -p udp -m udp --dport 53 -j MARK --set-xmark 0xa/0xffff")) << mangle();
  EXPECT_EQ(nvram_safe_get("qos_done"), "1");
  // An empty file would still read as a value, so this asks for the lock file to be gone, not
  // merely unlocked.
  EXPECT_FALSE(sandbox::read_file("/tmp/.fw_lock").has_value());
  stop_firewall();
  EXPECT_FALSE(has(qdiscs(), "htb")) << qdiscs();
  EXPECT_EQ(nvram_safe_get("qos_done"), "0");
}

// HFSC (any qos_type but "0"): shaping is said to be on exactly when the
// kernel took the scheduler (this machine's kernel lacks it, the VM lane's
// has it).
TEST_F(Qos, HfscIsDoneOnlyWhereTheKernelHasIt) {
  // The empty string stands for the values other than "0" that are easily overlooked: it must
  // select HFSC just as "1" does.
  for (const char *type : {"1", ""}) {
    SCOPED_TRACE(type);
    nvram_set("qos_type", type);
    start_qos();
    // The kernel is asked what it really has at the root of eth1, so the same test holds with and
    // without the scheduler: qos_done must agree with the answer, and a refusal must be logged.
    bool rooted = has(qdiscs(), "qdisc hfsc 1: dev eth1 root");
    EXPECT_EQ(nvram_safe_get("qos_done"), rooted ? "1" : "0");
    if (!rooted) {
      EXPECT_TRUE(sandbox::wait_for_log("cannot set up the hfsc scheduler on eth1")) << sandbox::syslog_text();
    }
  }
}

// ---- Real traffic --------------------------------------------------------------

TEST_F(Qos, TrafficLandsInItsClass) {
  set_all({{"svqos_svcs", "game udp 27015 10 |"}, {"svqos_ips", "192.168.1.50 1000 1000 0 30 |"},
           {"svqos_macs", ""}});
  start_qos();
  // A service port: class 1:10 on the WAN device's HTB. The client's
  // address has its own classes: its service traffic goes to its leaf for
  // class 10 (1:211), the rest to its default leaf (1:213).
  send_udp("", "10.0.0.1", 9, 3);  // the neighbour is known from here on
  // The starting counts are read after the first send, so its packets do not count, and after
  // start_qos, because the classes do not exist before it.
  long svc0 = class_packets("eth1", "1:211"), own0 = class_packets("eth1", "1:213");
  send_udp("lan", "10.0.0.1", 27015, 20);
  send_udp("lan", "10.0.0.1", 9999, 15);
  EXPECT_TRUE(counted("eth1", "1:211", svc0, 20)) << classes("eth1");
  EXPECT_TRUE(counted("eth1", "1:213", own0, 15)) << classes("eth1");

  // From the router itself, no client: the service class 1:10.
  long c10 = class_packets("eth1", "1:10");
  send_udp("", "10.0.0.1", 27015, 12);
  EXPECT_TRUE(counted("eth1", "1:10", c10, 12)) << classes("eth1") << mangle();

  // Downlink: what arrives on eth1 goes through imq0's classes.
  long down0 = class_packets("imq0", "1:30");
  // The target is the router itself on a port that no service names, so the packets fall to the
  // default class 1:30. Nobody needs to listen on 9999: they are counted in imq0 before they are
  // delivered.
  send_udp("up", "10.0.0.2", 9999, 25);
  EXPECT_TRUE(counted("imq0", "1:30", down0, 25)) << classes("imq0") << qdiscs();
}

// For every fixed class, traffic of a service of that class lands in that
// class: the mark the rule sets is the one the class is chosen by.
TEST_F(Qos, EveryClassMarkReachesItsClass) {
  // The ports are 4000 plus the class number, which the loop below relies on: for class 40 it
  // sends to 4040 and the rule sets mark 0x28. No client list is set, so traffic from "lan"
  // reaches the fixed classes and not a client's leaf.
  nvram_set("svqos_svcs", "c100 udp 4100 100 | c10 udp 4010 10 | c20 udp 4020 20 | c30 udp 4030 30 | "
                          "c40 udp 4040 40 |");
  start_qos();
  send_udp("", "10.0.0.1", 9, 3);  // the neighbour is known from here on
  for (int cls : {100, 10, 20, 30, 40}) {
    SCOPED_TRACE(cls);
    std::string id = "1:" + std::to_string(cls);
    long before = class_packets("eth1", id);
    send_udp("lan", "10.0.0.1", 4000 + cls, 7);
    EXPECT_TRUE(counted("eth1", id, before, 7)) << classes("eth1") << mangle();
  }
}

// A measurement: a bulk TCP transfer from the client through a 4 Mbit/s
// uplink. Printed, not judged by time.
TEST_F(Qos, ShapedBulkTransferRate) {
  start_qos();
  // The clock starts when the first data has arrived, so the sender's pause and the connection
  // set-up are not measured. The output is one line with the bytes and the seconds, read back
  // below.
  const char *recv_py =
      "import socket,time\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('10.0.0.1',5001)); s.listen(1); c,_=s.accept(); n=0; t0=None\n"
      "while True:\n"
      "  d=c.recv(65536)\n"
      "  if not d: break\n"
      "  if t0 is None: t0=time.monotonic()\n"
      "  n+=len(d)\n"
      "print(n, time.monotonic()-t0)\n";
  // The pause gives the receiver time to listen; a connection made earlier would be refused.
  // 1500000 bytes are 12 Mbit, about 3 seconds at 4 Mbit/s.
  const char *send_py =
      "import socket,time\n"
      "time.sleep(0.3); s=socket.create_connection(('10.0.0.1',5001)); s.sendall(b'x'*1500000); s.close()\n";
  sandbox::write_file("/tmp/recv.py", recv_py);
  sandbox::write_file("/tmp/send.py", send_py);
  // The receiver runs in the background, and wait keeps the shell alive until it has written
  // /tmp/rate. A plain wait returns 0 whatever became of the receiver, so a broken transfer shows
  // in the byte count and not in this status.
  sandbox::run_result r = sandbox::run(
      {"sh", "-c", "ip netns exec up python3 /tmp/recv.py > /tmp/rate & ip netns exec lan python3 /tmp/send.py; wait"},
      {}, {}, 60000);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(sandbox::read_file("/tmp/rate").value_or(""));
  double bytes = 0, secs = 0;
  in >> bytes >> secs;
  ASSERT_EQ(bytes, 1500000) << r.err;
  ASSERT_GT(secs, 0);
  // Bytes times 8 are bits, divided by 1000 kilobits: 1500000 bytes in 3 seconds are 4000 kbit/s.
  double kbit = bytes * 8 / secs / 1000;
  std::cout << "[ measured ] bulk TCP through the 4000 kbit/s uplink: " << static_cast<long>(kbit) << " kbit/s ("
            << bytes << " bytes in " << secs << " s)\n";
  RecordProperty("uplink_kbit_measured", static_cast<int>(kbit));
}

// ---- Stop, repeated runs, the lock -------------------------------------------

TEST_F(Qos, StopLeavesNoShapingBehind) {
  // The LAN side uses both imq0 and imq1, while the WAN side has only imq0, so this setting gives
  // the stop both devices to remove.
  nvram_set("wshaper_dev", "LAN");
  start_qos();
  // These two make sure there is something to take away; otherwise the checks after the stop would
  // pass without proving anything.
  ASSERT_TRUE(has(qdiscs(), "htb"));
  ASSERT_TRUE(has(qdiscs(), "ingress"));
  stop_qos();
  std::string q = qdiscs();
  EXPECT_FALSE(has(q, "htb")) << q;
  EXPECT_FALSE(has(q, "ingress")) << q;
  EXPECT_FALSE(ifexists("imq0"));
  EXPECT_FALSE(ifexists("imq1"));
  // With these switches on, bridged frames also pass through the tables. A missing file reads as
  // "" and fails the comparison as well.
  for (const char *f : {"arptables", "ip6tables", "iptables"})
    EXPECT_EQ(trim(sandbox::read_file(std::string("/proc/sys/net/bridge/bridge-nf-call-") + f).value_or("")), "0");
  EXPECT_EQ(nvram_safe_get("qos_done"), "0");
}

TEST_F(Qos, RepeatedRunsLeaveEachRuleOnce) {
  // The settings bring in as many kinds of rules as possible: the loopback marking in PREROUTING,
  // a service, the separate chains of a device, and both imq devices.
  set_all({{"block_loopback", "0"},
           {"svqos_svcs", "dns udp 53 10 |"},
           {"svqos_devs", "eth2 100 100 0 10 none |"},
           {"wshaper_dev", "LAN"}});
  start_qos();
  // Filters are compared by what they match and where they send it: their
  // handles are new on every run.
  auto tc_state = [] {
    std::string f = filters("eth1") + filters("imq0") + filters("imq1") + ingress_filters("eth1") +
                    ingress_filters("br0") + ingress_filters("eth2");
    // The three counts are joined into one string, so a single comparison notices a change in any
    // of them.
    return std::to_string(count(f, "flowid")) + " " + std::to_string(count(f, "match ")) + " " +
           std::to_string(count(f, "Redirect to device"));
  };
  std::string rules = mangle(), tc_before = tc_state();
  start_qos();
  // The whole text is compared, so the order of the rules must be the same as well.
  EXPECT_EQ(mangle(), rules);
  EXPECT_EQ(tc_state(), tc_before);
  std::vector<std::string> lines;
  std::istringstream in(rules);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The comparison above only shows that the second run equals the first; a rule added twice by
  // both runs would pass it. Sorting a copy brings equal lines together for adjacent_find. Each
  // line of -S names its chain, so the same match in two chains is no duplicate.
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << rules;
}

// `service qos start` on its own waits for a firewall run that holds the
// lock.
TEST_F(Qos, ServiceStartTakesTheFirewallLock) {
  pid_t holder = fork();
  if (holder == 0) {
    // The shell writes its line while flock still holds the lock, so a run that waits for the lock
    // can only write after it. If exec fails, _exit ends the child at once and keeps it from going
    // on as a second copy of the test program.
    execlp("flock", "flock", "/tmp/.fw_lock", "sh", "-c", "sleep 1; echo holder-done >> /tmp/order", nullptr);
    _exit(127);
  }
  // flock creates the file, so its presence shows that the holder is running. Without this wait
  // the service could be started first and find the lock free.
  ASSERT_TRUE(sandbox::wait_until([] { return access("/tmp/.fw_lock", F_OK) == 0; }));
  sandbox::run_result r = sandbox::run_service({"qos", "start"});
  must({"sh", "-c", "echo qos-done >> /tmp/order"});
  int status = 0;
  // Besides collecting the child, this makes sure that holder-done is in the file before it is
  // read, even if the service did not wait; the wrong order then shows.
  waitpid(holder, &status, 0);
  EXPECT_EQ(sandbox::read_file("/tmp/order").value_or(""), "holder-done\nqos-done\n") << r.err;
  EXPECT_TRUE(has(qdiscs(), "qdisc htb 1: dev eth1 root"));
}

// ---- Hostile values ------------------------------------------------------------

struct hostile {
  // logged is the text that must be followed by ": " in the syslog; in each entry it is the key
  // itself.
  const char *key, *value, *logged;
};
// Most entries spoil one field with shell characters. Others are only out of range: port 99999 is
// above 65535, 300 does not fit an address byte, and the long device name has 21 characters where
// Linux allows 15.
constexpr hostile hostiles[] = {
    {"svqos_svcs", "x;reboot udp 53 10 |", "svqos_svcs"},
    {"svqos_svcs", "dns udp 53;reboot 10 |", "svqos_svcs"},
    {"svqos_svcs", "dns udp 99999 10 |", "svqos_svcs"},
    {"svqos_svcs", "dns udp 53 -1 |", "svqos_svcs"},
    {"svqos_ips", "1.2.3.4;x 1 1 1 1 |", "svqos_ips"},
    {"svqos_ips", "300.1.1.1 1 1 1 1 |", "svqos_ips"},
    {"svqos_ips", "1.2.3.4 1 $(x) 1 1 |", "svqos_ips"},
    {"svqos_macs", "00:11:22:33:44:zz 1 1 x 1 1 |", "svqos_macs"},
    {"svqos_macs", "-j 1 1 x 1 1 |", "svqos_macs"},
    {"svqos_devs", "eth0;ls 1 1 1 1 none |", "svqos_devs"},
    {"svqos_devs", "averyveryverylongname 1 1 1 1 none |", "svqos_devs"},
    {"svqos_pkts", "SY;N |", "svqos_pkts"},
    {"svqos_aqd", "sfq;reboot", "svqos_aqd"},
};

TEST_F(Qos, HostileValuesAddNothingAndAreLogged) {
  start_qos();
  std::string clean_rules = mangle(), clean_classes = classes("eth1"), clean_filters = filters("eth1");
  for (const hostile &h : hostiles) {
    SCOPED_TRACE(std::string(h.key) + "=" + h.value);
    // The syslog keeps the lines of earlier runs, and several entries share a key, so the count
    // must grow; merely finding the text could be the work of an earlier entry.
    size_t said = count(sandbox::syslog_text(), std::string(h.logged) + ": ");
    nvram_set(h.key, h.value);
    start_qos();
    EXPECT_EQ(mangle(), clean_rules);
    // Classes and filters are compared by number, because their listings carry packet counters and
    // handles that change from run to run. The mangle rules have neither and can be compared as
    // text.
    EXPECT_EQ(count(classes("eth1"), "class htb"), count(clean_classes, "class htb"));
    EXPECT_EQ(count(filters("eth1"), "flowid"), count(clean_filters, "flowid"));
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return count(sandbox::syslog_text(), std::string(h.logged) + ": ") > said; }))
        << sandbox::syslog_text();
    // The key is unset, not put back to its base value. This matters for svqos_aqd, which base
    // sets to sfq: it comes last in the list, so no other entry runs without it.
    nvram_unset(h.key);
  }
  // A rate that is no number: nothing is shaped anew, and it is said.
  stop_qos();
  // A bad list entry is dropped and the rest is still shaped, but a bad rate means no shaping at
  // all. The stop before it removes the htb of the loop, so any htb found below would come from
  // this start.
  nvram_set("wshaper_uplink", "4000;reboot");
  start_qos();
  EXPECT_FALSE(has(qdiscs(), "htb"));
  EXPECT_TRUE(sandbox::wait_for_log("wshaper_uplink")) << sandbox::syslog_text();
}

}  // namespace
