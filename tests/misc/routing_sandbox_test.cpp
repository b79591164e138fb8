// The routing suite's files, checked by FRR's own daemons (-C), the
// daemons wk_mode gives, the RIP and OSPFv3 rules, writing the files back,
// and olsrd's file with its injection fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "services/misc/misc.h"
#include "support/check_log.h"
#include "support/sandbox.h"

namespace {

// What FRR says about the Quagga forms the firmware's daemons take: the
// deprecation notes of "interface IF area A" (ospf6d) and
// "passive-interface IF" (ospfd), which FRR still applies. Any other
// complaint fails the check.
constexpr const char *frr_known_differences[] = {
    "This command is deprecated, because it is not VRF-aware.",
    "Please, use \"ipv6 ospf6 area\" on an interface instead.",
    "Please, use \"ip ospf passive\" on an interface instead.",
};

// FRR's -C exits 0 even when a line fails, so its words are read: what is
// left after the known differences and its routine start-up notes.
std::string frr_complaints(const std::string &daemon, const std::string &file) {
  auto r = sandbox::run({"/usr/lib/frr/" + daemon, "-C", "-f", file}, {}, {}, 20000);
  std::string bad;
  if (r.status != 0) bad += "exit " + std::to_string(r.status) + "\n";
  for (const std::string &line : split_words(r.out + r.err, "\n")) {
    bool known = false;
    for (const char *k : frr_known_differences) known = known || line == k;
    // Time-stamped notes that are no verdict on the file.
    bool note = line.find("Config Failed") == std::string::npos &&
                line.find("Unknown command") == std::string::npos &&
                line.find("[EC ") != std::string::npos && line.find("zclient") != std::string::npos;
    bool routine = line.find("Higher order sequence number") != std::string::npos ||
                   line.find("Disabling MPLS support (no kernel support)") != std::string::npos;
    if (!known && !note && !routine) bad += line + "\n";
  }
  return bad;
}

std::vector<argv_t> &g_runs = sandbox::recorded_runs();
using sandbox::record_run;
class Routing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_runs.clear();
    // A LAN bridge and a WAN link, as the router has them.
    for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "br0", "type", "bridge"},
             {"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "up0"}})
      ASSERT_EQ(sandbox::run(cmd).status, 0);
    const std::pair<const char *, const char *> base[] = {
        {"lan_ifname", "br0"},       {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
        {"wan_proto", "dhcp"},       {"wan_ifname", "eth1"},        {"wan_ipaddr", "10.0.0.2"},
        {"wan_netmask", "255.255.255.252"}, {"eth1_bridged", "0"},   {"router_name", "korvan"},
        {"dr_lan_tx", "2"},          {"dr_lan_rx", "2"},            {"dr_wan_tx", "0"},
        {"dr_wan_rx", "1 2"},        {"routing_bgp_as", "65001"},   {"routing_bgp_neighbor_ip", "10.0.0.1"},
        {"routing_bgp_neighbor_as", "65002"}, {"zebra_conf", "hostname korvan\n"},
        {"wl_wds1_ospf", "-1"},      {"wl_wds1_if", "wds1"},        {"wl_wds2_ospf", "0"},
        {"wl_wds2_if", "wds2"},
    };
    for (auto [k, v] : base) nvram_set(k, v);
  }
  void TearDown() override { platform_hooks().run = nullptr; }
};

TEST_F(Routing, FrrAcceptsEveryGeneratedFile) {
  ASSERT_EQ(access("/usr/lib/frr/zebra", X_OK), 0) << "frr is not installed";
  platform_hooks().run = record_run;
  // FRR's daemons write their logs as the frr user.
  for (const char *f : {"/var/log/ospf.log", "/var/log/ospf6.log"}) {
    ASSERT_TRUE(sandbox::write_file(f, ""));
    ASSERT_EQ(sandbox::run({"chown", "frr", f}).status, 0);
  }
  for (const char *log : {"0", "1"}) {
    SCOPED_TRACE(std::string("zebra_log ") + log);
    nvram_set("zebra_log", log);
    nvram_set("wk_mode", "ospf ospf6 bgp router");
    start_zebra();
    for (const char *d : {"zebra", "ospfd", "ospf6d", "bgpd", "ripd"}) {
      std::string file = std::string("/tmp/") + d + ".conf";
      ASSERT_TRUE(sandbox::read_file(file)) << file;
      EXPECT_EQ(frr_complaints(d, file), "") << d << ":\n" << sandbox::read_file(file).value_or("");
    }
  }
  std::string ospf = sandbox::read_file("/tmp/ospfd.conf").value_or("");
  EXPECT_NE(ospf.find("interface br0\n"), std::string::npos) << ospf;
  EXPECT_NE(ospf.find(" network 192.168.1.1/24 area 0.0.0.0\n"), std::string::npos) << ospf;
  EXPECT_NE(ospf.find(" network 10.0.0.2/30 area 0.0.0.0\n"), std::string::npos) << ospf;
  std::string bgp = sandbox::read_file("/tmp/bgpd.conf").value_or("");
  EXPECT_EQ(bgp,
            "router bgp 65001\n  network 192.168.1.0/24\n  network 10.0.0.0/30\n"
            "  neighbor 10.0.0.1 remote-as 65002\naccess-list all permit any\n");
  std::string ospf6 = sandbox::read_file("/tmp/ospf6d.conf").value_or("");
  // A negative cost makes the link passive; 0 does not.
  EXPECT_NE(ospf6.find("interface wds1\n ipv6 ospf6 passive\n"), std::string::npos) << ospf6;
  EXPECT_EQ(ospf6.find("wds2"), std::string::npos) << ospf6;
  EXPECT_NE(ospf6.find(" interface br0 area 0.0.0.0\n interface eth1 area 0.0.0.0\n interface wds1 area 0.0.0.0\n"),
            std::string::npos) << ospf6;
}

TEST_F(Routing, WkModeGivesTheDaemons) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/watchquagga"));
  struct row {
    const char *wk_mode, *rip, *bgp_as, *copt;
    const char *daemons;  // "" when the supervisor is not started
    bool disabled_note;
  };
  const row rows[] = {
      {"ospf router", "0", "", "0", "zebra ospfd", true},
      {"ospf router", "2", "", "0", "zebra ospfd ripd", false},
      // BGP starts on its own settings, whatever RIP does.
      {"bgp", "0", "65001", "0", "zebra bgpd", false},
      {"bgp", "0", "", "0", "", false},
      // A stored zebra file lets both words through; without an AS there
      // is still no bgpd file to write.
      {"bgp router", "0", "", "1", "zebra ripd", false},
      {"ospf6 ospf ospf", "0", "", "0", "zebra ospf6d ospfd", false},
      {"olsr", "2", "65001", "0", "", false},
      {"gateway", "2", "65001", "0", "", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.wk_mode);
    nvram_set("wk_mode", r.wk_mode);
    for (const char *k : {"dr_lan_tx", "dr_lan_rx", "dr_wan_tx", "dr_wan_rx"}) nvram_set(k, r.rip);
    nvram_set("routing_bgp_as", r.bgp_as);
    nvram_set("zebra_copt", r.copt);
    sandbox::clear_standin_log();
    auto res = sandbox::run_service({"zebra", "start"});
    EXPECT_EQ(res.err.find("zebra disabled.\n") != std::string::npos, r.disabled_note) << res.err;
    auto calls = sandbox::standin_calls("watchquagga");
    if (*r.daemons == '\0') {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args(), std::string("-dz -r %s -d ") + r.daemons);
  }
}

TEST_F(Routing, RipWanLinesOnlyWithAWan) {
  platform_hooks().run = record_run;
  nvram_set("wk_mode", "router");
  nvram_set("dr_wan_tx", "2");
  nvram_set("dr_wan_rx", "0");
  start_zebra();
  EXPECT_EQ(sandbox::read_file("/tmp/ripd.conf").value_or(""),
            "router rip\n  network br0\n  network eth1\nredistribute connected\n"
            "interface br0\n  ip rip send version 2\n  ip rip receive version 2\n"
            "interface eth1\n  ip rip send version 2\n"
            "router rip\n  distribute-list private in  eth1\naccess-list private deny any\n");
  nvram_set("wan_proto", "disabled");
  start_zebra();
  EXPECT_EQ(sandbox::read_file("/tmp/ripd.conf").value_or(""),
            "router rip\n  network br0\nredistribute connected\n"
            "interface br0\n  ip rip send version 2\n  ip rip receive version 2\n"
            "router rip\naccess-list private deny any\n");
}

TEST_F(Routing, WrittenBackFilesAreUsedVerbatim) {
  platform_hooks().run = record_run;
  nvram_set("wk_mode", "ospf");
  start_zebra();
  ASSERT_TRUE(sandbox::write_file("/tmp/ospfd.conf", "router ospf\n network 10.9.0.0/16 area 1\n"));
  unlink("/tmp/ripd.conf");
  nvram_set("ripd_conf", "stale");
  start_quagga_writememory();
  EXPECT_EQ(nvram_safe_get("ospfd_copt"), "1");
  EXPECT_EQ(nvram_safe_get("ospfd_conf"), "router ospf\n network 10.9.0.0/16 area 1\n");
  EXPECT_EQ(nvram_safe_get("ripd_copt"), "0");
  EXPECT_FALSE(nvram_exists("ripd_conf"));
  unlink("/tmp/ospfd.conf");
  nvram_set("zebra_log", "1");
  start_zebra();
  EXPECT_EQ(sandbox::read_file("/tmp/ospfd.conf").value_or(""), "router ospf\n network 10.9.0.0/16 area 1\n");
  EXPECT_EQ(sandbox::read_file("/tmp/zebra.conf").value_or(""), "log file /var/log/zebra.log\nhostname korvan\n");
}

// A value with a newline, quote or blank adds no directive to any file.
TEST_F(Routing, InjectedValuesAddNoLine) {
  platform_hooks().run = record_run;
  const std::pair<const char *, const char *> evil[] = {
      {"router_name", "gw\nlog file /etc/passwd"},
      {"routing_bgp_neighbor_ip", "10.0.0.1\nlog file /etc/shadow"},
      {"routing_bgp_neighbor_as", "65002 \nlog file /etc/x"},
      {"dr_lan_tx", "2\nlog file /etc/y"},
      {"wl_wds1_if", "wds1\nlog file /etc/z"},
  };
  for (auto [k, v] : evil) nvram_set(k, v);
  nvram_set("wk_mode", "ospf ospf6 bgp router");
  {
    check_log log;
    start_zebra();
    for (auto [k, v] : evil) EXPECT_FALSE(log.about(k).empty()) << k;
  }
  for (const char *d : {"ospfd", "ospf6d", "bgpd", "ripd"}) {
    std::string f = sandbox::read_file(std::string("/tmp/") + d + ".conf").value_or("");
    EXPECT_EQ(f.find("log file"), std::string::npos) << d << ":\n" << f;
  }
}

TEST_F(Routing, OlsrdFileAndStarts) {
  sandbox::standin_config daemon;
  daemon.daemon = true;
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/olsrd", daemon));
  const std::pair<const char *, const char *> s[] = {
      {"wk_mode", "olsr"},          {"olsrd_pollsize", "0.05"},   {"olsrd_redundancy", "2"},
      {"olsrd_coverage", "7"},       {"olsrd_lqfisheye", "1"},     {"olsrd_lqaging", "0.1"},
      {"olsrd_lqlevel", "2"},        {"olsrd_hysteresis", "0"},    {"olsrd_smartgw", "0"},
      {"olsrd_interfaces", "wlan0>2.0>20.0>5.0>300.0>5.0>300.0>5.0>300.0>1.0 "
                           "evil\"}LoadPlugin>1>1>1>1>1>1>1>1>1 eth1>1>1>1>1>1>1>1>1>x"},
      {"olsrd_hna", "10.1.0.0 255.255.0.0\n}\nLoadPlugin \"/tmp/evil.so\""},
  };
  for (auto [k, v] : s) nvram_set(k, v);
  {
    check_log log;
    start_olsrd();
    EXPECT_EQ(log.about("olsrd_interfaces").size(), 2u);
    EXPECT_EQ(log.about("olsrd_hna").size(), 2u);
  }
  std::string c = sandbox::read_file("/tmp/olsrd.conf").value_or("");
  EXPECT_TRUE(c.starts_with("DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\nPollrate\t0.05\nTcRedundancy\t2\n"
                            "MprCoverage\t7\nMainIp 192.168.1.1\nSmartGateway no\n"))
      << c;
  EXPECT_NE(c.find("\tPlParam \"ping\"\t\"8.8.8.8\"\tPlParam \"ping\"\t\"8.8.4.4\"\tPlParam \"ping\"\t"
                   "\"141.1.1.1\"}\n"),
            std::string::npos);
  EXPECT_NE(c.find("\tPlParam \"Net\"\t\"192.168.1.0 255.255.255.0\"\n"), std::string::npos);
  EXPECT_NE(c.find("Interface \"wlan0\"\n{\n\tHelloInterval\t2.0\n"), std::string::npos);
  EXPECT_NE(c.find("\tLinkQualityMult\tdefault\t1.0\n}\n"), std::string::npos);
  EXPECT_EQ(c.find("eth1"), std::string::npos);
  EXPECT_NE(c.find("Hna4{\n10.1.0.0 255.255.0.0\n}\n"), std::string::npos);
  EXPECT_EQ(c.find("evil"), std::string::npos) << c;
  size_t plugins = 0;
  for (size_t at = c.find("LoadPlugin"); at != std::string::npos; at = c.find("LoadPlugin", at + 1)) ++plugins;
  EXPECT_EQ(plugins, 2u);

  start_olsrd();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("olsrd").size() == 1; }));
  // Only the exact mode starts it.
  stop_olsrd();
  nvram_set("wk_mode", "olsr ospf");
  sandbox::clear_standin_log();
  start_olsrd();
  EXPECT_TRUE(sandbox::standin_calls("olsrd").empty());
}

}  // namespace
