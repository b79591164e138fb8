// IPv6 services against Debian's radvd and wide-dhcpv6, and a delegated
// prefix end to end: a provider namespace advertises a route and delegates a
// /56, the router's client takes it, radvd offers a /64 of it on br0, and a
// LAN client forms an address there and reaches the provider.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "network/wan/ipv6.h"
#include "network/wan/wan.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "wan/wan_support.h"

namespace {

using namespace wantest;

class Ipv6Sandbox : public WanSandbox {
 protected:
  void SetUp() override {
    WanSandbox::SetUp();
    set({{"ipv6_enable", "1"}, {"wan_proto", "dhcp"}, {"lan_hwaddr", "02:00:00:00:10:00"}});
  }
  static void make_bridge() {
    cmd({"ip", "link", "add", "br0", "type", "bridge"});
    cmd({"ip", "link", "set", "br0", "up"});
  }
  // Debian's daemon at a name of its own, so that the router's stops by
  // name leave the provider's copy alone.
  static std::string renamed(const std::string &prog) {
    std::string to = "/tmp/up-" + prog;
    cmd({"cp", "/usr/sbin/" + prog, to});
    return to;
  }
};

struct radvd_case {
  const char *name;
  std::vector<std::pair<const char *, const char *>> settings;
  std::vector<const char *> expected;  // lines the file holds
};

class RadvdFile : public Ipv6Sandbox, public ::testing::WithParamInterface<radvd_case> {};

TEST_P(RadvdFile, PassesRadvdConfigtest) {
  for (const auto &[k, v] : GetParam().settings) nvram_set(k, v);
  auto text = radvd_conf_text();
  ASSERT_TRUE(text);
  for (const char *line : GetParam().expected) EXPECT_TRUE(has(*text, line)) << line << "\n" << *text;
  ASSERT_EQ(write_file("/tmp/radvd.conf", *text), 0);
  auto r = sandbox::run({"radvd", "--configtest", "-C", "/tmp/radvd.conf"});
  EXPECT_EQ(r.status, 0) << r.err << *text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RadvdFile,
    ::testing::Values(
        radvd_case{"WanMtuUnset", {{"ipv6_prefix", "2001:db8:1::"}}, {"AdvLinkMTU 1480;", "prefix 2001:db8:1::/64"}},
        radvd_case{"Native", {{"ipv6_typ", "ipv6native"}, {"wan_mtu", "1492"}}, {"AdvLinkMTU 1492;", "prefix ::/64"}},
        radvd_case{"OwnMtu", {{"ipv6_mtu", "1400"}, {"wan_mtu", "1492"}}, {"AdvLinkMTU 1400;"}},
        radvd_case{"FourDnsServers",
                   {{"wan_dns", "2001:db8::1 2001:db8::2 192.0.2.1 2001:db8::3 2001:db8::4"}},
                   {" RDNSS 2001:db8::1 2001:db8::2 2001:db8::3{};\n RDNSS 2001:db8::4{};"}},
        radvd_case{"SixToFour", {{"ipv6_typ", "ipv6to4"}}, {"prefix 0:0:0:1::/64", "Base6to4Interface eth1;"}},
        radvd_case{"Managed",
                   {{"dhcp6s_enable", "1"}, {"dhcp6s_seq_ips", "1"}},
                   {"AdvManagedFlag on;", "AdvAutonomous off;"}},
        radvd_case{"ServerWithoutPool",
                   {{"dhcp6s_enable", "1"}, {"dhcp6s_seq_ips", "0"}},
                   {"AdvManagedFlag off;", "AdvAutonomous on;"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Debian's daemons run in the foreground with debugging: a parse error ends
// them at once, a good file keeps them running until the time limit.
sandbox::run_result parse_run(const std::string &prog, const std::string &conf, const std::string &ifname) {
  return sandbox::run({"timeout", "2", prog, "-f", "-D", "-c", conf, ifname});
}

TEST_F(Ipv6Sandbox, ServerFilesAreAcceptedByDhcp6s) {
  make_bridge();
  cmd({"ip", "-6", "addr", "add", "2001:db8:5::1/64", "dev", "br0", "nodad"});
  mkdir("/var/lib/dhcpv6", 0755);
  struct server_case {
    std::vector<std::pair<const char *, const char *>> settings;
    const char *expected;
  };
  for (const server_case &c : std::vector<server_case>{
           {{{"dnsmasq_enable", "1"}, {"dhcp6s_seq_ips", "1"}, {"ipv6_prefix", "2001:db8:5::"}},
            "range 2001:db8:5::1000 to 2001:db8:5::ffff;"},
           {{{"dnsmasq_enable", "0"}, {"dhcp6s_seq_ips", "1"}, {"ipv6_get_domain", "lan.example"}},
            "\tallow rapid-commit;\n};\n"},
           {{{"dnsmasq_enable", "0"}, {"wan_dns", "192.0.2.1 2001:db8::53"}}, "option domain-name-servers 2001:db8::53;"},
       }) {
    for (const char *k : {"dnsmasq_enable", "dhcp6s_seq_ips", "ipv6_prefix", "ipv6_get_domain", "wan_dns"})
      nvram_unset(k);
    for (const auto &[k, v] : c.settings) nvram_set(k, v);
    std::string text = dhcp6s_conf_text("br0");
    EXPECT_TRUE(has(text, c.expected)) << text;
    ASSERT_EQ(write_file("/tmp/dhcp6s.conf", text), 0);
    auto r = parse_run("dhcp6s", "/tmp/dhcp6s.conf", "br0");
    EXPECT_EQ(r.status, 124) << text << r.err;
  }
}

TEST_F(Ipv6Sandbox, ClientFileIsAcceptedByDhcp6c) {
  make_uplink();
  cmd({"ip", "link", "set", "eth1", "up"});
  cmd({"ip", "link", "set", "lo", "up"});
  mkdir("/var/lib/dhcpv6", 0755);
  make_bridge();
  cmd({"ip", "link", "add", "br1", "type", "bridge"});
  set({{"ipv6_pf_len", "56"}, {"dnsipv6_interfaces", "br0 br1"}});
  std::string text = dhcp6c_conf_text("eth1");
  EXPECT_TRUE(has(text, "prefix ::/56 infinity;")) << text;
  EXPECT_TRUE(has(text, " prefix-interface br1 {\n  sla-id 1;\n  sla-len 8;\n };\n")) << text;
  ASSERT_EQ(write_file("/tmp/dhcp6c.conf", text), 0);
  auto r = parse_run("dhcp6c", "/tmp/dhcp6c.conf", "eth1");
  EXPECT_EQ(r.status, 124) << text << r.err;
}

TEST_F(Ipv6Sandbox, OffMeansOff) {
  set({{"ipv6_enable", "0"}, {"radvd_enable", "1"}, {"dhcp6s_enable", "1"}, {"ipv6_typ", "ipv6pd"}});
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/radvd", {.stay = true, .daemon = true}));
  sandbox::run({"/usr/sbin/radvd"});
  start_ipv6();
  start_dhcp6c();
  start_dhcp6s();
  start_radvd();
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/all/disable_ipv6"), "1\n");
  EXPECT_FALSE(f_exists("/tmp/dhcp6c.conf"));
  EXPECT_FALSE(f_exists("/tmp/dhcp6s.conf"));
  EXPECT_FALSE(f_exists("/tmp/radvd.conf"));
  EXPECT_EQ(pidof("radvd"), -1);
}

// The client's script: only a change restarts radvd and the server, and
// what the peer sends is checked before it is kept.
TEST_F(Ipv6Sandbox, StateScriptRestartsOnChangeOnly) {
  make_bridge();
  cmd({"ip", "-6", "addr", "add", "2001:db8:1:2::1/64", "dev", "br0", "nodad"});
  for (const char *p : {"/usr/sbin/radvd", "/usr/sbin/dhcp6s"})
    ASSERT_TRUE(sandbox::install_standin(p, {.stay = true, .daemon = true}));
  set({{"radvd_enable", "1"}, {"dhcp6s_enable", "1"}, {"ipv6_pf_len", "48"}});
  auto event = [](const std::vector<std::string> &env) {
    auto r = sandbox::run({"/sbin/service", "dhcp6c_state", "main"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    usleep(200 * 1000);
  };
  auto starts = [](const char *name) {
    size_t n = 0;
    for (const auto &c : sandbox::standin_calls(name)) n += c.kind == "exec";
    return n;
  };
  event({"new_domain_name_servers=2001:db8::53 bad;rm 192.0.2.1", "new_domain_name=lan.example"});
  EXPECT_EQ(sandbox::run_nvram({"get", "ipv6_rtr_addr"}).out, "2001:db8:1:2::1\n");
  EXPECT_EQ(sandbox::run_nvram({"get", "ipv6_prefix"}).out, "2001:db8:1::\n");
  EXPECT_EQ(sandbox::run_nvram({"get", "ipv6_get_dns"}).out, "2001:db8::53\n");
  EXPECT_EQ(sandbox::run_nvram({"get", "ipv6_get_domain"}).out, "lan.example\n");
  EXPECT_TRUE(has(file("/tmp/radvd.conf"), "RDNSS 2001:db8::53{};")) << file("/tmp/radvd.conf");
  const size_t radvd = starts("radvd"), dhcp6s = starts("dhcp6s");
  EXPECT_EQ(radvd, 1u);
  EXPECT_EQ(dhcp6s, 1u);
  event({"new_domain_name_servers=2001:db8::53 bad;rm 192.0.2.1", "new_domain_name=lan.example"});
  EXPECT_EQ(starts("radvd"), radvd);
  EXPECT_EQ(starts("dhcp6s"), dhcp6s);
  event({"new_domain_name_servers=2001:db8::54", "new_domain_name=lan.example"});
  EXPECT_EQ(starts("radvd"), radvd + 1);
  EXPECT_EQ(starts("dhcp6s"), dhcp6s + 1);
  // A domain with a quote never reaches the server's file.
  event({"new_domain_name_servers=2001:db8::54", "new_domain_name=x\";evil"});
  EXPECT_FALSE(nvram_exists("ipv6_get_domain"));
  EXPECT_FALSE(has(file("/tmp/dhcp6s.conf"), "evil"));
  stop_radvd();
  stop_dhcp6s();
}

TEST_F(Ipv6Sandbox, PrefixDelegationEndToEnd) {
  make_uplink();
  make_bridge();
  // The LAN client on br0.
  cmd({"ip", "netns", "add", "client"});
  cmd({"ip", "link", "add", "lan1", "type", "veth", "peer", "name", "c0", "netns", "client"});
  cmd({"ip", "link", "set", "lan1", "master", "br0"});
  cmd({"ip", "link", "set", "lan1", "up"});
  cmd({"ip", "netns", "exec", "client", "ip", "link", "set", "c0", "up"});
  cmd({"ip", "netns", "exec", "client", "ip", "link", "set", "lo", "up"});
  // The provider: a /64 on the link with router advertisements, and a /56
  // delegated by DHCPv6 to the router's DUID.
  cmd({"ip", "netns", "exec", "up", "ip", "-6", "addr", "add", "2001:db8:ff::1/64", "dev", "u0", "nodad"});
  cmd({"ip", "netns", "exec", "up", "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"});
  mkdir("/var/lib/dhcpv6", 0755);
  const std::string mac = "02:00:00:00:10:00";
  const std::string duid = duid_bytes(mac);
  ASSERT_EQ(duid.size(), 12u);
  ASSERT_EQ(write_file("/tmp/up-radvd.conf",
                       "interface u0 {\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n MaxRtrAdvInterval 4;\n"
                       " AdvManagedFlag on;\n prefix 2001:db8:ff::/64 { };\n};\n"),
            0);
  ASSERT_EQ(write_file("/tmp/up-dhcp6s.conf",
                       "host router {\n duid 00:03:00:01:" + mac +
                           ";\n prefix 2001:db8:100::/56 infinity;\n};\ninterface u0 {\n allow rapid-commit;\n};\n"),
            0);
  cmd({"ip", "netns", "exec", "up", renamed("radvd"), "-C", "/tmp/up-radvd.conf", "-p", "/tmp/up-radvd.pid"});
  cmd({"ip", "netns", "exec", "up", renamed("dhcp6s"), "-c", "/tmp/up-dhcp6s.conf", "-P", "/tmp/up-dhcp6s.pid",
       "u0"});

  // Debian's client reads its DUID from its own folder and knows neither
  // -n nor -T: a wrapper at the firmware's name drops those and runs it.
  mkdir("/tmp/debian", 0755);
  cmd({"cp", "/usr/sbin/dhcp6c", "/tmp/debian/dhcp6c"});
  ASSERT_EQ(write_file("/usr/sbin/dhcp6c",
                       "#!/bin/sh\ncp /var/dhcp6c_duid /var/lib/dhcpv6/dhcp6c_duid\n"
                       "skip=\nfor a; do shift; case $skip$a in 1*) skip= ;; -n) ;; -T) skip=1 ;; *) set -- \"$@\" \"$a\" ;; esac; done\n"
                       "exec /tmp/debian/dhcp6c \"$@\"\n",
                       0755),
            0);
  // The client runs no script that is a link, and clears the environment:
  // a script that names the test's store runs a copy of rc.
  mkdir("/tmp/rc", 0755);
  cmd({"cp", SANDBOX_RC_BIN, "/tmp/rc/dhcp6c-state"});
  ASSERT_EQ(write_file("/sbin/dhcp6c-state", std::string("#!/bin/sh\nexport NVRAM_WORK_DIR=") +
                                                 getenv("NVRAM_WORK_DIR") + " NVRAM_FLASH_DIR=" +
                                                 getenv("NVRAM_FLASH_DIR") + "\nexec /tmp/rc/dhcp6c-state\n",
                       0755),
            0);
  set({{"wan_ifname", "eth1"}, {"ipv6_typ", "ipv6pd"}, {"dhcp6c_custom", "0"}, {"ipv6_pf_len", "56"},
       {"radvd_enable", "1"}, {"et0macaddr", mac.c_str()}});
  cmd({"ip", "link", "set", "eth1", "up"});
  start_ipv6();
  EXPECT_EQ(file("/proc/sys/net/ipv6/conf/eth1/accept_ra"), "2\n");
  start_dhcp6c();
  EXPECT_EQ(file("/var/dhcp6c_duid"), duid);

  std::string prefix;
  for (int i = 0; i < 150 && prefix.empty(); i++) {
    usleep(100 * 1000);
    prefix = sandbox::run_nvram({"get", "ipv6_prefix"}).out;
  }
  EXPECT_EQ(prefix, "2001:db8:100::\n");
  std::string radvd = file("/tmp/radvd.conf");
  EXPECT_TRUE(has(radvd, "prefix 2001:db8:100::/64")) << radvd;

  std::string client_addr;
  for (int i = 0; i < 150 && !has(client_addr, "2001:db8:100:"); i++) {
    usleep(100 * 1000);
    client_addr = sandbox::run({"ip", "netns", "exec", "client", "ip", "-6", "-o", "addr", "show", "dev", "c0",
                                "scope", "global"})
                      .out;
  }
  EXPECT_TRUE(has(client_addr, "2001:db8:100:")) << client_addr;
  // The way back to the delegated prefix, which the provider routes to the
  // router's link address.
  // Switching forwarding on drops the learnt default route until the next
  // advertisement, which accept_ra 2 takes.
  std::string route;
  for (int i = 0; i < 100 && !has(route, "via fe80::"); i++) {
    if (i > 0) usleep(100 * 1000);
    route = sandbox::run({"ip", "-6", "route", "show", "default"}).out;
  }
  EXPECT_TRUE(has(route, "via fe80::")) << route;
  std::string rtr_ll = sandbox::run({"sh", "-c", "ip -6 -o addr show dev eth1 scope link | awk '{print $4}' | cut -d/ -f1"}).out;
  rtr_ll.erase(rtr_ll.find_last_not_of('\n') + 1);
  cmd({"ip", "netns", "exec", "up", "ip", "-6", "route", "add", "2001:db8:100::/56", "via", rtr_ll, "dev", "u0"});
  auto ping = sandbox::run({"ip", "netns", "exec", "client", "busybox", "ping6", "-c", "1", "-W", "3", "2001:db8:ff::1"});
  for (int i = 0; i < 3 && ping.status != 0; i++)  // the address may still be tentative
    ping = sandbox::run({"ip", "netns", "exec", "client", "busybox", "ping6", "-c", "1", "-W", "2", "2001:db8:ff::1"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;

  stop_dhcp6c();
  stop_radvd();
  EXPECT_EQ(pidof("dhcp6c"), -1);
  EXPECT_GT(pidof("up-radvd"), 0);
}

}  // namespace
