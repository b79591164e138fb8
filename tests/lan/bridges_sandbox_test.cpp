// Extra bridges, bridge ports, the port tools and network hot-plug on real
// bridges; bonds (which this kernel lacks) through their recorded commands;
// the client-bridge relay.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lan/lan_support.h"
#include "platform/nvram.h"

namespace {

using namespace lantest;
namespace fs = std::filesystem;

using Bridges = LanSandbox;

TEST_F(Bridges, StartBridgingCreatesEachBridgeWithItsValues) {
  set({{"lan_hwaddr", "02:00:00:00:00:01"}, {"br2_hwaddr", "02:00:00:00:00:02"},
       {"br0_hwaddr", "02:00:00:00:00:03"},
       {"bridges", "br1>Off br2>STP>4096>1400>4>10 br0>Off br3>On>>>>x"}});
  ASSERT_EQ(service({"bridging", "start"}).status, 0);

  EXPECT_EQ(sysfs("br1/bridge/stp_state"), "0");
  // sysfs counts these times in hundredths of a second: the default 20 s reads 2000 and the
  // default forward delay of 15 s reads 1500.
  EXPECT_EQ(sysfs("br1/bridge/max_age"), "2000");
  EXPECT_EQ(sysfs("br1/bridge/forward_delay"), "1500");
  // There is no br1_hwaddr in the store, so br1 takes lan_hwaddr; br2 below has its own key and
  // uses that.
  EXPECT_EQ(lower(sysfs("br1/address")), "02:00:00:00:00:01");
  // The br1 entry has no MTU field, and none must be made up in the store.
  EXPECT_FALSE(nvram_exists("br1_mtu"));
  EXPECT_TRUE(has(cmd({"ip", "link", "show", "br1"}), "UP"));

  EXPECT_EQ(sysfs("br2/bridge/stp_state"), "1");
  EXPECT_EQ(sysfs("br2/bridge/priority"), "4096");
  // The entry's 4 and 10 seconds, again in hundredths.
  EXPECT_EQ(sysfs("br2/bridge/forward_delay"), "400");
  EXPECT_EQ(sysfs("br2/bridge/max_age"), "1000");
  EXPECT_EQ(lower(sysfs("br2/address")), "02:00:00:00:00:02");
  // The MTU field of the entry ends up in the store under the bridge's own key.
  EXPECT_EQ(nvram_safe_get("br2_mtu"), "1400");

  // br0 always takes the LAN's address.
  EXPECT_EQ(lower(sysfs("br0/address")), "02:00:00:00:00:01");
  // A bad max age leaves the default.
  EXPECT_EQ(sysfs("br3/bridge/max_age"), "2000");

  // Stop works from the same list, so br0 goes too, being named in it.
  ASSERT_EQ(service({"bridging", "stop"}).status, 0);
  for (const char *br : {"br0", "br1", "br2", "br3"})
    EXPECT_EQ(sysfs(std::string(br) + "/address"), "<missing>") << br;
}

TEST_F(Bridges, FirstBootWithoutLanHwaddrAndRoutesAlways) {
  // No usable address yet: the bridge keeps its own.
  set({{"bridges", "br1>Off"}, {"lan_hwaddr", ""},
       {"static_route", "10.7.0.0:255.255.0.0:0.0.0.0:0:br1"}});
  ASSERT_EQ(service({"bridging", "start"}).status, 0);
  // The kernel gives a new bridge a random address, so the test can ask just for one that exists
  // and is not zero.
  EXPECT_NE(sysfs("br1/address"), "<missing>");
  EXPECT_NE(sysfs("br1/address"), "00:00:00:00:00:00");
  EXPECT_TRUE(has(cmd({"ip", "route", "show", "10.7.0.0/16"}), "dev br1"));
  // An empty list still installs the static routes.
  cmd({"ip", "link", "add", "brx", "type", "bridge"});
  // The kernel refuses a route through a device that is down.
  cmd({"ip", "link", "set", "brx", "up"});
  set({{"bridges", ""}, {"static_route", "10.8.0.0:255.255.0.0:0.0.0.0:0:brx"}});
  ASSERT_EQ(service({"bridging", "start"}).status, 0);
  EXPECT_TRUE(has(cmd({"ip", "route", "show", "10.8.0.0/16"}), "dev brx"));
}

// An entry reads bridge, port, priority, hairpin, one more field, path cost. The three ports cover
// a full entry, an EOP entry and one with no values at all.
class BridgePorts : public LanSandbox {
 protected:
  void SetUp() override {
    LanSandbox::SetUp();
    for (const char *p : {"veth0", "veth1", "veth2"}) add_port(p);
    // The tests here run the port service without the bridging service, so br1 has to be made by
    // hand.
    cmd({"ip", "link", "add", "br1", "type", "bridge"});
    set({{"bridgesif", "br1>veth0>10>1>0>50 EOP1>veth1>3 br1>veth2"}});
  }
};

TEST_F(BridgePorts, StartAndStop) {
  ASSERT_EQ(service({"bridgesif", "start"}).status, 0);
  // veth2 has no values in its entry and is attached all the same.
  EXPECT_EQ(bridge_ports("br1"), words("veth0 veth2"));
  EXPECT_EQ(sysfs("veth0/brport/priority"), "10");
  EXPECT_EQ(sysfs("veth0/brport/hairpin_mode"), "1");
  EXPECT_EQ(sysfs("veth0/brport/path_cost"), "50");
  EXPECT_EQ(sysfs("veth1/master"), "<missing>");  // EOP entries are not attached
  // The same values read a second way, through the bridge tool instead of sysfs.
  std::string link = cmd({"bridge", "-d", "link", "show", "dev", "veth0"});
  EXPECT_TRUE(has(link, "priority 10 cost 50")) << link;
  EXPECT_TRUE(has(link, "hairpin on")) << link;

  ASSERT_EQ(service({"bridgesif", "stop"}).status, 0);
  EXPECT_EQ(bridge_ports("br1"), words(""));
}

TEST_F(BridgePorts, EopEntriesAreMatchedAndRemovedThoughNeverAttached) {
  // Something else attaches an EOP port; the tools still know it.
  cmd({"ip", "link", "add", "EOP1", "type", "bridge"});
  // Start would never do this, so the port is attached by hand to give the tools something to work
  // on.
  cmd({"ip", "link", "set", "veth1", "master", "EOP1"});
  ASSERT_EQ(service({"setportprio", "main", "EOP1", "veth1"}).status, 0);
  // The 3 comes from the entry EOP1>veth1>3, found by bridge and port name together.
  EXPECT_EQ(sysfs("veth1/brport/priority"), "3");
  ASSERT_EQ(service({"bridgesif", "stop"}).status, 0);
  // Stop goes by the list and not by what start attached, so a port put there by others is
  // released too.
  EXPECT_EQ(sysfs("veth1/master"), "<missing>");
}

TEST_F(BridgePorts, SetportprioReappliesTheValues) {
  ASSERT_EQ(service({"bridgesif", "start"}).status, 0);
  // Moves the port away from its stored values, so that the 10 and 50 below can only come from
  // setportprio.
  cmd({"ip", "link", "set", "veth0", "type", "bridge_slave", "priority", "33", "cost", "7"});
  auto r = service({"setportprio", "main", "br1", "veth0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sysfs("veth0/brport/priority"), "10");
  EXPECT_EQ(sysfs("veth0/brport/path_cost"), "50");

  auto bad = service({"setportprio", "main", "br1"});
  // An exit status has 8 bits, so a return value of -1 is seen as 255.
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.err, "syntax: setportprio [bridge] [ifname]\n");
}

TEST_F(BridgePorts, Getbridge) {
  set({{"lan_ifname", "br0"}});
  auto r = service({"getbridge", "main", "veth0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "br1\n");
  // veth9 does not exist and is in no entry; the answer is lan_ifname, not an error.
  EXPECT_EQ(service({"getbridge", "main", "veth9"}).out, "br0\n");
  auto bad = service({"getbridge", "main"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.err, "syntax: getbridge [ifname]\n");
}

// ---- Hot-plug --------------------------------------------------------------

class Hotplug : public LanSandbox {
 protected:
  // Hands the event over as the kernel does, in environment variables. The status check sits here,
  // so a bad name passed through this helper must also end with 0.
  static sandbox::run_result event(const std::string &iface, const std::string &action) {
    auto r = sandbox::run_service({"hotplug_net", "start"},
                                  {"INTERFACE=" + iface, "ACTION=" + action});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
};

// The station has no bridgesif entry of its own. It takes the bridge, priority 20 and cost 30 from
// the entry of wlan0, the part of its name before ".sta", and joins just when wlan0_bridged is 1.
TEST_F(Hotplug, StationJoinsAndLeavesItsParentsBridge) {
  cmd({"ip", "link", "add", "br1", "type", "bridge"});
  for (const char *p : {"wlan0.sta1", "wlan0.1", "wlan1.sta1"}) add_port(p);
  set({{"wlan0_bridged", "1"}, {"wlan1_bridged", "0"},
       {"bridgesif", "br1>wlan0>20>0>0>30 br1>eth0>5"}});

  event("wlan0.sta1", "add");
  EXPECT_EQ(bridge_ports("br1"), words("wlan0.sta1"));
  EXPECT_EQ(sysfs("wlan0.sta1/brport/priority"), "20");
  EXPECT_EQ(sysfs("wlan0.sta1/brport/path_cost"), "30");
  EXPECT_TRUE(has(cmd({"ip", "link", "show", "wlan0.sta1"}), "UP"));

  // Its parent is bridged, but the name has no ".sta" part, so the event must not attach it.
  event("wlan0.1", "add");
  event("wlan1.sta1", "add");  // parent not bridged
  EXPECT_EQ(bridge_ports("br1"), words("wlan0.sta1"));

  event("wlan0.sta1", "remove");
  EXPECT_EQ(bridge_ports("br1"), words(""));
  // The leading comma matches the UP flag in the flag list and not LOWER_UP or "state UP". The
  // device still exists, as the test sends the event without deleting it.
  EXPECT_FALSE(has(cmd({"ip", "link", "show", "wlan0.sta1"}), ",UP"));
}

TEST_F(Hotplug, ReceiveSteeringOnAQueuePerProcessor) {
  // Four receive queues are asked for explicitly, since the test needs more than one to see the
  // masks differ.
  cmd({"ip", "link", "add", "eth5", "numtxqueues", "4", "numrxqueues", "4", "type", "veth",
       "peer", "name", "p-eth5"});
  event("eth5", "add");
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  for (int q = 0; q < 4; ++q) {
    std::string rps = sysfs("eth5/queues/rx-" + std::to_string(q) + "/rps_cpus");
    // Queue 2 gets mask 4 on a machine with three or more processors. With two processors queues 2
    // and 3 get 0, which leaves steering off for them.
    unsigned long want = q < cpus ? 1UL << q : 0;  // q < 4
    // On machines with many processors the mask is printed in comma-separated groups, highest
    // first; the bits of queues 0 to 3 are in the last one.
    EXPECT_EQ(std::stoul(rps.substr(rps.rfind(',') + 1), nullptr, 16), want) << rps;
    // Written as decimal: 256, not the hex "100" the kernel would read as 128.
    EXPECT_EQ(sysfs("eth5/queues/rx-" + std::to_string(q) + "/rps_flow_cnt"), "256");
  }
}

// The interface name becomes part of a sysfs path, so a slash or ".." could lead a write
// elsewhere. /tmp/x is the file that would show it.
TEST_F(Hotplug, BadOrMissingVariablesDoNothing) {
  sandbox::write_file("/tmp/x", "keep");
  for (const char *bad : {"../../../tmp/x", "wlan0.sta1/../x", ".."}) event(bad, "add");
  EXPECT_EQ(sandbox::read_file("/tmp/x").value_or(""), "keep");
  // INTERFACE is absent altogether; the service has to end normally without it.
  auto r = sandbox::run_service({"hotplug_net", "start"}, {"ACTION=add"});
  EXPECT_EQ(r.status, 0);
}

// ---- Bonds -----------------------------------------------------------------

class Bonding : public LanSandbox {
 protected:
  void SetUp() override {
    LanSandbox::SetUp();
    for (const char *p : {"/usr/sbin/modprobe", "/usr/sbin/ifconfig", "/usr/sbin/ifenslave",
                          "/usr/sbin/iwpriv"})
      ASSERT_TRUE(sandbox::install_standin(p));
  }
  // Puts the calls of all four programs in one list, which lets a test compare the order between
  // programs too.
  static std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto &c : sandbox::standin_calls()) out.push_back(c.name + " " + c.args());
    return out;
  }
};

TEST_F(Bonding, StartRunsTheDriverAndEnslavesInOrder) {
  set({{"bonding_type", "active-backup"}, {"bonding_number", "2"},
       {"bonding_policy", "layer3+4"}, {"wlan0_mode", "wdsap"},
       {"bondings", "bond0>eth0 bond0>wlan0 bond1>eth1"}});
  // The expected list brings a bond up before each port it takes, so bond0 appears twice. The
  // down, wdssep 0 and up steps for wlan0 come from its wdsap mode; eth0 and eth1 have none.
  ASSERT_EQ(service({"bonding", "start"}).status, 0);
  // The sandbox lists no module as loaded, so there is nothing to take away
  // before the driver is loaded with these values (the kernel lane reloads
  // a loaded one).
  const std::vector<std::string> want = {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one long line, wrapped
      "modprobe -q bonding miimon=1000 downdelay=200 updelay=200 mode=active-backup max_bonds=2 "
      "xmit_hash_policy=layer3+4",
      "modprobe -q qca-nss-vlan",
      "ifconfig bond0 0.0.0.0 up",
      "ifenslave bond0 eth0",
      "ifconfig wlan0 down",
      "iwpriv wlan0 wdssep 0",
      "ifconfig wlan0 up",
      "ifconfig bond0 0.0.0.0 up",
      "ifenslave bond0 wlan0",
      "ifconfig bond1 0.0.0.0 up",
      "ifenslave bond1 eth1",
  };
  EXPECT_EQ(calls(), want);
}

TEST_F(Bonding, DriverValuesOutsideTheDriversNamesAreNotPassedOn) {
  set({{"bonding_type", "balance-rr max_bonds=100"}, {"bonding_policy", "layer2 x=1"},
       {"bonding_number", "1;reboot"}, {"bondings", "bond0>eth0 bond0>eth0;x bond1"}});
  // The policy is replaced whole by the default, layer2+3, and not cut at the space to layer2. The
  // entries "bond0>eth0;x" and "bond1", one with a bad port and one without any, are dropped while
  // the good one is kept.
  ASSERT_EQ(service({"bonding", "start"}).status, 0);
  const std::vector<std::string> want = {
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one long line, wrapped
      "modprobe -q bonding miimon=1000 downdelay=200 updelay=200 mode=balance-rr max_bonds=1 "
      "xmit_hash_policy=layer2+3",
      "modprobe -q qca-nss-vlan",
      "ifconfig bond0 0.0.0.0 up",
      "ifenslave bond0 eth0",
  };
  EXPECT_EQ(calls(), want);
}

TEST_F(Bonding, EmptyListLoadsNothing) {
  set({{"bondings", ""}});
  ASSERT_EQ(service({"bonding", "start"}).status, 0);
  EXPECT_EQ(calls(), std::vector<std::string>{});  // no driver was loaded, none is
}

TEST(BondingKernel, TheRealCallsFailCleanlyHere) {
  ASSERT_TRUE(sandbox::in_sandbox());
  // Done by hand because there is no fixture to do it; the settings below need a store of their
  // own.
  sandbox::fresh_nvram_dirs();
  // Tries to make a bond to learn whether the kernel can, since the checks below hold just where
  // it can not.
  if (sandbox::run({"ip", "link", "add", "bond0", "type", "bond"}).status == 0)
    GTEST_SKIP() << "this kernel has bonding";
  add_port("eth0");
  nvram_set("bondings", "bond0>eth0");
  nvram_set("bridgesif", "br1>bond0");
  auto r = sandbox::run_service({"bonding", "start"});
  // A bond that can not be made is no reason for the service to report failure.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sysfs("bond0/address"), "<missing>");
  EXPECT_EQ(sysfs("eth0/master"), "<missing>");
  EXPECT_EQ(sandbox::run_service({"bonding", "stop"}).status, 0);
}

// ---- Client-bridge relay ---------------------------------------------------

class Stabridge : public LanSandbox {
 protected:
  void SetUp() override {
    LanSandbox::SetUp();
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/relayd"));
    set({{"wlan0_mode", "wet"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_ifname", "br0"}});
  }
  // The service may return before relayd has run, so this waits for the first recorded call. If
  // none comes, the text "<not run>" shows up in the failed comparison instead of an access to an
  // empty list.
  static std::string relayd_args() {
    sandbox::wait_until([] { return !sandbox::standin_calls("relayd").empty(); });
    auto calls = sandbox::standin_calls("relayd");
    return calls.empty() ? "<not run>" : calls[0].args();
  }
};

TEST_F(Stabridge, FixedGateway) {
  set({{"wlan0_relayd_gw_auto", "0"}, {"wlan0_relayd_gw_ipaddr", "192.168.1.254"}});
  ASSERT_EQ(service({"stabridge", "start"}).status, 0);
  // -G carries the fixed gateway, used because gw_auto is 0; -L is the router's own lan_ipaddr.
  EXPECT_EQ(relayd_args(), "-I br0 -I wlan0 -G 192.168.1.254 -L 192.168.1.1 -D -B");
}

TEST_F(Stabridge, AutoGatewayAndDebugThroughTheLogger) {
  set({{"wlan0_relayd_debug", "1"}});
  ASSERT_EQ(service({"stabridge", "start"}).status, 0);
  // Without gw_auto=0 there is no -G.
  EXPECT_EQ(relayd_args(), "-I br0 -I wlan0 -L 192.168.1.1 -D -B -dd");
}

TEST_F(Stabridge, HostileGatewayIsLeftOut) {
  set({{"wlan0_relayd_gw_auto", "0"}, {"wlan0_relayd_gw_ipaddr", "1.2.3.4;touch /tmp/pwn"}});
  ASSERT_EQ(service({"stabridge", "start"}).status, 0);
  // A gateway that is no plain address loses its option, but the relay still starts.
  EXPECT_EQ(relayd_args(), "-I br0 -I wlan0 -L 192.168.1.1 -D -B");
  EXPECT_FALSE(fs::exists("/tmp/pwn"));
}

TEST_F(Stabridge, NothingWithoutAClientBridgeAndStopEndsIt) {
  nvram_set("wlan0_mode", "ap");
  ASSERT_EQ(service({"stabridge", "start"}).status, 0);
  // An absent call can not be waited for, so a late start gets 0.2 s to show itself.
  usleep(200000);
  EXPECT_TRUE(sandbox::standin_calls("relayd").empty());

  sandbox::standin_config stay;
  stay.stay = true;
  ASSERT_TRUE(sandbox::configure_standin("relayd", stay));
  nvram_set("wlan0_mode", "wet");
  ASSERT_EQ(service({"stabridge", "start"}).status, 0);
  // Stopping before the process is there would pass without testing anything.
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("relayd").empty(); }));
  ASSERT_EQ(service({"stabridge", "stop"}).status, 0);
  // Checked without waiting: stop must not return while relayd still runs.
  EXPECT_TRUE(sandbox::pids_named("relayd").empty());
  EXPECT_EQ(sandbox::standin_signals("relayd"), (std::vector<std::string>{"SIGTERM"}));
}

}  // namespace
