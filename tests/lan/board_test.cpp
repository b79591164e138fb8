// Board facts from the store, and the LAN layout chosen from them.
#include <gtest/gtest.h>

#include <string>

#include "lan/store_fixture.h"
#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/nvram.h"

namespace {

using BoardTest = StoreTest;

// One row is the store before the call and the layout expected after it. The name becomes the
// test's suffix, so it must be unique and hold just letters, digits and underscores.
struct layout_case {
  const char *name;
  const char *brand;
  const char *proto;
  const char *sta;  // wlan0_mode
  const char *wan_ifname2;
  // The complete list, WAN port included: choosing ixp1 as WAN does not take it out of here.
  const char *members;
  const char *wan;
};

class LayoutTest : public StoreTest, public ::testing::WithParamInterface<layout_case> {};

constexpr const char *any_board = "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";
// This board has no ixp1, which is why its default WAN port is ixp0.
constexpr const char *board_10511 = "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm";

TEST_P(LayoutTest, MembersAndWanPort) {
  const layout_case &c = GetParam();
  set({{"router_brand", c.brand}, {"wan_proto", c.proto}, {"wlan0_mode", c.sta},
       {"wan_ifname2", c.wan_ifname2}});
  lan_layout l = lan_interface_layout();
  // Compared as one string, so the order of the names counts as well as the set.
  EXPECT_EQ(l.lan_ifnames, c.members);
  EXPECT_EQ(l.wan_ifname, c.wan);
}

// The rows fix the precedence. A disabled, 3g or phone WAN and a sta or wet radio leave the WAN
// port empty, even when wan_ifname2 names one. Otherwise a valid wan_ifname2 wins, and an unusable
// one falls back to the board's default: "eth0;reboot" gives ixp1.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutTest,
    ::testing::Values(
        layout_case{"generic_dhcp", nullptr, "dhcp", "ap", nullptr, any_board, "ixp1"},
        layout_case{"generic_unset_proto", nullptr, nullptr, nullptr, nullptr, any_board, "ixp1"},
        layout_case{"b10511_dhcp", "10511", "dhcp", "ap", "", board_10511, "ixp0"},
        layout_case{"generic_disabled", nullptr, "disabled", "ap", "eth1", any_board, ""},
        layout_case{"b10511_3g", "10511", "3g", nullptr, nullptr, board_10511, ""},
        layout_case{"iphone", nullptr, "iphone", nullptr, nullptr, any_board, ""},
        layout_case{"android", nullptr, "android", nullptr, nullptr, any_board, ""},
        layout_case{"station", nullptr, "dhcp", "sta", nullptr, any_board, ""},
        layout_case{"client_bridge", "10511", "static", "wet", "eth0", board_10511, ""},
        layout_case{"wan_ifname2", nullptr, "pppoe", "ap", "eth1", any_board, "eth1"},
        layout_case{"b10511_wan_ifname2", "10511", "dhcp", nullptr, "eth0", board_10511, "eth0"},
        layout_case{"bad_wan_ifname2", nullptr, "dhcp", nullptr, "eth0;reboot", any_board, "ixp1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, ClientInterfaces) {
  EXPECT_EQ(getSTA(), "");
  EXPECT_EQ(getWET(), "");
  set({{"wlan0_mode", "ap"}, {"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0.2_mode", "sta"},
       {"wlan1_mode", "wet"}});
  // wlan0 itself is an access point, so the search has to go on into its wlan0_vifs to find the
  // client.
  EXPECT_EQ(getSTA(), "wlan0.2");
  EXPECT_EQ(getWET(), "wlan1");
  nvram_set("wlan0_net_mode", "disabled");  // a radio switched off has no clients
  // wlan0.2 still says sta but goes down with its parent radio, and wlan1 is wet, which does not
  // count as a station.
  EXPECT_EQ(getSTA(), "");
  nvram_set("wlan2_mode", "sta");
  EXPECT_EQ(getSTA(), "wlan2");
}

TEST_F(BoardTest, BridgeOfInterface) {
  // With nothing stored at all the answer is still a usable bridge name.
  EXPECT_EQ(getBridge("eth1"), "br0");
  set({{"lan_ifname", "br0"}, {"bridgesif", "EOP1>eth1>1>0>0>10 br1>eth1>2 br2>wlan0>3"}});
  // The first entry naming eth1 is the EOP1 one. It is passed over and the search goes on to br1.
  EXPECT_EQ(getBridge("eth1"), "br1");
  EXPECT_EQ(getBridge("wlan0"), "br2");
  // A port in no entry belongs to the LAN bridge.
  EXPECT_EQ(getBridge("eth2"), "br0");
  nvram_set("bridgesif", "br;x>eth1");
  // An entry with an unusable bridge name is not returned, so eth1 falls back to br0.
  EXPECT_EQ(getBridge("eth1"), "br0");
}

// An entry reads name, STP, priority, MTU, forward delay, max age: br1 has a forward delay of 4
// and a max age of 10. Missing or empty fields take the defaults of 15 and 20.
TEST_F(BoardTest, SpanningTreeValues) {
  EXPECT_EQ(getBridgeSTP("br0"), 0);
  nvram_set("lan_stp", "1");
  EXPECT_EQ(getBridgeSTP("br0"), 1);
  EXPECT_EQ(getBridgeMaxAge("br0"), 20);
  EXPECT_EQ(getBridgeForwardDelay("br0"), 15);
  set({{"bridges", "br1>Off>32768>1500>4>10 br2>STP br0>RSTP>>>7>30 br3>On>>>99>1"}});
  EXPECT_EQ(getBridgeSTPType("br1"), "Off");
  EXPECT_EQ(getBridgeSTP("br1"), 0);
  EXPECT_EQ(getBridgeForwardDelay("br1"), 4);
  EXPECT_EQ(getBridgeMaxAge("br1"), 10);
  // "STP" switches it on just as "On" does, and an entry may stop after that field.
  EXPECT_EQ(getBridgeSTP("br2"), 1);
  EXPECT_EQ(getBridgeMaxAge("br2"), 20);
  EXPECT_EQ(getBridgeSTPType("br0"), "RSTP");  // the entry wins over lan_stp
  EXPECT_EQ(getBridgeForwardDelay("br0"), 7);
  EXPECT_EQ(getBridgeMaxAge("br0"), 30);
  EXPECT_EQ(getBridgeForwardDelay("br3"), 15);  // out of range
  EXPECT_EQ(getBridgeMaxAge("br3"), 20);
  // lan_stp is still 1 here, but it does not speak for a bridge without an entry.
  EXPECT_EQ(getBridgeSTP("br9"), 0);
}

TEST_F(BoardTest, RouterBrand) {
  EXPECT_EQ(getRouterBrand(), 0);
  nvram_set("router_brand", "10511");
  EXPECT_EQ(getRouterBrand(), 10511);
  nvram_set("router_brand", "10511x");
  // One trailing character voids the whole value; the leading digits are not used.
  EXPECT_EQ(getRouterBrand(), 0);
  // long is 32 bits on the board: a larger number is no board of ours.
  nvram_set("router_brand", "2147483647");
  EXPECT_EQ(getRouterBrand(), 2147483647L);
  nvram_set("router_brand", "2147483648");
  EXPECT_EQ(getRouterBrand(), 0);
}

TEST_F(BoardTest, BridgeOfPortCountsEopEntries) {
  // Unlike getBridge, bridge_of_port does not skip entries marked "EOP".
  set({{"bridgesif", "EOP1>bond0>3 br1>bond1 br2 br3>bond2"}});
  EXPECT_EQ(bridge_of_port("bond0").value_or("<none>"), "EOP1");
  EXPECT_EQ(bridge_of_port("bond1").value_or("<none>"), "br1");
  // The walk ends at the first entry without a port.
  EXPECT_EQ(bridge_of_port("bond2").value_or("<none>"), "<none>");
  // getBridge skips the EOP1 entry that bridge_of_port just returned, and ends at the default
  // bridge.
  EXPECT_EQ(getBridge("bond0"), "br0");
}

// The extra key is an optional second setting; null means the row needs none.
struct face_case {
  const char *proto;
  const char *extra_key;
  const char *extra_value;
  const char *face;
};

TEST_F(BoardTest, WanFace) {
  const face_case cases[] = {
      {"dhcp", nullptr, nullptr, "vlan2"},
      {"static", "wlan0_mode", "sta", "wlan0"},
      {"pppoe", nullptr, nullptr, "ppp0"},
      {"pptp", "pppd_pppifname", "ppp3", "ppp3"},
      {"l2tp", "pppd_pppifname", "ppp;x", "ppp0"},
      {"3g", "3gdata", "qmi", "wwan0"},
      {"3g", "3gdata", "", "ppp0"},
      {"disabled", nullptr, nullptr, "br0"},
  };
  for (const face_case &c : cases) {
    // Keys of one row must not reach the next: wlan0_mode=sta from the static row could otherwise
    // decide the pppoe row.
    nvram_clear();
    set({{"wan_ifname", "vlan2"}, {"lan_ifname", "br0"}, {"wan_proto", c.proto}});
    if (c.extra_key) nvram_set(c.extra_key, c.extra_value);
    EXPECT_EQ(safe_get_wan_face(), c.face) << c.proto;
  }
  nvram_clear();
  set({{"wan_proto", "dhcp"}, {"wan_ifname", "eth0 x"}});
  // An unusable WAN name gives an empty string, not some other interface.
  EXPECT_EQ(safe_get_wan_face(), "");
}

TEST_F(BoardTest, WanAddress) {
  EXPECT_EQ(get_wan_ipaddr(), "0.0.0.0");
  set({{"wan_proto", "dhcp"}, {"wan_ipaddr", "203.0.113.5"}, {"pptp_get_ip", "10.0.0.2"},
       {"l2tp_get_ip", "10.0.0.3"}});
  EXPECT_EQ(get_wan_ipaddr(), "203.0.113.5");
  nvram_set("wan_proto", "pptp");
  // Tunnel protocols have their own address keys; wan_ipaddr is still stored but not used.
  EXPECT_EQ(get_wan_ipaddr(), "10.0.0.2");
  nvram_set("wan_proto", "l2tp");
  EXPECT_EQ(get_wan_ipaddr(), "10.0.0.3");
  nvram_set("wan_proto", "disabled");
  // The three addresses are still in the store, so the protocol alone decides this.
  EXPECT_EQ(get_wan_ipaddr(), "0.0.0.0");
  set({{"wan_proto", "static"}, {"wan_ipaddr", "1.2.3.4;x"}});
  EXPECT_EQ(get_wan_ipaddr(), "0.0.0.0");
}

TEST_F(BoardTest, PortMapping) {
  // Left uninitialised on purpose of the check below: getPortMapping has to fill all six places
  // even when nothing is stored.
  int p[6];
  getPortMapping(p);
  EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  nvram_set("port_mapping", "4 3 2 1 0 8");
  getPortMapping(p);
  EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{4, 3, 2, 1, 0, 8}));
  nvram_set("port_mapping", "4 3 2 1 0");
  getPortMapping(p);
  // Five numbers instead of six drop the whole list. The identity order is written over the 4 3 2
  // 1 0 8 left by the call before.
  EXPECT_EQ(std::vector<int>(p, p + 6), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
