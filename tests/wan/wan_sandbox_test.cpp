// The static uplink, the order of wan_done's steps, pppd's events on a tun
// device named ppp0, and hostile event values.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "network/wan/wan.h"
#include "platform/shell.h"
#include "wan/wan_support.h"

namespace {

using namespace wantest;
using sandbox::run;
using sandbox::run_service;

// A VLAN port with priority tagging marks the WAN's traffic with one bit:
// the quality-of-service classes share the mark, so a class set before
// must survive. Checked with the real iptables and real traffic.
TEST_F(WanSandbox, VlanPriorityMarkKeepsTheQosBits) {
  make_uplink();
  // This kernel has no 802.1Q: eth1 is made to look like a VLAN port.
  ASSERT_TRUE(sandbox::write_file("/tmp/vlan.uevent", "DEVTYPE=vlan\nINTERFACE=eth1\n"));
  // The prepared text is mounted over the kernel's file, because writing to a uevent file triggers
  // an event and does not change what it reads back.
  cmd({"mount", "--bind", "/tmp/vlan.uevent", "/sys/class/net/eth1/uevent"});
  // The client itself is a stand-in: no lease, so no firewall load
  // replaces the mangle table while the test looks at it.
  for (const char *p : {"/usr/sbin/vconfig", "/usr/sbin/modprobe", "/usr/sbin/udhcpc"})
    ASSERT_TRUE(sandbox::install_standin(p));
  set({{"wan_priority", "1"}});
  start_dhcp_client("eth1");
  cmd({"ip", "addr", "add", "10.9.0.2/24", "dev", "eth1"});
  cmd({"ip", "link", "set", "eth1", "up"});
  std::string rules = cmd({"iptables-save", "-t", "mangle"});
  // The value after the slash is the mask: only bit 0x100000 is replaced and the other bits of the
  // mark stay as they were.
  EXPECT_TRUE(has(rules, "-A POSTROUTING -o eth1 -j MARK --set-xmark 0x100000/0x100000")) << rules;
  EXPECT_TRUE(has(rules, "-A POSTROUTING -m mark --mark 0x100000/0x100000 -j CLASSIFY --set-class 0000:0001"))
      << rules;
  // A class bit set first, then the WAN's rules, then a counter of packets
  // that carry both.
  cmd({"iptables", "-t", "mangle", "-I", "POSTROUTING", "1", "-o", "eth1", "-j", "MARK", "--set-mark", "0x3"});
  // The order of the rules matters. The inserted rule runs first and sets the whole mark to 0x3,
  // the WAN's rule then adds its bit, and this one at the end matches only 0x100003. Had the WAN's
  // rule overwritten the mark, it would be 0x100000 and nothing would be counted.
  cmd({"iptables", "-t", "mangle", "-A", "POSTROUTING", "-o", "eth1", "-m", "mark", "--mark", "0x100003", "-j",
       "RETURN"});
  cmd({"busybox", "ping", "-c", "2", "-W", "2", "10.9.0.1"});
  std::string counted = cmd({"iptables-save", "-c", "-t", "mangle"});
  // Both checks are needed: the first would also pass if the rule were missing, and the second
  // also if it had counted nothing.
  EXPECT_FALSE(has(counted, "[0:0] -A POSTROUTING -o eth1 -m mark --mark 0x100003 -j RETURN")) << counted;
  EXPECT_TRUE(has(counted, "-A POSTROUTING -o eth1 -m mark --mark 0x100003 -j RETURN")) << counted;
}

TEST_F(WanSandbox, StaticWanComesUpAndReachesItsGateway) {
  make_uplink();
  set({{"wan_proto", "static"}, {"wan_ipaddr", "10.9.0.2"}, {"wan_netmask", "255.255.255.0"},
       {"wan_gateway", "10.9.0.1"}, {"wan_dns", "10.9.0.53"}});
  start_wan_boot();
  EXPECT_TRUE(has(addr("eth1"), "inet 10.9.0.2/24")) << addr("eth1");
  EXPECT_TRUE(has(default_route(), "default via 10.9.0.1 dev eth1")) << default_route();
  EXPECT_EQ(nvram_safe_get("wanup"), "1");
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "nameserver 10.9.0.53\n");
  EXPECT_EQ(run({"busybox", "ping", "-c", "1", "-W", "2", "10.9.0.1"}).status, 0);
  // One announcement of the new address goes out, on the uplink port.
  auto grat = sandbox::standin_calls("gratarp");
  ASSERT_EQ(grat.size(), 1u);
  EXPECT_EQ(grat[0].args(), "eth1");
}

TEST_F(WanSandbox, WanDoneRunsItsStepsInOrderFirewallAndWanupLast) {
  set({{"wan_proto", "dhcp"}, {"console_debug", "1"}});
  // console_debug makes wan_done name each step on the error output, which is where the trace is
  // read from.
  auto r = run_service({"ipup", "main", "wwan0", "fastpath"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> trace;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("wan_done: ")) trace.push_back(line.substr(10));
  // Services are stopped before they are started again, so that they pick up the new link. The
  // list is compared whole: a step that is added, dropped or moved in wan_done needs the same
  // change here.
  const std::vector<std::string> expected = {
      "start_set_routes", "stop_upnp", "stop_zebra", "start_zebra", "start_upnp", "stop_wland",
      "start_wland", "run_user_scripts .ipup", "restart_dnsmasq", "stop_openvpn_wandone",
      "start_openvpn", "stop_openvpnserverwan", "start_openvpnserverwan", "stop_dhcpfwd",
      "start_dhcpfwd", "stop_radvd", "start_radvd", "stop_igmprt", "start_igmprt",
      "start_duallink", "start_firewall", "start_wan_service", "wanup 1"};
  EXPECT_EQ(trace, expected) << r.err;
  EXPECT_EQ(nvram_safe_get("wanup"), "1");
  // The file with the time of the link-up is written as well; other tests use its absence to show
  // that wan_done did not run.
  EXPECT_TRUE(sandbox::read_file("/tmp/.wanuptime").has_value());
}

// Neither of wan_done's two traces, the wanup setting and the uptime file, may appear.
TEST_F(WanSandbox, TestmodeWanDoneChangesNothing) {
  set({{"wan_proto", "dhcp"}, {"wan_testmode", "1"}});
  auto r = run_service({"ipup", "main", "wwan0", "fastpath"});
  EXPECT_TRUE(has(r.err, "[WAN IF] testmode: skipping wan_done")) << r.err;
  EXPECT_EQ(nvram_safe_get("wanup"), "");
  EXPECT_FALSE(sandbox::read_file("/tmp/.wanuptime").has_value());
}

// pppd as far as the kernel sees it: ppp0 up with its addresses, and the
// ip-up/ip-down links that pppd runs with its usual arguments.
class PppEvents : public WanSandbox {
 protected:
  // The device gets the same two addresses that the events report, so routes through ppp0 can be
  // added for real. /tmp/ppp must exist before the links are made in it, and later the link file
  // goes there too.
  void SetUp() override {
    WanSandbox::SetUp();
    cmd({"ip", "tuntap", "add", "ppp0", "mode", "tun"});
    cmd({"ip", "link", "set", "ppp0", "up"});
    cmd({"ip", "addr", "add", "100.64.0.2", "peer", "100.64.0.1", "dev", "ppp0"});
    ASSERT_EQ(mkdir("/tmp/ppp", 0700), 0);
    for (const char *l : {"/tmp/ppp/ip-up", "/tmp/ppp/ip-down"}) ASSERT_EQ(symlink("/sbin/rc", l), 0);
    set({{"wan_proto", "pppoe"}, {"wan_ipaddr", "0.0.0.0"}});
  }
  // The arguments are the interface, tty, speed, local and remote address. They stay the same in
  // every test; what a test varies is the environment, and that is where the stored values come
  // from.
  static sandbox::run_result pppd_script(const char *script, std::vector<std::string> env) {
    return run({script, "ppp0", "/dev/ttyS0", "115200", "100.64.0.2", "100.64.0.1"}, env);
  }
  const std::vector<std::string> up_env = {"IFNAME=ppp0", "IPLOCAL=100.64.0.2", "IPREMOTE=100.64.0.1",
                                           "DNS1=9.9.9.9", "DNS2= 1.1.1.1", "AC_NAME=isp-ac",
                                           "SRV_NAME=inet", "MTU=1492"};
};

TEST_F(PppEvents, IpupStoresTheLinkAndIpdownTakesItDown) {
  auto r = pppd_script("/tmp/ppp/ip-up", up_env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("/tmp/ppp/link"), "ppp0\n");
  EXPECT_EQ(nvram_safe_get("pppd_pppifname"), "ppp0");
  EXPECT_EQ(nvram_safe_get("pppoe_ifname"), "ppp0");
  EXPECT_EQ(nvram_safe_get("wan_iface"), "eth1");  // wan_done's last word
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "100.64.0.2");
  EXPECT_EQ(nvram_safe_get("wan_ipaddr_buf"), "0.0.0.0");
  // The link has a single peer, so the mask covers one address only and the peer becomes the
  // gateway.
  EXPECT_EQ(nvram_safe_get("wan_netmask"), "255.255.255.255");
  EXPECT_EQ(nvram_safe_get("wan_gateway"), "100.64.0.1");
  EXPECT_EQ(nvram_safe_get("wan_get_dns"), "9.9.9.9 1.1.1.1");
  EXPECT_EQ(nvram_safe_get("ppp_get_ac"), "isp-ac");
  EXPECT_EQ(nvram_safe_get("ppp_get_srv"), "inet");
  EXPECT_EQ(nvram_safe_get("wan_run_mtu"), "1492");
  EXPECT_EQ(nvram_safe_get("wanup"), "1");
  EXPECT_TRUE(has(addr("ppp0"), "inet 100.64.0.2")) << addr("ppp0");
  EXPECT_TRUE(has(default_route(), "default via 100.64.0.1 dev ppp0")) << default_route();
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "nameserver 9.9.9.9\nnameserver 1.1.1.1\n");

  set({{"ppp_traffic", "1"}, {"ppp_byte_in", "4294967296"}});
  // The session's bytes are added to the stored count: 4294967296 + 10 = 4294967306, which does
  // not fit in 32 bits. BYTES_SENT is no number and adds nothing, so the sent count ends at 0.
  r = pppd_script("/tmp/ppp/ip-down", {"BYTES_RCVD=10", "BYTES_SENT=x"});
  // The link-down event ends with 1 even when it has done its work, unlike ip-up with 0.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_FALSE(sandbox::read_file("/tmp/ppp/link").has_value());
  EXPECT_EQ(nvram_safe_get("pppd_pppifname"), "");
  EXPECT_EQ(nvram_safe_get("pppoe_ifname"), "");
  EXPECT_EQ(nvram_safe_get("ppp_byte_in"), "4294967306");
  EXPECT_EQ(nvram_safe_get("ppp_byte_out"), "0");
}

TEST_F(PppEvents, NothingHappensWhileAnActionRuns) {
  // The marker holds this test's own pid, a process that is surely alive, so an action counts as
  // running and both events give up with 255.
  ASSERT_TRUE(sandbox::write_file("/tmp/.action", std::to_string(getpid()) + "\n"));
  auto r = pppd_script("/tmp/ppp/ip-up", up_env);
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(sandbox::read_file("/tmp/ppp/link").has_value());
  EXPECT_EQ(nvram_safe_get("wan_iface"), "");
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "0.0.0.0");

  // The link file is put there by hand, since the refused ip-up made none; that it is still there
  // shows that the link-down did nothing.
  ASSERT_TRUE(sandbox::write_file("/tmp/ppp/link", "ppp0\n"));
  r = pppd_script("/tmp/ppp/ip-down", {});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(sandbox::read_file("/tmp/ppp/link").has_value());

  // A marker whose process is gone is stale: removed, and the event runs.
  ASSERT_TRUE(sandbox::write_file("/tmp/.action", "999999\n"));
  // Status 1 instead of 255 tells that the event ran this time.
  r = pppd_script("/tmp/ppp/ip-down", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(sandbox::read_file("/tmp/.action").has_value());
}

// A tunnel's link-down goes back to the plain-side gateway; when there is
// none (0.0.0.0) no default route is put on the link in its place.
TEST_F(PppEvents, TunnelLinkDownWithoutAPlainGatewayAddsNoDefaultRoute) {
  // With eth1 up and holding an address, the kernel would accept a default route on it, so an
  // empty result is the code's doing.
  make_uplink();
  cmd({"ip", "addr", "add", "10.9.0.2/24", "dev", "eth1"});
  cmd({"ip", "link", "set", "eth1", "up"});
  for (const char *proto : {"l2tp", "pptp"}) {
    set({{"wan_gateway_buf", "0.0.0.0"}, {"pptp_ifname", "eth9"}});
    // Only the protocol differs between the two rounds; the gateway and interface settings are the
    // same for both.
    nvram_set("wan_proto", proto);
    EXPECT_EQ(pppd_script("/tmp/ppp/ip-down", {}).status, 1) << proto;
    EXPECT_EQ(default_route(), "") << proto;
  }
}

// With dial on demand the link-down starts the activity listener, which
// stays running: the event must not wait for it.
TEST_F(PppEvents, DemandLinkDownStartsTheListenerWithoutWaitingForIt) {
  sandbox::standin_config stay;
  stay.stay = true;
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/listen", stay));
  set({{"ppp_demand", "1"}});
  // The event's function is called directly, in this process, and takes an argument list like a
  // main function: writable text, closed by a null pointer.
  char name[] = "ip-down";
  char *argv[] = {name, nullptr};
  EXPECT_EQ(ipdown_main(1, argv), 1);
  // The listener starts in the background, so its call may be recorded only after the event has
  // returned.
  ASSERT_TRUE(sandbox::wait_for_calls("listen"));
  auto calls = sandbox::standin_calls("listen");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "br0");
  EXPECT_GT(pidof("listen"), 0);
}

TEST_F(PppEvents, PptpLinkDownKeepsOneMasqueradeRule) {
  set({{"wan_proto", "pptp"}, {"pptp_ifname", "eth9"}, {"wan_gateway_buf", "10.9.0.1"}});
  // The event runs three times with the same settings. If each run simply added the rule, the
  // table would hold three.
  for (int i = 0; i < 3; i++) EXPECT_EQ(pppd_script("/tmp/ppp/ip-down", {}).status, 1);
  std::string rules = cmd({"iptables-save", "-t", "nat"});
  size_t count = 0;
  // Starting the next search one character past the last match counts each rule once and keeps the
  // loop moving.
  for (size_t at = 0; (at = rules.find("-A POSTROUTING -o eth9 -j MASQUERADE", at)) != std::string::npos; at++)
    count++;
  EXPECT_EQ(count, 1u) << rules;
  // The plain-side gateway comes back from wan_gateway_buf, where the tunnel's setup keeps it.
  EXPECT_EQ(nvram_safe_get("wan_gateway"), "10.9.0.1");
}

TEST_F(PppEvents, HostilePppValuesAreRefused) {
  // Each value is judged by itself: an address with more text behind it, a name in place of an
  // address, line breaks, and an MTU that is not plain digits. The event still ends with 0, and
  // the settings keep what they had or stay unset.
  auto r = pppd_script("/tmp/ppp/ip-up", {"IFNAME=ppp0", "IPLOCAL=100.64.0.2;reboot", "IPREMOTE=peer",
                                          "DNS1=1.2.3.4\nnameserver 6.6.6.6", "AC_NAME=a\nb", "MTU=9e9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "0.0.0.0");
  EXPECT_EQ(nvram_safe_get("wan_gateway"), "");
  EXPECT_EQ(nvram_safe_get("wan_get_dns"), "");
  EXPECT_FALSE(nvram_exists("ppp_get_ac"));
  EXPECT_FALSE(nvram_exists("wan_run_mtu"));
  // The DNS value is dropped as a whole; its valid first line does not get in either.
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "");
  // A bad interface name is different: without a usable one the whole event is refused with 22.
  EXPECT_EQ(pppd_script("/tmp/ppp/ip-up", {"IFNAME=../../x"}).status, 22);
}

// dhcpc events delivered by hand, as udhcpc would with its environment.
class DhcpEvents : public WanSandbox {
 protected:
  void SetUp() override {
    WanSandbox::SetUp();
    make_uplink();
    // Creating a link fails when the name is already taken, so an existing one is removed first.
    unlink("/tmp/dhcpc");
    ASSERT_EQ(symlink("/sbin/rc", "/tmp/dhcpc"), 0);
    set({{"wan_proto", "dhcp"}});
  }
  // The event's name is the only argument; the lease itself travels in the environment.
  static sandbox::run_result event(const char *name, std::vector<std::string> env) {
    return run({"/tmp/dhcpc", name}, env);
  }
};

TEST_F(DhcpEvents, FirstOfSeveralRoutersIsTheGateway) {
  // The router value is a list separated by spaces, and the order of the server's list decides.
  auto r = event("bound", {"interface=eth1", "ip=10.9.0.77", "subnet=255.255.255.0",
                           "router=10.9.0.1 10.9.0.254", "dns=10.9.0.53", "lease=600"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nvram_safe_get("wan_gateway"), "10.9.0.1");
  EXPECT_TRUE(has(default_route(), "default via 10.9.0.1 dev eth1")) << default_route();
  EXPECT_EQ(nvram_safe_get("wanup"), "1");
}

TEST_F(DhcpEvents, HostileValuesAreRefusedAndNoFileGainsALine) {
  auto r = event("bound", {"interface=eth1", "ip=10.9.0.77", "subnet=255.255.255.0", "router=evil;reboot",
                           "dns=10.9.0.53 6.6.6.6\nsearch evil.example", "domain=isp.example\nnameserver 6.6.6.6",
                           "lease=-5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "10.9.0.77");
  EXPECT_EQ(nvram_safe_get("wan_gateway"), "");
  EXPECT_EQ(nvram_safe_get("wan_get_domain"), "");
  EXPECT_EQ(nvram_safe_get("wan_get_dns"), "10.9.0.53");
  // A negative lease time is not stored at all, not even as 0.
  EXPECT_FALSE(nvram_exists("wan_lease"));
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "nameserver 10.9.0.53\n");
  EXPECT_EQ(file("/tmp/resolv.conf"), "nameserver 10.9.0.53\n");
  // Without a usable router there is no gateway, and so no default route, while the address itself
  // is still taken.
  EXPECT_EQ(default_route(), "");
  // The refusal leaves a line in the system log that names the refused value.
  EXPECT_TRUE(has(sandbox::syslog_text(), "router")) << sandbox::syslog_text();

  // A lease without a usable address changes nothing at all.
  r = event("bound", {"interface=eth1", "ip=10.9.0.78\nx", "subnet=255.255.255.0"});
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "10.9.0.77");
  r = event("bound", {"interface=eth1 up", "ip=10.9.0.79", "subnet=255.255.255.0"});
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "10.9.0.77");
}

TEST_F(DhcpEvents, DnsOnlyChangeRewritesTheResolverWithoutWanDone) {
  // Everything but the DNS server is shared, so that the second event differs from the first in
  // that value alone.
  const std::vector<std::string> lease = {"interface=eth1", "ip=10.9.0.77", "subnet=255.255.255.0",
                                          "router=10.9.0.1", "domain=isp.example"};
  std::vector<std::string> env = lease;
  env.push_back("dns=10.9.0.53");
  ASSERT_EQ(event("bound", env).status, 0);
  // The first event ran wan_done and left this file. With it removed, its return after the renewal
  // would give away a second run.
  unlink("/tmp/.wanuptime");
  env = lease;
  env.push_back("dns=10.9.0.54");
  ASSERT_EQ(event("renew", env).status, 0);
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "nameserver 10.9.0.54\n");
  EXPECT_EQ(file("/tmp/resolv.conf"), "search isp.example\nnameserver 10.9.0.54\n");
  EXPECT_FALSE(sandbox::read_file("/tmp/.wanuptime").has_value());
  EXPECT_EQ(nvram_safe_get("dhcpc_done"), "1");
}

TEST_F(DhcpEvents, CarrierModeCountsANewAddress) {
  set({{"wan_proto", "pptp"}, {"pptp_use_dhcp", "1"}, {"wan_ipaddr", "10.9.0.70"},
       {"wan_gateway", "10.9.0.1"}, {"pptp_server_name", "10.9.0.9"}});
  ASSERT_EQ(event("bound", {"interface=eth1", "ip=10.9.0.77", "subnet=255.255.255.0", "router=10.9.0.1"}).status, 0);
  EXPECT_TRUE(has(addr("eth1"), "inet 10.9.0.77/24")) << addr("eth1");
  // The server's name is already an address here and is taken as it is. The lease's router also
  // goes to wan_gateway_buf, which the tunnel's link-down falls back on.
  EXPECT_EQ(nvram_safe_get("pptp_server_ip"), "10.9.0.9");
  EXPECT_EQ(nvram_safe_get("wan_gateway_buf"), "10.9.0.1");
  EXPECT_EQ(nvram_safe_get("dhcpc_done"), "1");
}

// A lease without a router leaves no gateway (0.0.0.0 after a deconfig):
// no default route and no host routes "via" it, which would put the DNS
// servers, the tunnel server or the whole Internet on the link.
TEST_F(DhcpEvents, LeaseWithoutRouterAddsNoRouteOnTheLink) {
  using kvs = std::vector<std::pair<const char *, const char *>>;
  const std::vector<std::pair<const char *, kvs>> rows = {
      {"heartbeat", {}},
      {"pptp", {{"pptp_use_dhcp", "1"}, {"pptp_server_name", "10.9.0.9"}, {"wan_netmask", "0.0.0.0"}}},
      {"l2tp", {{"l2tp_use_dhcp", "1"}, {"l2tp_server_name", "10.9.0.9"}}},
  };
  for (const auto &[proto, extra] : rows) {
    nvram_set("wan_proto", proto);
    for (const auto &[k, v] : extra) nvram_set(k, v);
    set({{"wan_ipaddr", ""}, {"wan_gateway", "0.0.0.0"}});
    auto r = event("bound", {"interface=eth1", "ip=10.9.0.77", "subnet=255.255.255.0", "dns=10.9.0.53"});
    EXPECT_EQ(r.status, 0) << proto << ": " << r.err;
    EXPECT_TRUE(has(addr("eth1"), "inet 10.9.0.77/24")) << proto << ": " << addr("eth1");
    std::string routes = cmd({"ip", "-4", "route", "show"});
    EXPECT_FALSE(has(routes, "default")) << proto << ": " << routes;
    EXPECT_FALSE(has(routes, "10.9.0.53")) << proto << ": " << routes;
    EXPECT_FALSE(has(routes, "10.9.0.9")) << proto << ": " << routes;
  }
}

TEST_F(DhcpEvents, UnknownOrMissingEventIs22) {
  // The event has a valid form but a name that is not known; the second run gives no name at all.
  // Both end with 22.
  EXPECT_EQ(event("leasefail-ish", {}).status, 22);
  EXPECT_EQ(run({"/tmp/dhcpc"}).status, 22);
}

TEST_F(DhcpEvents, UpdateStoresOnlyCheckedValues) {
  // This event needs neither an interface nor a netmask. The bad router is skipped and leaves the
  // gateway unset, while the values around it are stored.
  ASSERT_EQ(event("update", {"ip=10.9.0.80", "router=x", "domain=new.example", "lease=120"}).status, 0);
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "10.9.0.80");
  EXPECT_FALSE(nvram_exists("wan_gateway"));
  EXPECT_EQ(nvram_safe_get("wan_get_domain"), "new.example");
  EXPECT_EQ(nvram_safe_get("wan_lease"), "120");
  EXPECT_TRUE(sandbox::read_file("/tmp/udhcpc.expires").has_value());
  // An infinite lease is udhcpc's largest unsigned count; past it is no lease.
  ASSERT_EQ(event("update", {"lease=4294967295"}).status, 0);
  EXPECT_EQ(nvram_safe_get("wan_lease"), "4294967295");
  std::string at = sandbox::read_file("/tmp/udhcpc.expires").value_or("");
  EXPECT_GE(at.size(), 10u) << at;  // uptime plus 2^32-1 seconds, not wrapped
  // 4294967296 is one more than the largest accepted count. It is refused without an error, and
  // the lease stored before stays.
  ASSERT_EQ(event("update", {"lease=4294967296"}).status, 0);
  EXPECT_EQ(nvram_safe_get("wan_lease"), "4294967295");
}

}  // namespace

namespace {

using namespace wantest;

// The length 0 means 64, so the LAN's address is the prefix with 1 as its last part,
// 2001:db8:1::1/64. The bridge must exist before wan_done, which puts that address on it.
TEST_F(WanSandbox, NativeIpv6GivesTheLanThePrefixRouterAddress) {
  cmd({"ip", "link", "add", "br0", "type", "bridge"});
  cmd({"ip", "link", "set", "br0", "up"});
  make_uplink();
  cmd({"ip", "link", "set", "eth1", "up"});
  set({{"wan_proto", "dhcp"}, {"ipv6_enable", "1"}, {"ipv6_typ", "ipv6native"},
       {"ipv6_prefix", "2001:db8:1::"}, {"ipv6_pf_len", "0"}});
  wan_done("eth1");
  std::string v6 = cmd({"ip", "-6", "-o", "addr", "show", "dev", "br0"});
  EXPECT_TRUE(has(v6, "inet6 2001:db8:1::1/64")) << v6;
  // With 2 the kernel takes router advertisements even while it forwards; with 1 a router would
  // ignore them.
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/eth1/accept_ra"), "2\n");
  auto calls = sandbox::standin_calls("startservice");
  ASSERT_FALSE(calls.empty());
  // The log holds the calls in order, so the last one is the start of the DHCPv6 server.
  EXPECT_EQ(calls.back().args(), "dhcp6s -f");
}

TEST_F(WanSandbox, AddressClashWithTheLanLightsTheWarning) {
  // The WAN address falls into the LAN's own network here, which would leave the router unable to
  // tell the two sides apart.
  make_uplink();
  set({{"wan_proto", "dhcp"}, {"wan_ipaddr", "192.168.1.10"}, {"wan_netmask", "255.255.255.0"}});
  wan_done("eth1");
  ASSERT_EQ(sandbox::standin_calls("ledtool").size(), 1u);
  EXPECT_EQ(sandbox::standin_calls("ledtool")[0].args(), "5");
  sandbox::clear_standin_log();
  set({{"wan_ipaddr", "10.0.0.2"}, {"wan_netmask", "255.0.0.0"}});
  wan_done("eth1");
  EXPECT_TRUE(sandbox::standin_calls("ledtool").empty());
}

TEST_F(WanSandbox, HeartbeatLoginOpensItsServerPort) {
  make_uplink();
  set({{"wan_proto", "dhcp"}, {"wan_ipaddr", "10.9.0.2"}});
  // The arguments after main are the server's port, the link's interface and the server's address.
  // The rule below is built from them: it lets in UDP from that one server to the WAN address on
  // eth1, at port 5050 only. A login that worked ends with 1.
  auto r = sandbox::run_service({"hb_connect", "main", "5050", "hb0", "10.9.0.7"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(file("/tmp/ppp/link"), "hb0\n");
  std::string rules = cmd({"iptables", "-S", "INPUT"});
  EXPECT_TRUE(has(rules, "-A INPUT -s 10.9.0.7/32 -d 10.9.0.2/32 -i eth1 -p udp -m udp --dport 5050 -j ACCEPT"))
      << rules;
  EXPECT_TRUE(sandbox::wait_for_log("The user has been logged in successfully"));

  // Both calls take the link down; only the one without the flag also marks the uplink as down.
  r = sandbox::run_service({"hb_disconnect", "main", "1"});
  EXPECT_FALSE(sandbox::read_file("/tmp/ppp/link").has_value());
  EXPECT_EQ(nvram_safe_get("wanup"), "1");  // flag 1 keeps the uplink
  r = sandbox::run_service({"hb_disconnect", "main"});
  EXPECT_EQ(nvram_safe_get("wanup"), "0");
}

// The pid in udhcpc's pid file is signalled only when it is a udhcpc: a
// stale or planted id (another daemon, 0, -1, 1, junk) reaches nothing.
TEST_F(WanSandbox, StopDhcpcSignalsOnlyAUdhcpcFromItsPidFile) {
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/otherd", cfg));
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/udhcpc", cfg));
  ASSERT_EQ(run({"otherd"}).status, 0);
  ASSERT_EQ(run({"udhcpc"}).status, 0);
  pid_t other = -1, client = -1;
  // They detach when started, so their pids may not be there at once; the test must not go on with
  // -1 as a pid.
  ASSERT_TRUE(sandbox::wait_until([&] {
    other = pidof("otherd");
    client = pidof("udhcpc");
    return other > 0 && client > 0;
  }));
  // To kill(), -1 means every process it may signal and 0 its own process group. "12abc" must not
  // be read as 12, and the last value is the pid of a live process that is not a udhcpc.
  for (const std::string &text : {std::string("-1"), std::string("0"), std::string("1"), std::string("12abc"),
                                  std::to_string(other)}) {
    ASSERT_TRUE(sandbox::write_file("/var/run/udhcpc.pid", text + "\n"));
    // Having nothing to stop is no error: the command ends with 0 for each of these files.
    EXPECT_EQ(run_service({"dhcpc", "stop"}).status, 0) << text;
    EXPECT_TRUE(sandbox::standin_signals("otherd").empty()) << text;
    EXPECT_TRUE(sandbox::standin_signals("udhcpc").empty()) << text;
  }
  ASSERT_TRUE(sandbox::write_file("/var/run/udhcpc.pid", std::to_string(client) + "\n"));
  EXPECT_EQ(run_service({"dhcpc", "stop"}).status, 0);
  // With the client's real pid in the file, exactly one SIGTERM arrives, and the other daemon
  // keeps running.
  EXPECT_EQ(sandbox::standin_signals("udhcpc"), std::vector<std::string>{"SIGTERM"});
  EXPECT_TRUE(sandbox::standin_signals("otherd").empty());
  EXPECT_GT(pidof("otherd"), 0);
}

// The tunnel broker's update: wget with its own time limit, the URL after
// "--", and only a plain http(s) URL at all.
TEST_F(WanSandbox, TunnelBrokerUpdateIsBoundedAndTakesOnlyAUrl) {
  ASSERT_TRUE(sandbox::install_standin("/usr/bin/wget"));
  set({{"wan_proto", "dhcp"}, {"ipv6_enable", "1"}, {"ipv6_typ", "ipv6in4"},
       {"ipv6_tun_end_ipv4", "192.0.2.1"}});
  // A row without expected arguments means that wget must not run at all. The second row would be
  // read as an option, the third has another scheme, and the fourth hides an option behind a line
  // break.
  const std::vector<std::pair<const char *, const char *>> rows = {
      {"https://broker.example/nic/update?h=1&p=x", "-T 20 -O /tmp/tunnelstat -- https://broker.example/nic/update?h=1&p=x"},
      {"-e robots=off", nullptr},
      {"ftp://broker.example/u", nullptr},
      {"http://broker.example/u\n-O/etc/passwd", nullptr},
  };
  for (const auto &[url, want] : rows) {
    // The log is cleared for each row, or the call from the first row would count against the
    // refused ones.
    sandbox::clear_standin_log();
    nvram_set("ipv6_tun_upd_url", url);
    auto r = run_service({"ipup", "main", "wwan0", "fastpath"});
    EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    auto calls = sandbox::standin_calls("wget");
    if (want == nullptr) {
      EXPECT_TRUE(calls.empty()) << url;
    } else {
      ASSERT_EQ(calls.size(), 1u) << url;
      EXPECT_EQ(calls[0].args(), want);
    }
    // A refused URL only skips the update; the rest of wan_done still runs to its last step.
    EXPECT_EQ(nvram_safe_get("wanup"), "1") << url;
  }
}

TEST_F(WanSandbox, PppoeDisconnectOnlyActsOnADemandUnit) {
  // Unit 2 and a missing unit are both refused with 22, before anything is changed.
  EXPECT_EQ(sandbox::run_service({"disconnected_pppoe", "main", "2"}).status, 22);
  EXPECT_EQ(sandbox::run_service({"disconnected_pppoe", "main"}).status, 22);
  // The link file shows what the event did: it is still there while another service action is
  // pending, and gone once the event takes the link down.
  ASSERT_TRUE(sandbox::write_file("/tmp/ppp/link", "ppp0\n"));
  set({{"ppp_demand", "1"}, {"action_service", "start_pppoe"}, {"pppoe_pid0", "1"}});
  EXPECT_EQ(sandbox::run_service({"disconnected_pppoe", "main", "0"}).status, 0);
  EXPECT_TRUE(sandbox::read_file("/tmp/ppp/link").has_value());

  // The stored pid is ours, not a pppoecd: it is left alone (we live on).
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/pppoecd"));
  set({{"action_service", ""}, {"pppoe_pid0", std::to_string(getpid()).c_str()},
       {"ppp_username", "u"}, {"ppp_passwd", "secret"}, {"wan_mtu", "1492"},
       {"ppp_idletime", "40000000"}});
  EXPECT_EQ(sandbox::run_service({"disconnected_pppoe", "main", "0"}).status, 0);
  EXPECT_FALSE(sandbox::read_file("/tmp/ppp/link").has_value());
  // After the link-down pppoecd is started anew, to wait for the next demand.
  auto calls = sandbox::standin_calls("pppoecd");
  ASSERT_EQ(calls.size(), 1u);
  // The idle time is stored in minutes and passed in seconds: 40000000 * 60 = 2400000000, more
  // than a signed 32-bit number holds. The MTU goes in twice, as -r and -t.
  EXPECT_TRUE(calls[0].args().starts_with("eth1 -u u -p secret -r 1492 -t 1492 -i 2400000000 -I 10 -T 20 -P 0"))
      << calls[0].args();
  EXPECT_TRUE(calls[0].args().ends_with("-C disconnected_pppoe -R -k")) << calls[0].args();
  // The password has to be among the program's arguments but must not show up in the system log.
  EXPECT_FALSE(has(sandbox::syslog_text(), "secret"));

  // A bad MTU or a service name with a line break never reaches pppoecd.
  sandbox::clear_standin_log();
  // The call before removed the link file, so it is put back for another link-down.
  ASSERT_TRUE(sandbox::write_file("/tmp/ppp/link", "ppp0\n"));
  set({{"wan_mtu", "1492 -x"}, {"ppp_service", "isp\n-x"}, {"ppp_ac", "ac1"}});
  EXPECT_EQ(sandbox::run_service({"disconnected_pppoe", "main", "0"}).status, 0);
  calls = sandbox::standin_calls("pppoecd");
  ASSERT_EQ(calls.size(), 1u);
  // The refused MTU takes both -r and -t with it, so -i follows the password directly. The service
  // name is dropped too, but the good ac1 is still passed as -a.
  EXPECT_TRUE(calls[0].args().starts_with("eth1 -u u -p secret -i 2400000000 ")) << calls[0].args();
  EXPECT_FALSE(has(calls[0].args(), "-x")) << calls[0].args();
  EXPECT_TRUE(calls[0].args().ends_with("-R -a ac1 -k")) << calls[0].args();
}

}  // namespace

namespace {

using namespace wantest;

// Reads one value of a network port without its closing line break. A file that cannot be read
// gives "<missing>", so a failed comparison shows that as the cause.
std::string sysfs(const std::string &rel) {
  std::string v = sandbox::read_file("/sys/class/net/" + rel).value_or("<missing>");
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

struct port_case {
  const char *name;
  const char *clone;     // def_hwaddr with cloning on; nullptr: cloning off
  const char *mtu_enable;
  const char *wan_mtu;
  const char *want_mac;
  const char *want_mtu;
};

class WanPort : public WanSandbox, public ::testing::WithParamInterface<port_case> {};

// One start with the static protocol has to apply all the port's settings. The MAC is checked on
// the port and in wan_hwaddr, since the two must agree.
TEST_P(WanPort, MacMtuAndQueueLength) {
  const port_case &c = GetParam();
  make_uplink();
  set({{"wan_proto", "static"}, {"wan_ipaddr", "10.9.0.2"}, {"wan_netmask", "255.255.255.0"},
       {"mtu_enable", c.mtu_enable}, {"wan_mtu", c.wan_mtu}, {"eth1_txq", "500"}});
  // A row without a clone address leaves the cloning settings untouched and does not write an
  // empty address.
  if (c.clone) set({{"mac_clone_enable", "1"}, {"def_hwaddr", c.clone}});
  start_wan_boot();
  EXPECT_EQ(sysfs("eth1/address"), c.want_mac);
  EXPECT_EQ(nvram_safe_get("wan_hwaddr"), c.want_mac);
  EXPECT_EQ(sysfs("eth1/mtu"), c.want_mtu);
  EXPECT_EQ(sysfs("eth1/tx_queue_len"), "500");
  EXPECT_TRUE(has(sysfs("eth1/flags"), "0x1")) << sysfs("eth1/flags");
}

// Cloned gives the address in upper case and expects it in lower case. ZeroCloneIgnored has
// cloning on, but an address of zeros leads to the same MAC as no cloning; its MTU of 1400 is not
// used because mtu_enable is 0. TooSmallRaised asks for 300 and gets 576.
INSTANTIATE_TEST_SUITE_P(
    Table, WanPort,
    ::testing::Values(port_case{"Derived", nullptr, "1", "1500", "02:00:00:00:10:01", "1500"},
                      port_case{"Cloned", "02:AA:BB:CC:DD:EE", "1", "1400", "02:aa:bb:cc:dd:ee", "1400"},
                      port_case{"ZeroCloneIgnored", "00:00:00:00:00:00", "0", "1400", "02:00:00:00:10:01", "1500"},
                      port_case{"TooSmallRaised", nullptr, "1", "300", "02:00:00:00:10:01", "576"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WanSandbox, StopThenWanDoneLeavesWanupSet) {
  make_uplink();
  set({{"wan_proto", "dhcp"}});
  // Stopping writes 0 to wanup, and a link-up that follows must turn it back to 1.
  stop_wan();
  EXPECT_EQ(nvram_safe_get("wanup"), "0");
  wan_done("eth1");
  EXPECT_EQ(nvram_safe_get("wanup"), "1");
}

}  // namespace

namespace {

using namespace wantest;

TEST_F(WanSandbox, DisabledWanLeavesTheLanUpAndStillCompletes) {
  // No uplink is made here, only the LAN bridge, so the start has to get by without a WAN port.
  cmd({"ip", "link", "add", "br0", "type", "bridge"});
  cmd({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  cmd({"ip", "link", "set", "br0", "up"});
  set({{"wan_proto", "disabled"}});
  start_wan_boot();
  EXPECT_EQ(nvram_safe_get("wanup"), "1");
  // Stopping a disabled WAN may change the flag but must not touch br0: its address and its link
  // state are checked afterwards.
  stop_wan();
  EXPECT_EQ(nvram_safe_get("wanup"), "0");
  std::string br = cmd({"ip", "-o", "addr", "show", "dev", "br0"});
  EXPECT_TRUE(has(br, "inet 192.168.1.1/24")) << br;
  EXPECT_TRUE(has(cmd({"ip", "link", "show", "br0"}), ",UP")) << cmd({"ip", "link", "show", "br0"});
}

}  // namespace
