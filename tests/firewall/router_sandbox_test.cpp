// The router end to end, with real traffic between three namespaces:
// "client" on the LAN behind br0, the router itself, and "up" on the WAN
// with a DHCP and DNS server and a web server. The router's WAN gets its
// lease from upstream, which ends in wan_done and start_firewall; the
// client gets its lease and its names from the router's dnsmasq.
#include "firewall/router_support.h"

namespace {

using namespace routertest;

TEST_F(Router, ClientReachesUpstreamThroughNatAndUpstreamOnlyWhatIsOpened) {
  bring_up();
  std::string client = client_lease();
  ASSERT_TRUE(client.starts_with("192.168.1.1")) << client;
  EXPECT_EQ(sandbox::read_file("/tmp/client.resolv").value_or(""), "nameserver 192.168.1.1\n");

  // A name resolved through the router's dnsmasq, which asks upstream.
  sandbox::run_result q =
      sandbox::run({"ip", "netns", "exec", "client", "busybox", "nslookup", "-type=a", "web.example", "192.168.1.1"});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(has(q.out, "Address: 10.9.0.1")) << q.out;

  // The client reaches the web server; upstream sees the router's WAN address.
  EXPECT_EQ(http_get("client", "http://web.example/"), "upstream " + wan_ip_) << saved_rules();

  // A management port on the router: closed to upstream.
  start_echo("", "80", "router");
  ASSERT_TRUE(sandbox::wait_until([] { return !http_get("", "http://127.0.0.1/").empty(); }));
  EXPECT_EQ(http_get("client", "http://192.168.1.1/"), "router " + client);
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + "/"), "");
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":8080/"), "");
  // Also straight to the LAN address, which upstream can route to.
  cmd({"ip", "netns", "exec", "up", "ip", "route", "add", "192.168.1.0/24", "via", wan_ip_});
  EXPECT_EQ(http_get("up", "http://192.168.1.1/"), "");

  // A port forward to a server on the client.
  start_echo("client", "8000", "client");
  ASSERT_TRUE(sandbox::wait_until(
      [&] { return !http_get("client", "http://127.0.0.1:8000/").empty(); }));
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":9000/"), "");
  nvram_set("forward_spec", "srv:on:tcp:9000>" + client + ":8000");
  // Remote management from upstream's address only.
  set({{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "10.9.0.1 1"}});
  start_firewall();
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":9000/"), "client 10.9.0.1") << saved_rules();
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":8080/"), "router 10.9.0.1") << saved_rules();
  // The translation is the only way in: straight to the LAN address stays closed.
  EXPECT_EQ(http_get("up", "http://192.168.1.1/"), "");

  // Another source than the one allowed gets nothing.
  set({{"remote_ip", "10.9.0.200 200"}});
  start_firewall();
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":8080/"), "");
  EXPECT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos) << sandbox::syslog_text();
}

// The WAN down (its static address does not parse) while the WAN port still
// has an address on the provider's segment: a host there that routes the
// LAN's subnet via the router reaches neither the LAN nor the router, while
// the LAN still reaches the router.
TEST_F(Router, WithTheWanDownTheWanSideOpensNoConnection) {
  set({{"wan_proto", "static"}, {"wan_ipaddr", "10.9.0.300"}, {"wan_netmask", "255.255.255.0"}});
  cmd({"ip", "addr", "add", "10.9.0.2/24", "dev", "eth1"});
  cmd({"ip", "link", "set", "eth1", "up"});
  cmd({"ip", "netns", "exec", "client", "ip", "addr", "add", "192.168.1.100/24", "dev", "c0"});
  cmd({"ip", "netns", "exec", "client", "ip", "route", "add", "default", "via", "192.168.1.1"});
  cmd({"ip", "netns", "exec", "up", "ip", "route", "add", "192.168.1.0/24", "via", "10.9.0.2"});
  start_echo("client", "8000", "client");
  start_echo("", "80", "router");
  ASSERT_TRUE(sandbox::wait_until([] { return !http_get("client", "http://127.0.0.1:8000/").empty(); }));
  ASSERT_TRUE(sandbox::wait_until([] { return !http_get("", "http://127.0.0.1/").empty(); }));

  // With no acceleration engine the raw table marks traffic untracked: the
  // router's own connections upstream (a PPTP uplink, a name lookup) must
  // still get their answers.
  for (const char *sfe : {"0", "1"}) {
    nvram_set("sfe", sfe);
    start_firewall();
    ASSERT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos) << sandbox::syslog_text();
    EXPECT_EQ(sandbox::read_file("/proc/sys/net/ipv4/ip_forward").value_or(""), "1\n");
    EXPECT_EQ(http_get("up", "http://192.168.1.100:8000/"), "") << sfe << saved_rules();
    EXPECT_EQ(http_get("up", "http://10.9.0.2/"), "") << sfe << saved_rules();
    EXPECT_EQ(http_get("up", "http://192.168.1.1/"), "") << sfe << saved_rules();
    EXPECT_EQ(http_get("client", "http://192.168.1.1/"), "router 192.168.1.100") << sfe << saved_rules();
    EXPECT_EQ(http_get("", "http://10.9.0.1/"), "upstream 10.9.0.2") << sfe << saved_rules();
  }
}

}  // namespace
