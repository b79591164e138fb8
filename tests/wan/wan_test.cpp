// The uplink's pure parts: the DHCP client's command line, the MTU rules,
// the address-clash test, the DNS server list and the event text helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lan/store_fixture.h"
#include "network/wan/wan.h"
#include "platform/nvram.h"
#include "platform/uplink.h"

namespace {

// Flattens an argument vector into one string so that a whole command line is compared at once and
// a mismatch prints readably. An argument holding a blank looks the same as two arguments here,
// and empty strings at the front leave no trace because the separator depends on r being
// non-empty.
std::string join(const std::vector<std::string> &v) {
  std::string r;
  for (const std::string &s : v) r += (r.empty() ? "" : " ") + s;
  return r;
}

// One row: the store settings, the pid file handed to the builder and the full command line
// wanted. It keeps raw pointers, so any string passed by c_str() must outlive the run, as the
// namespace-scope strings below do.
struct argv_case {
  const char *name;
  std::vector<std::pair<const char *, const char *>> settings;
  const char *pidfile;
  const char *expected;
};

class DhcpArgv : public StoreTest, public ::testing::WithParamInterface<argv_case> {};

constexpr const char *kBase = "udhcpc -i eth1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes";

// A DHCP option holds at most 255 bytes: 510 hex digits, or a user class
// of 255 bytes; udhcpc refuses its whole command line for more.
const std::string hex510(510, 'a'), hex512(512, 'a'), class255(255, 'u'), class256(256, 'u');
// Needs hex510 to be initialised first, which holds because it is defined earlier in the same
// file. The options stand in the order the builder emits them: 0x5a, 0x3d, then 0x4d.
const std::string at_the_bound = std::string(kBase) + " -x 0x5a:" + hex510 + " -x 0x3d:" + hex510 + " -x 0x4d:" +
                                 [] {
                                   std::string h;
                                   // 'u' is 0x75, so 255 rounds give the 510 digits expected for
                                   // class255 once it is hex encoded.
                                   for (int i = 0; i < 255; i++) h += "75";
                                   return h;
                                 }();

// The settings must be in the store before the call, since the builder takes its options from
// there and gets only the interface and pid file from the row.
TEST_P(DhcpArgv, BuildsTheCommandLine) {
  const argv_case &c = GetParam();
  for (const auto &[k, v] : c.settings) nvram_set(k, v);
  EXPECT_EQ(join(dhcp_client_argv("eth1", c.pidfile, "")), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DhcpArgv,
    ::testing::Values(
        argv_case{"ClasslessRoutesByDefault", {}, "",
                  "udhcpc -i eth1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -O msstaticroutes -O staticroutes"},
        argv_case{"MainClientOptions",
                  {{"dhcpc_121", "0"}, {"wan_hostname", "rtr1"}, {"dhcpc_vendorclass", "myvendor"},
                   {"dhcpc_requestip", "10.0.0.7"}},
                  "",
                  "udhcpc -i eth1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -V myvendor -r 10.0.0.7 "
                  "-x hostname:rtr1"},
        argv_case{"SecondaryClientSendsNoNameNorAddress",
                  {{"dhcpc_121", "0"}, {"wan_hostname", "rtr1"}, {"dhcpc_vendorclass", "v"},
                   {"dhcpc_requestip", "10.0.0.7"}},
                  "/var/run/udhcpc_tv.pid", "udhcpc -i eth1 -p /var/run/udhcpc_tv.pid -s /tmp/dhcpc -O routes"},
        argv_case{"AuthenticationOptions",
                  {{"dhcpc_121", "0"}, {"wan_proto", "dhcp_auth"}, {"dhcp_authentication", "0a1B"},
                   {"dhcp_clientid", "01aabbcc"}, {"dhcpc_vendorclass", "v"}, {"dhcp_userclass", "ABC"}},
                  "",
                  "udhcpc -i eth1 -p /var/run/udhcpc.pid -s /tmp/dhcpc -O routes -x 0x5a:0a1B -x 0x3d:01aabbcc "
                  "-V v -x 0x4d:414243"},
        // udhcpc would exit on a malformed hex string: such values are left out.
        argv_case{"BadValuesAreLeftOut",
                  {{"dhcpc_121", "0"}, {"wan_proto", "dhcp_auth"}, {"dhcp_authentication", "xyz"},
                   {"dhcp_clientid", "abc"}, {"wan_hostname", "bad name"}, {"dhcpc_requestip", "10.0.0.256"},
                   {"dhcpc_vendorclass", "a\nb"}},
                  "", kBase},
        argv_case{"OptionsUpToTheirBound",
                  {{"dhcpc_121", "0"}, {"wan_proto", "dhcp_auth"}, {"dhcp_authentication", hex510.c_str()},
                   {"dhcp_clientid", hex510.c_str()}, {"dhcp_userclass", class255.c_str()}},
                  "", at_the_bound.c_str()},
        argv_case{"OverlongOptionsAreLeftOut",
                  {{"dhcpc_121", "0"}, {"wan_proto", "dhcp_auth"}, {"dhcp_authentication", hex512.c_str()},
                   {"dhcp_clientid", hex512.c_str()}, {"dhcp_userclass", class256.c_str()}},
                  "", kBase}),
    [](const auto &info) { return std::string(info.param.name); });

// Refusal is an empty vector, not a shortened command line, so a caller has to test for empty
// before running the result.
TEST_F(StoreTest, DhcpArgvRefusesABadInterface) {
  EXPECT_TRUE(dhcp_client_argv("eth1 -s /bin/evil", "", "").empty());
  EXPECT_TRUE(dhcp_client_argv("", "", "").empty());
}

struct mtu_case {
  const char *proto;
  const char *enable;  // nullptr: unset
  const char *mtu;
  const char *want_enable;
  const char *want_mtu;
};

class WanMtu : public StoreTest, public ::testing::WithParamInterface<mtu_case> {};

// settle_wan_mtu corrects the store in place, so the result is read back from the same two keys. A
// null want_enable compares as the empty string.
TEST_P(WanMtu, FollowsTheRulesOfTheType) {
  const mtu_case &c = GetParam();
  if (c.enable) nvram_set("mtu_enable", c.enable);
  nvram_set("wan_mtu", c.mtu);
  settle_wan_mtu(c.proto);
  EXPECT_EQ(nvram_safe_get("mtu_enable"), c.want_enable ? c.want_enable : "");
  EXPECT_EQ(nvram_safe_get("wan_mtu"), c.want_mtu);
}

// For PPPoE the switch is forced to "1" and the value held between 576 and 1492, which is 1500
// less 8 bytes of PPPoE and PPP headers. With the switch at "0" the stored number is replaced by
// the type's default: 1460 for pptp, 1500 for dhcp, even over a stored 1400. With it at "1" a low
// value is raised to the floor, so l2tp goes from 1000 to 1200 and static from 300 to 576. Text
// that is no number ends as 1500 for dhcp.
INSTANTIATE_TEST_SUITE_P(Table, WanMtu,
                         ::testing::Values(mtu_case{"pppoe", "0", "1500", "1", "1492"},
                                           mtu_case{"pppoe", "1", "1500", "1", "1492"},
                                           mtu_case{"pppoe_dual", "1", "400", "1", "576"},
                                           mtu_case{"pppoe", "1", "1400", "1", "1400"},
                                           mtu_case{"pptp", "0", "1500", "0", "1460"},
                                           mtu_case{"l2tp", "1", "1000", "1", "1200"},
                                           mtu_case{"dhcp", "0", "1400", "0", "1500"},
                                           mtu_case{"dhcp", "1", "1400", "1", "1400"},
                                           mtu_case{"static", "1", "300", "1", "576"},
                                           mtu_case{"dhcp", "1", "junk", "1", "1500"}));

struct clash_case {
  const char *wan_ip, *wan_mask, *lan_ip, *lan_mask;
  bool clash;
};

class Clash : public ::testing::TestWithParam<clash_case> {};

TEST_P(Clash, SameNetOnEitherMask) {
  const clash_case &c = GetParam();
  EXPECT_EQ(wan_lan_clash(c.wan_ip, c.wan_mask, c.lan_ip, c.lan_mask), c.clash);
}

INSTANTIATE_TEST_SUITE_P(Table, Clash,
                         ::testing::Values(clash_case{"192.168.1.10", "255.255.255.0", "192.168.1.1", "255.255.255.0", true},
                                           clash_case{"10.0.0.2", "255.0.0.0", "192.168.1.1", "255.255.255.0", false},
                                           // A PPP /32 only clashes when the LAN's net holds it.
                                           clash_case{"192.168.1.77", "255.255.255.255", "192.168.1.1", "255.255.255.0", true},
                                           clash_case{"100.64.3.9", "255.255.255.255", "192.168.1.1", "255.255.255.0", false},
                                           clash_case{"192.168.1.10", "255.255.0.0", "192.168.2.1", "255.255.255.0", true},
                                           clash_case{"0.0.0.0x", "255.0.0.0", "192.168.1.1", "255.255.255.0", false}));

TEST_F(StoreTest, DnsListDropsRepeatsAndNonAddresses) {
  set({{"wan_dns", "9.9.9.9 1.1.1.1"},
       {"wan_get_dns", "1.1.1.1 8.8.8.8 evil\nnameserver 6.6.6.6 2001:db8::53"},
       {"ipv6_enable", "1"},
       {"ipv6_get_dns", "2001:db8::53 2001:db8::54"}});
  EXPECT_EQ(join(get_dns_list(0)), "9.9.9.9 1.1.1.1 8.8.8.8 6.6.6.6 2001:db8::53 2001:db8::54");
  EXPECT_EQ(join(get_dns_list(2)), "2001:db8::53 2001:db8::54");
  nvram_set("ipv6_enable", "0");
  // 2001:db8::53 remains with IPv6 off because wan_get_dns lists it too; 2001:db8::54 stands only
  // in ipv6_get_dns and goes.
  EXPECT_EQ(join(get_dns_list(1)), "9.9.9.9 1.1.1.1 8.8.8.8 6.6.6.6 2001:db8::53");
}

TEST(EventText, GetenvNospaceRemovesBlanksAndBounds) {
  // Clears any inherited value, so that the unset case is really tested; it must give no value, as
  // distinct from an empty string.
  unsetenv("WAN_TEST_VAR");
  EXPECT_FALSE(getenv_nospace("WAN_TEST_VAR").has_value());
  setenv("WAN_TEST_VAR", " 1.1.1.1 \t", 1);
  EXPECT_EQ(getenv_nospace("WAN_TEST_VAR"), "1.1.1.1");
  setenv("WAN_TEST_VAR", std::string(300, 'a').c_str(), 1);
  // A long value is cut to 127 characters, not rejected.
  EXPECT_EQ(getenv_nospace("WAN_TEST_VAR")->size(), 127u);
  // The environment belongs to the whole process, so the variable would otherwise reach later
  // tests.
  unsetenv("WAN_TEST_VAR");
}

// Stripping works from the end over both \r and \n and stops at the first other character: the
// first input loses three characters but keeps its inner line break. A string of nothing but line
// ends becomes empty.
TEST(EventText, ChompRemovesOnlyTrailingLineEnds) {
  EXPECT_EQ(chomp("a\nb\r\n\n"), "a\nb");
  EXPECT_EQ(chomp("plain"), "plain");
  EXPECT_EQ(chomp("\n"), "");
}

}  // namespace
