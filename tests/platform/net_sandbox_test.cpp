// Interfaces, routes, MAC addresses and bridges on real kernel objects in
// the sandbox's own network namespace, read back with iproute2 and sysfs.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"

namespace {

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain
// googletest's fatal checks. A failing command therefore marks the test failed, with its stderr as
// the message, and still hands back what it printed.
std::string ip(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = sandbox::run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// An interface that cannot be read gives ~0u, with all bits set, so a check that a flag is clear
// fails for a device that is not there.
unsigned flags_of(const char *ifname) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  int r = ioctl(fd, SIOCGIFFLAGS, &ifr);
  close(fd);
  // ifr_flags is a signed short. Without the step through unsigned short a set top bit would
  // spread on widening: 0x8000 would become 0xffff8000.
  return r == 0 ? static_cast<unsigned short>(ifr.ifr_flags) : ~0u;
}

// An unreadable file gives a marker text that equals none of the values compared here and shows up
// plainly in a failure. Kernel attributes end in a newline, which is stripped so that callers can
// compare bare numbers.
std::string sysfs(const std::string &rel) {
  auto v = sandbox::read_file("/sys/class/net/" + rel);
  if (!v) return "<missing>";
  std::string s = *v;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// Each entry breaks a Linux rule for interface names: not empty, at most 15 characters beside the
// closing NUL (the long one has 21), no slash, not the parent folder, no white space.
const char *const bad_names[] = {"", "averyveryverylongname", "a/b", "..", "a b", "tab\tx"};

class Net : public ::testing::Test {
 protected:
  // The sandbox check comes first because it is fatal: outside the sandbox SetUp returns before ip
  // can touch the host's interfaces, and googletest skips the test body. Nothing here removes the
  // pair again, so the add relies on a namespace that has no v0 yet.
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  }
};

TEST_F(Net, IfconfigBringsUpWithAddressAndTakesDown) {
  ASSERT_EQ(ifconfig("v0", IFUP, "10.1.2.3", "255.255.255.0"), 0);
  EXPECT_TRUE(flags_of("v0") & IFF_UP);
  EXPECT_TRUE(flags_of("v0") & IFF_MULTICAST);
  std::string addr = ip({"-4", "-o", "addr", "show", "dev", "v0"});
  EXPECT_TRUE(has(addr, "inet 10.1.2.3/24 brd 10.1.2.255")) << addr;

  ASSERT_EQ(ifconfig("v0", 0), 0);
  EXPECT_FALSE(flags_of("v0") & IFF_UP);
  EXPECT_FALSE(flags_of("v0") & IFF_MULTICAST);  // all flags cleared

  // up again without an address keeps the one it has
  ASSERT_EQ(ifconfig("v0", IFUP), 0);
  EXPECT_TRUE(has(ip({"-4", "-o", "addr", "show", "dev", "v0"}), "10.1.2.3/24"));
}

TEST_F(Net, IfconfigRefusesBadValuesBeforeTouchingAnything) {
  for (const char *name : bad_names) EXPECT_EQ(ifconfig(name, IFUP), -1) << name;
  for (const char *addr : {"10.1.2", "10.1.2.300", "10.1.2.3 ", "x", "010.1.2.3"})
    EXPECT_EQ(ifconfig("v0", IFUP, addr, "255.255.255.0"), -1) << addr;
  for (const char *mask : {"255.0.255.0", "255.255.255", "0.0.0.255"})
    EXPECT_EQ(ifconfig("v0", IFUP, "10.1.2.3", mask), -1) << mask;
  // SetUp leaves v0 down and without an address, so either one appearing now would mean that a
  // refused call had done part of its work.
  EXPECT_FALSE(flags_of("v0") & IFF_UP);
  EXPECT_EQ(ip({"-4", "-o", "addr", "show", "dev", "v0"}), "");
  EXPECT_EQ(ifconfig("nosuch0", IFUP), -1);
}

class Routes : public Net {
 protected:
  void SetUp() override {
    Net::SetUp();
    ASSERT_EQ(ifconfig("v1", IFUP), 0);
    ASSERT_EQ(ifconfig("v0", IFUP, "10.1.2.3", "255.255.255.0"), 0);
  }
  // Limited to the main table, which keeps out the local and broadcast entries that the kernel
  // adds by itself to its local table.
  std::string routes() { return ip({"-4", "route", "show", "table", "main"}); }
};

TEST_F(Routes, AddsNetworkLinkHostAndDefaultRoutes) {
  ASSERT_EQ(route_add("v0", 0, "10.9.0.0", "10.1.2.1", "255.255.0.0"), 0);
  ASSERT_EQ(route_add("v0", 5, "10.8.0.0", "10.1.2.1", "255.255.0.0"), 0);
  ASSERT_EQ(route_add("v0", 0, "10.7.0.0", "", "255.255.0.0"), 0);
  ASSERT_EQ(route_add("v0", 0, "10.6.0.0", "0.0.0.0", "255.255.0.0"), 0);
  ASSERT_EQ(route_add("v0", 0, "10.5.5.5", "10.1.2.1", ""), 0);
  ASSERT_EQ(route_add("v0", 2, "", "10.1.2.1", ""), 0);
  std::string r = routes();
  // The needle runs to the end of the line, so it matches only if nothing, a metric in particular,
  // follows the device name.
  EXPECT_TRUE(has(r, "10.9.0.0/16 via 10.1.2.1 dev v0 \n")) << r;  // metric 0 shows none
  EXPECT_TRUE(has(r, "10.8.0.0/16 via 10.1.2.1 dev v0 metric 5")) << r;
  EXPECT_TRUE(has(r, "10.7.0.0/16 dev v0 scope link")) << r;
  EXPECT_TRUE(has(r, "10.6.0.0/16 dev v0 scope link")) << r;
  EXPECT_TRUE(has(r, "10.5.5.5 via 10.1.2.1 dev v0")) << r;
  EXPECT_TRUE(has(r, "default via 10.1.2.1 dev v0 metric 2")) << r;
}

TEST_F(Routes, DeletesTheRouteItNames) {
  ASSERT_EQ(route_add("v0", 3, "10.9.0.0", "10.1.2.1", "255.255.0.0"), 0);
  ASSERT_EQ(route_add("v0", 4, "10.9.0.0", "10.1.2.1", "255.255.0.0"), 0);
  // The two routes differ in nothing but the metric, so the delete has to match on it. Repeating
  // the delete must fail rather than take the route with metric 3 instead.
  ASSERT_EQ(route_del("v0", 4, "10.9.0.0", "10.1.2.1", "255.255.0.0"), 0);
  std::string r = routes();
  EXPECT_TRUE(has(r, "10.9.0.0/16 via 10.1.2.1 dev v0 metric 3")) << r;
  EXPECT_FALSE(has(r, "metric 4")) << r;
  EXPECT_EQ(route_del("v0", 4, "10.9.0.0", "10.1.2.1", "255.255.0.0"), -1);

  ASSERT_EQ(route_add("v0", 0, "", "10.1.2.1", "255.255.255.0"), 0);  // mask ignored
  EXPECT_TRUE(has(routes(), "default via 10.1.2.1 dev v0")) << routes();
  ASSERT_EQ(route_del("v0", 0, "", "10.1.2.1", ""), 0);
  EXPECT_FALSE(has(routes(), "default")) << routes();
}

TEST_F(Routes, LoopbackNetworkAsBootSetsItUp) {
  ASSERT_EQ(ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0"), 0);
  ASSERT_EQ(route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0"), 0);
  EXPECT_TRUE(has(routes(), "127.0.0.0/8 dev lo scope link")) << routes();
}

TEST_F(Routes, RefusesBadOperands) {
  EXPECT_EQ(route_add("v0", 0, "10.9.0.0", "10.1.2.1", "255.0.255.0"), -1);  // holes in the mask
  EXPECT_EQ(route_add("v0", 0, "10.9.1.0", "10.1.2.1", "255.255.0.0"), -1);  // host bits set
  EXPECT_EQ(route_add("v0", 0, "10.9.0", "10.1.2.1", "255.255.0.0"), -1);
  EXPECT_EQ(route_add("v0", 0, "10.9.0.0", "gw", "255.255.0.0"), -1);
  EXPECT_EQ(route_add("v0", -1, "10.9.0.0", "10.1.2.1", "255.255.0.0"), -1);
  for (const char *name : {"averyveryverylongname", "a/b"})
    EXPECT_EQ(route_add(name, 0, "10.9.0.0", "10.1.2.1", "255.255.0.0"), -1) << name;
  EXPECT_FALSE(has(routes(), "10.9.")) << routes();
}

TEST_F(Net, MacAddressesAreParsedStrictly) {
  // The first octet 02 marks a locally administered unicast address. With its lowest bit set it
  // would be a multicast address, which the kernel does not accept for an interface.
  ASSERT_EQ(set_hwaddr("v0", "02:11:22:33:44:55"), 0);
  EXPECT_EQ(get_hwaddr("v0"), "02:11:22:33:44:55");
  ASSERT_EQ(set_hwaddr("v0", "02:AA:bb:CC:dd:EE"), 0);
  EXPECT_EQ(get_hwaddr("v0"), "02:aa:bb:cc:dd:ee");  // read back in lower case
  for (const char *bad : {"", "02:11:22:33:44", "02-11-22-33-44-55", "02:11:22:33:44:5g",
                          "02:11:22:33:44:55:66", "2:11:22:33:44:55", " 02:11:22:33:44:55",
                          "02:11:22:33:44:55 ", "0211.2233.4455"})
    EXPECT_EQ(set_hwaddr("v0", bad), -1) << bad;
  EXPECT_EQ(get_hwaddr("v0"), "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(set_hwaddr("a/b", "02:11:22:33:44:55"), -1);
  EXPECT_EQ(get_hwaddr("nosuch0"), "");
  EXPECT_EQ(get_hwaddr("a/b"), "");
}

TEST_F(Net, ListsInterfacesInIndexOrder) {
  EXPECT_EQ(getIfLists(), "lo v1 v0");  // the peer is created first
  // By name brx would come before lo; as the newest device it has the highest index and must come
  // last.
  ip({"link", "add", "brx", "type", "bridge"});
  EXPECT_EQ(getIfLists(), "lo v1 v0 brx");
}

TEST_F(Net, MtuAndQueueLengthFromSettings) {
  sandbox::fresh_nvram_dirs();
  EXPECT_EQ(getMTU("v0"), "1500");
  EXPECT_EQ(getTXQ("v0"), "1000");
  nvram_set("v0_mtu", "1492");
  nvram_set("v0_txq", "64");
  EXPECT_EQ(getMTU("v0"), "1492");
  EXPECT_EQ(getTXQ("v0"), "64");
  // a value that is no size falls back to the default
  for (const char *bad : {"", "abc", "1492; reboot", "99999", "-1", "10"}) {
    // The number 1492 followed by more text shows that the whole value must parse, while 99999 and
    // 10 are well-formed numbers that fail on range alone.
    nvram_set("v0_mtu", bad);
    EXPECT_EQ(getMTU("v0"), "1500") << bad;
  }
}

TEST_F(Net, BridgeWithPortsAndSpanningTreeValues) {
  ASSERT_EQ(br_add_bridge("brt0"), 0);
  EXPECT_TRUE(ifexists("brt0"));
  EXPECT_EQ(br_add_bridge("brt0"), -1);  // already there

  ASSERT_EQ(br_set_stp_state("brt0", 1), 0);
  EXPECT_EQ(sysfs("brt0/bridge/stp_state"), "1");
  ASSERT_EQ(br_set_bridge_prio("brt0", 4096), 0);
  EXPECT_EQ(sysfs("brt0/bridge/priority"), "4096");
  ASSERT_EQ(br_set_bridge_max_age("brt0", 10), 0);
  EXPECT_EQ(sysfs("brt0/bridge/max_age"), "1000");  // hundredths of a second
  ASSERT_EQ(br_set_bridge_forward_delay("brt0", 4), 0);
  EXPECT_EQ(sysfs("brt0/bridge/forward_delay"), "400");
  // 100 seconds lies above the kernel's limit of 40 for this timer. The error has to reach the
  // caller, and the earlier 10 seconds must stay in force.
  EXPECT_EQ(br_set_bridge_max_age("brt0", 100), -1);  // the kernel's range holds
  EXPECT_EQ(sysfs("brt0/bridge/max_age"), "1000");
  ASSERT_EQ(br_set_stp_state("brt0", 0), 0);
  EXPECT_EQ(sysfs("brt0/bridge/stp_state"), "0");

  ASSERT_EQ(br_add_interface("brt0", "v0"), 0);
  EXPECT_EQ(br_master_of("v0"), "brt0");
  EXPECT_EQ(br_master_of("v1"), "");
  ASSERT_EQ(br_set_port_prio("brt0", "v0", 5), 0);
  EXPECT_EQ(sysfs("brt0/brif/v0/priority"), "5");
  ASSERT_EQ(br_set_port_hairpin("brt0", "v0", 1), 0);
  EXPECT_EQ(sysfs("brt0/brif/v0/hairpin_mode"), "1");
  ASSERT_EQ(br_set_path_cost("brt0", "v0", 33), 0);
  EXPECT_EQ(sysfs("brt0/brif/v0/path_cost"), "33");
  EXPECT_EQ(br_set_port_stp("brt0", "v0", 0), 0);
  EXPECT_EQ(br_set_port_stp("brt0", "v0", 1), 0);

  // v1 is no port of brt0
  EXPECT_EQ(br_set_port_prio("brt0", "v1", 5), -1);
  EXPECT_EQ(br_set_port_stp("brt0", "v1", 1), -1);
  EXPECT_EQ(br_del_interface("brt0", "v1"), -1);
  EXPECT_EQ(br_add_interface("brt0", "nosuch0"), -1);

  ASSERT_EQ(br_del_interface("brt0", "v0"), 0);
  EXPECT_EQ(br_master_of("v0"), "");

  // The kernel's SIOCBRDELBR call answers EBUSY for a bridge that is up, so passing the request
  // straight on would not be enough for the next step.
  ASSERT_EQ(ifconfig("brt0", IFUP), 0);
  ASSERT_EQ(br_del_bridge("brt0"), 0);  // even while it is up
  EXPECT_FALSE(ifexists("brt0"));
  EXPECT_EQ(br_del_bridge("brt0"), -1);
}

TEST_F(Net, BridgeOperationsCheckEveryName) {
  for (const char *name : bad_names) {
    EXPECT_EQ(br_add_bridge(name), -1) << name;
    EXPECT_EQ(br_del_bridge(name), -1) << name;
    EXPECT_EQ(br_set_stp_state(name, 1), -1) << name;
    EXPECT_EQ(br_set_port_prio("brt0", name, 1), -1) << name;
    EXPECT_EQ(br_master_of(name), "") << name;
  }
  // From here on brt0 is a real bridge and v0 a real device, so the refusals below cannot come
  // from a missing one.
  ASSERT_EQ(br_add_bridge("brt0"), 0);
  // a port name that walks out of brif/ is refused before any path is built
  EXPECT_EQ(br_set_path_cost("brt0", "../../v0", 1), -1);
  EXPECT_EQ(br_add_interface("brt0", "../v0"), -1);
  EXPECT_EQ(br_master_of("v0"), "");
}

}  // namespace
