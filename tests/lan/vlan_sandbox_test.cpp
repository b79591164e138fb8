// Switch VLANs on a switch-driver tree shaped like /proc/switch, and VLAN
// tagging. This kernel has no 802.1Q: the commands are checked as recorded
// argument vectors, and the real calls must fail cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lan/lan_support.h"
#include "network/lan/lan.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

using namespace lantest;
namespace fs = std::filesystem;

// Checks VLAN setup against a made-up switch tree in /tmp/switch and a list of recorded commands.
// The Recorded fixture puts record() in the platform's run hook, so commands of the code under
// test end up in this list, while the helper cmd() still runs programs for real. Tests that write
// to the switch build the tree first, call the function, then read it back with switch_files().
// VlanKernel works without the hook and runs the service program against the running kernel.
std::vector<std::string> recorded;

// Joins the arguments with single spaces and returns 0, so each command looks successful and the
// caller goes on to its next step.
int record(const argv_t &argv, const char *, int, pid_t *ppid) {
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
  recorded.push_back(line);
  if (ppid) *ppid = 0;
  return 0;
}

// Runs programs through the recorder, not for real.
class Recorded : public LanSandbox {
 protected:
  void SetUp() override {
    LanSandbox::SetUp();
    // The list is global and outlives a test, so calls left by the previous one have to go.
    recorded.clear();
    platform_hooks().run = record;
  }
  // The hook belongs to the whole process; left in place, it would swallow the commands of tests
  // that run things for real.
  void TearDown() override { platform_hooks().run = nullptr; }
  // The space after the name keeps out programs whose names merely begin the same way.
  static std::vector<std::string> calls_of(std::string_view program) {
    std::vector<std::string> out;
    for (const std::string &l : recorded)
      if (l.starts_with(std::string(program) + " ")) out.push_back(l);
    return out;
  }
};

constexpr const char *root = "/tmp/switch";

// An empty switch tree: eth0 with ports 0-8 and VLANs 0-15 and 100.
void make_switch_tree() {
  std::string dev = std::string(root) + "/eth0";
  // The files start empty, and switch_files() leaves empty files out, so whatever it returns was
  // written by the code under test.
  sandbox::write_file(dev + "/enable", "");
  sandbox::write_file(dev + "/reset", "");
  sandbox::write_file(dev + "/enable_vlan", "");
  for (int p = 0; p <= 8; ++p) {
    sandbox::write_file(dev + "/port/" + std::to_string(p) + "/enable", "");
    sandbox::write_file(dev + "/port/" + std::to_string(p) + "/media", "");
  }
  for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 100})
    sandbox::write_file(dev + "/vlan/" + std::to_string(v) + "/ports", "");
}

// Every non-empty file of the tree, relative to eth0.
std::map<std::string, std::string> switch_files() {
  std::map<std::string, std::string> out;
  std::string dev = std::string(root) + "/eth0/";
  // The iterator throws if the folder is missing, so the tree must have been made before this is
  // called.
  for (const auto &e : fs::recursive_directory_iterator(dev)) {
    if (!e.is_regular_file()) continue;
    std::string v = sandbox::read_file(e.path()).value_or("");
    // dev ends in a slash, so the keys come out relative, such as "vlan/1/ports".
    if (!v.empty()) out[e.path().string().substr(dev.size())] = v;
  }
  return out;
}

using SetupVlans = Recorded;

// port_mapping swaps 2 and 3: port2vlans configures physical port 3, and port3vlans physical port
// 2. The list "1 16000 17000 18000" thus puts port 3 into slot 1, whose id is 2 by portvlanlist,
// and it shows up as "3t" in vlan/2/ports.
TEST_F(SetupVlans, TaggedFixedMediaPortOnAMappedBoard) {
  make_switch_tree();
  set({{"port_mapping", "0 1 3 2 4 5"}, {"portvlan_count", "2"}, {"portvlanlist", "1 2"},
       {"port0vlans", "0"}, {"port1vlans", "0"}, {"port2vlans", "1 16000 17000 18000"},
       {"port3vlans", "0 21000"}, {"port4vlans", "1 17000 20000"},
       {"port5vlans", "0 1 16000 21000"}});
  ASSERT_EQ(setup_vlans_at(root), 0);
  const std::map<std::string, std::string> want = {
      {"port/0/enable", "1"},  {"port/0/media", "AUTO"},  {"port/1/enable", "1"},
      {"port/1/media", "AUTO"}, {"port/3/enable", "1"},   {"port/3/media", "100FD"},
      // Logical 3 is physical 2: disabled, and its media still written.
      {"port/2/enable", "0"},  {"port/2/media", "AUTO"},  {"port/4/enable", "1"},
      {"port/4/media", "1000HD"},
      // Physical 5 is never disabled and has no media.
      {"port/5/enable", "1"},
      {"vlan/1/ports", "0 1 2 5t"},  // slot 0 has id 1
      {"vlan/2/ports", "3t 4 5t"},   // slot 1 has id 2
  };
  // Compares the whole tree, so a stray write to another port or VLAN fails too.
  EXPECT_EQ(switch_files(), want);
  // The router's own interfaces, one per slot of port 5.
  EXPECT_EQ(calls_of("vconfig"),
            (std::vector<std::string>{"vconfig set_name_type VLAN_PLUS_VID_NO_PAD",
                                      "vconfig add eth0 1",
                                      "vconfig set_name_type VLAN_PLUS_VID_NO_PAD",
                                      "vconfig add eth0 2"}));
  EXPECT_EQ(calls_of("ifconfig"), (std::vector<std::string>{"ifconfig vlan1 0.0.0.0 up",
                                                            "ifconfig vlan2 0.0.0.0 up"}));
}

// Without portvlanlist, slot and VLAN id are the same number here. The member ports come from the
// port lists, not from vlan0ports: vlan/0/ports gets "0 5*" although vlan0ports also names 1, 2
// and 3. The star on port 5 appears in both VLANs, in place of the "5t" seen in the test above.
TEST_F(SetupVlans, CpuPortMarkerAndRouterInterfaces) {
  make_switch_tree();
  set({{"portvlan_count", "2"}, {"vlan0ports", "0 1 2 3 5*"}, {"lan_ifnames", "vlan0 eth1"},
       {"port0vlans", "0"}, {"port4vlans", "1"}, {"port5vlans", "0 1 16000"},
       {"wan_ifname", "vlan1"}, {"vlan0_bridged", "0"}, {"vlan0_ipaddr", "10.0.0.1"},
       {"vlan0_netmask", "255.255.255.0"}});
  ASSERT_EQ(setup_vlans_at(root), 0);
  auto files = switch_files();
  EXPECT_EQ(files["vlan/0/ports"], "0 5*");
  EXPECT_EQ(files["vlan/1/ports"], "4 5*");
  // vlan1 is the WAN port: created, not configured.
  EXPECT_EQ(calls_of("ifconfig"),
            (std::vector<std::string>{"ifconfig vlan0 10.0.0.1 netmask 255.255.255.0 up"}));
  // Two slots, each with one set_name_type and one add.
  EXPECT_EQ(calls_of("vconfig").size(), 4u);
}

TEST_F(SetupVlans, SlotsAndCountsOutOfRangeAreSkipped) {
  make_switch_tree();
  set({{"portvlan_count", "2"}, {"port0vlans", "0 7 -1 x 4 99999999"}, {"port5vlans", "9"}});
  ASSERT_EQ(setup_vlans_at(root), 0);
  auto files = switch_files();
  // Of the six items only slot 0 is accepted; a bad item is skipped by itself and does not void
  // the list.
  EXPECT_EQ(files["vlan/0/ports"], "0");
  EXPECT_EQ(files.count("vlan/1/ports"), 0u);
  // Port 5 lists only slot 9, which is out of range, so no router interface is created.
  EXPECT_TRUE(calls_of("vconfig").empty());

  // "2x" must not be read as 2. The port lists from above are still stored, so the bad count alone
  // keeps the tree empty.
  for (const char *count : {"99999", "-3", "2x", "4097"}) {
    // Wipes the "0" written to vlan/0/ports earlier, which would otherwise look like output of
    // this round.
    fs::remove_all(root);
    make_switch_tree();
    nvram_set("portvlan_count", count);
    ASSERT_EQ(setup_vlans_at(root), 0);
    EXPECT_TRUE(switch_files().empty()) << count;
  }
  EXPECT_TRUE(sandbox::wait_for_log("portvlan_count"));
  EXPECT_TRUE(sandbox::wait_for_log("slot below 4"));
}

// Each step repairs the previous reason for doing nothing before adding the next one: no
// port5vlans, then vlans at 0, then wan_vdsl at 1. The checks at the end cover all three calls.
TEST_F(SetupVlans, WhenNothingIsDone) {
  make_switch_tree();
  set({{"portvlan_count", "2"}, {"port0vlans", "0"}});
  ASSERT_EQ(setup_vlans_at(root), 0);  // no port5vlans
  nvram_set("port5vlans", "0");
  nvram_set("vlans", "0");
  ASSERT_EQ(setup_vlans_at(root), 0);
  nvram_set("vlans", "1");
  nvram_set("wan_vdsl", "1");
  ASSERT_EQ(setup_vlans_at(root), 0);
  // The VDSL case touches no switch file, yet it does store a state.
  EXPECT_EQ(nvram_safe_get("vdsl_state"), "0");
  EXPECT_TRUE(switch_files().empty());
  EXPECT_TRUE(recorded.empty());
}

// With no enable file the answer falls back to eth0. eth1 is created after eth2 and still wins, so
// the order goes by name and not by age.
TEST_F(SetupVlans, DeviceIsTheFirstWithAnEnableFile) {
  EXPECT_EQ(switch_device(root), "eth0");
  sandbox::write_file(std::string(root) + "/eth2/enable", "");
  EXPECT_EQ(switch_device(root), "eth2");
  sandbox::write_file(std::string(root) + "/eth1/enable", "");
  EXPECT_EQ(switch_device(root), "eth1");
}

TEST_F(Recorded, ConfigVlanWritesTheListsAndFindsParentsByMac) {
  make_switch_tree();
  add_port("eth0");
  // This address is the link to the parent: vlan1hwname names et0, et0macaddr holds this MAC, and
  // eth0 carries it. The address of et1 belongs to no interface, so VLAN 2 gets its port list but
  // no "vconfig add".
  cmd({"ip", "link", "set", "eth0", "address", "02:00:00:00:00:10"});
  set({{"vlan1ports", "0 1 2 3 5*"}, {"vlan2ports", "4 5"}, {"vlan3ports", "x\ny"},
       {"vlan1hwname", "et0"}, {"et0macaddr", "02:00:00:00:00:10"},
       {"vlan2hwname", "et1"}, {"et1macaddr", "02:00:00:00:00:99"}});
  // vlan3ports holds a line break and is refused, so vlan/3/ports is missing from the expected
  // files.
  ASSERT_EQ(config_vlan_at(root), 0);
  const std::map<std::string, std::string> want = {
      {"reset", "1"}, {"enable_vlan", "1"}, {"vlan/1/ports", "0 1 2 3 5*"},
      {"vlan/2/ports", "4 5"}};
  EXPECT_EQ(switch_files(), want);
  EXPECT_EQ(recorded, (std::vector<std::string>{"vconfig set_name_type VLAN_PLUS_VID_NO_PAD",
                                                "ifconfig eth0 0.0.0.0 up",
                                                "vconfig add eth0 1"}));
}

// ---- VLAN tagging ----------------------------------------------------------

using Vlantagging = Recorded;

// Just three entries are usable. The others fail on id 4095, a bad device name,
// "averylongname.1000" being longer than the 15 characters Linux allows, priority 9, a last field
// of 2, and a missing id.
TEST_F(Vlantagging, RecordedCommands) {
  set({{"vlan_tags", "eth0>100 eth1>200>5>1 eth0>101>3>0 eth0>4095 eth0;x>5 "
                     "averylongname>1000 eth0>7>9 eth0>8>1>2 eth2"},
       {"eth0.101_bridged", "0"}, {"eth0.101_ipaddr", "10.1.0.1"},
       {"eth0.101_netmask", "255.255.0.0"}});
  ASSERT_EQ(start_vlantagging(), 0);
  // The 802.1ad entry comes first although it is second in the list; the plain ones follow in list
  // order.
  std::vector<std::string> want = {
      "ip link add link eth1 name eth1.200 type vlan proto 802.1ad id 200 egress-qos-map 0:5 "
      "1:5 2:5 3:5 4:5 5:5 6:5 7:5",
      "ifconfig eth1.200 0.0.0.0 up",
      "vconfig set_name_type DEV_PLUS_VID_NO_PAD",
      "vconfig add eth0 100"};
  // All eight priorities map to the entry's own value, which is 0 when none is given; eth0.101
  // below gets 3.
  for (int n = 0; n < 8; ++n) want.push_back("vconfig set_egress_map eth0.100 " + std::to_string(n) + " 0");
  want.push_back("ifconfig eth0.100 0.0.0.0 up");
  want.push_back("vconfig set_name_type DEV_PLUS_VID_NO_PAD");
  want.push_back("vconfig add eth0 101");
  for (int n = 0; n < 8; ++n) want.push_back("vconfig set_egress_map eth0.101 " + std::to_string(n) + " 3");
  // eth0.101_bridged is 0, so the stored address is used; eth0.100 has no such keys and comes up
  // with 0.0.0.0.
  want.push_back("ifconfig eth0.101 10.1.0.1 netmask 255.255.0.0 up");
  std::vector<std::string> got;
  for (const std::string &l : recorded)
    if (!l.starts_with("sh ")) got.push_back(l);
  EXPECT_EQ(got, want);
}

TEST_F(Vlantagging, StopRemovesWhatExists) {
  // A veth pair can carry the name of a VLAN interface, so there is something to find even without
  // 802.1Q.
  cmd({"ip", "link", "add", "eth0.100", "type", "veth", "peer", "name", "p0"});
  cmd({"ip", "link", "add", "eth1.200", "type", "veth", "peer", "name", "p1"});
  set({{"vlan_tags", "eth1>200>5>1 eth0>100 eth0>300"}});
  ASSERT_EQ(stop_vlantagging(), 0);
  // eth0.300 does not exist and gets no command. Plain VLANs go first through vconfig, and the
  // 802.1ad one is then deleted with ip.
  EXPECT_EQ(recorded, (std::vector<std::string>{"vconfig set_name_type DEV_PLUS_VID_NO_PAD",
                                                "vconfig rem eth0.100",
                                                "ip link delete eth1.200"}));
}

// A plain TEST has no fixture, so the sandbox check and the empty store are set up by hand.
TEST(VlanKernel, TheRealCallsFailCleanlyHere) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  add_port("eth0");
  // Tries a real VLAN first: where the kernel can make one, the failure expected below would not
  // happen.
  if (sandbox::run({"ip", "link", "add", "link", "eth0", "name", "t.1", "type", "vlan", "id", "1"})
          .status == 0)
    GTEST_SKIP() << "this kernel has 802.1Q";
  // Gives the plain entry eth0>101 a vconfig to start, while eth0>100>0>1 is an 802.1ad entry and
  // goes through ip.
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/vconfig"));
  nvram_set("vlan_tags", "eth0>100>0>1 eth0>101");
  auto r = sandbox::run_service({"vlantagging", "start"});
  EXPECT_EQ(r.status, 0) << r.err;
  // sysfs() returns this text for a file that cannot be read, so the interface was not created
  // even though the service exited with 0.
  EXPECT_EQ(sysfs("eth0.100/address"), "<missing>");
  EXPECT_EQ(sandbox::run_service({"vlantagging", "stop"}).status, 0);
}

}  // namespace
