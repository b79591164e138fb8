// MAC arithmetic and the WAN address derived from the board's base address.
#include <gtest/gtest.h>

#include <string>

#include "lan/store_fixture.h"
#include "network/lan/lan.h"
#include "platform/board.h"

namespace {

// Pins down MAC stepping, the test for a usable MAC and the choice of WAN address, mostly through
// tables. Each step row goes through MAC_ADD or MAC_SUB, and both the result and the string left
// behind are checked. Each WAN row fills a store of its own and compares compute_wan_hwaddr() with
// the address it wants, so the rows together show which key decides in which setting.
struct step_case {
  const char *in;
  int delta;
  bool ok;
  const char *out;
};

class MacStep : public ::testing::TestWithParam<step_case> {};

TEST_P(MacStep, StepsOverAllBytes) {
  const step_case &c = GetParam();
  std::string mac = c.in;
  // Only the sign of delta counts: 2 would still step once, and 0 would go down to MAC_SUB.
  bool ok = c.delta > 0 ? MAC_ADD(mac) : MAC_SUB(mac);
  EXPECT_EQ(ok, c.ok);
  // Checked after a refusal too, so bad input must come back untouched. On success the form is
  // normalised: "001122334455" returns as "00:11:22:33:44:56", with colons and capital letters.
  EXPECT_EQ(mac, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MacStep,
    ::testing::Values(step_case{"00:11:22:33:44:55", 1, true, "00:11:22:33:44:56"},
                      step_case{"00:11:22:33:44:FF", 1, true, "00:11:22:33:45:00"},
                      step_case{"00:11:22:FF:FF:FF", 1, true, "00:11:23:00:00:00"},
                      step_case{"FF:FF:FF:FF:FF:FF", 1, true, "00:00:00:00:00:00"},
                      step_case{"aa:bb:cc:dd:ee:ff", 1, true, "AA:BB:CC:DD:EF:00"},
                      step_case{"001122334455", 1, true, "00:11:22:33:44:56"},
                      step_case{"00:11:22:33:45:00", -1, true, "00:11:22:33:44:FF"},
                      step_case{"02:00:00:00:00:00", -1, true, "01:FF:FF:FF:FF:FF"},
                      step_case{"00:00:00:00:00:00", -1, true, "FF:FF:FF:FF:FF:FF"},
                      // Not a MAC: left as it was.
                      step_case{"", 1, false, ""},
                      step_case{"00:11:22:33:44", 1, false, "00:11:22:33:44"},
                      step_case{"00-11-22-33-44-55", 1, false, "00-11-22-33-44-55"},
                      step_case{"00:11:22:33:44:5g", -1, false, "00:11:22:33:44:5g"},
                      step_case{"0011223344556", 1, false, "0011223344556"}));

TEST(MacUsable, RefusesWhatNoInterfaceMayCarry) {
  EXPECT_TRUE(mac_usable("00:11:22:33:44:55"));
  EXPECT_TRUE(mac_usable("02:AB:cd:33:44:55"));
  EXPECT_TRUE(mac_usable("001122334455"));
  EXPECT_FALSE(mac_usable("00:00:00:00:00:00"));
  EXPECT_FALSE(mac_usable("FF:FF:FF:FF:FF:FF"));
  EXPECT_FALSE(mac_usable("01:00:5e:00:00:01"));  // group address
  EXPECT_FALSE(mac_usable(""));
  EXPECT_FALSE(mac_usable("garbage"));
}

// A nullptr field leaves its key unset, while "" stores an empty value; et1 uses both.
struct wan_case {
  const char *name;
  const char *brand;
  const char *proto;
  const char *port_swap;
  const char *et0;
  const char *et1;
  const char *want;
};

// StoreTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class WanHwaddr : public StoreTest, public ::testing::WithParamInterface<wan_case> {};

TEST_P(WanHwaddr, FollowsBoardProtoAndPortSwap) {
  const wan_case &c = GetParam();
  set({{"router_brand", c.brand},
       {"wan_proto", c.proto},
       {"port_swap", c.port_swap},
       {"et0macaddr", c.et0},
       {"et1macaddr", c.et1}});
  EXPECT_EQ(compute_wan_hwaddr(), c.want) << c.name;
}

// With port_swap at 1, a valid et1 gives et1 plus one (99 becomes 9A), and an empty or malformed
// one gives et0 plus two (55 becomes 57). Brand 48409 and a disabled WAN return et0 unchanged even
// then. The names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, WanHwaddr,
    ::testing::Values(
        wan_case{"plus_one", nullptr, "dhcp", nullptr, "00:11:22:33:44:55", nullptr,
                 "00:11:22:33:44:56"},
        wan_case{"carry", nullptr, "dhcp", "0", "00:11:22:33:44:ff", nullptr,
                 "00:11:22:33:45:00"},
        wan_case{"board_48409_system", "48409", "dhcp", "1", "00:11:22:33:44:55",
                 "00:11:22:33:44:99", "00:11:22:33:44:55"},
        wan_case{"disabled_system", nullptr, "disabled", "1", "00:11:22:33:44:55",
                 "00:11:22:33:44:99", "00:11:22:33:44:55"},
        wan_case{"swap_et1_plus_one", nullptr, "pppoe", "1", "00:11:22:33:44:55",
                 "00:11:22:33:44:99", "00:11:22:33:44:9A"},
        wan_case{"swap_no_et1_plus_two", nullptr, "static", "1", "00:11:22:33:44:55", "",
                 "00:11:22:33:44:57"},
        wan_case{"swap_bad_et1_plus_two", nullptr, "static", "1", "00:11:22:33:44:55",
                 "x;reboot", "00:11:22:33:44:57"},
        wan_case{"bare_et0", nullptr, "dhcp", nullptr, "0011223344FF", nullptr,
                 "00:11:22:33:45:00"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
