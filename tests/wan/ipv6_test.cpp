// The IPv6 services' pure parts: prefix derivation, the client file's
// delegation and raw options, the DUID bytes and the state keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lan/store_fixture.h"
#include "network/wan/ipv6.h"
#include "platform/nvram.h"

namespace {

using Ipv6Files = StoreTest;

// The length need not fall on a group boundary: at /56 the fourth group 02ff keeps its high byte
// and becomes 200. /128 keeps the whole address and /0 leaves "::". Text that is no IPv6 address,
// an IPv4 address or an empty string, gives no value rather than a zero prefix.
TEST(Ipv6Prefix, ClearsTheBitsAfterTheLength) {
  struct row {
    const char *addr;
    int len;
    const char *prefix;
  };
  for (const row &r : {row{"2001:db8:1:2::1", 48, "2001:db8:1::"}, row{"2001:db8:1:2::1", 64, "2001:db8:1:2::"},
                       row{"2001:db8:1:2ff::1", 56, "2001:db8:1:200::"}, row{"2001:db8::1", 128, "2001:db8::1"},
                       row{"2001:db8::1", 0, "::"}}) {
    auto p = ipv6_prefix_of(r.addr, r.len);
    ASSERT_TRUE(p) << r.addr;
    EXPECT_EQ(*p, r.prefix) << r.addr << "/" << r.len;
  }
  EXPECT_FALSE(ipv6_prefix_of("192.0.2.1", 64));
  EXPECT_FALSE(ipv6_prefix_of("", 64));
}

// The fallback also covers text that is no number and 129, one past the bits of an address. 72 is
// kept although it is longer than a LAN's /64.
TEST_F(Ipv6Files, PrefixLengthZeroOrUnsetMeans64) {
  EXPECT_EQ(ipv6_prefix_len(), 64);
  for (const auto &[v, len] : {std::pair{"0", 64}, {"56", 56}, {"x", 64}, {"129", 64}, {"72", 72}}) {
    nvram_set("ipv6_pf_len", v);
    EXPECT_EQ(ipv6_prefix_len(), len) << v;
  }
}

// sla-len is the number of bits between the delegated length and 64: 64 - 56 = 8. For 72 the
// difference would be negative and is held at 0, and an empty length counts as 64.
TEST_F(Ipv6Files, SlaLenPerDelegatedInterface) {
  nvram_set("dnsipv6_interfaces", "br0 br1");
  for (const auto &[len, sla, prefix] :
       {std::tuple{"56", "8", "::/56"}, {"64", "0", "::/64"}, {"72", "0", "::/72"}, {"", "0", "::/64"}}) {
    nvram_set("ipv6_pf_len", len);
    std::string text = dhcp6c_conf_text("eth1");
    EXPECT_NE(text.find(std::string("prefix ") + prefix + " infinity;"), std::string::npos) << text;
    // br1 stands second in dnsipv6_interfaces, so its sla-id is 1; br0 has 0.
    EXPECT_NE(text.find(std::string(" prefix-interface br1 {\n  sla-id 1;\n  sla-len ") + sla + ";\n"),
              std::string::npos)
        << text;
  }
  // Bad names are left out; the custom-off form delegates to br0 only.
  nvram_set("dnsipv6_interfaces", "br0 -x bad/name");
  EXPECT_EQ(dhcp6c_conf_text("eth1").find("prefix-interface -x"), std::string::npos);
  nvram_set("dhcp6c_custom", "0");
  std::string text = dhcp6c_conf_text("eth1");
  EXPECT_NE(text.find(" prefix-interface br0 {\n  sla-id 0;"), std::string::npos);
  EXPECT_EQ(text.find("sla-id 1"), std::string::npos);
}

TEST_F(Ipv6Files, AuthenticationRawOptions) {
  set({{"wan_proto", "dhcp_auth"}, {"dhcp6c_authentication", "0a1B"}, {"dhcp6c_clientid", "abc"},
       {"dhcp6c_vendorclass", "AB"}, {"dhcp6c_userclass", "u"}});
  // Authentication is hex text and passes through with its case kept, 0a1B as 0a:1B. The class
  // values are plain text, turned into bytes behind a two-byte length: AB becomes 00:02:41:42 and
  // u becomes 00:01:75.
  std::string text = dhcp6c_conf_text("eth1");
  EXPECT_NE(text.find("send raw-option 6 00:0b:00:11:00:17:00:18;\n"
                      "send raw-option 11 0a:1B;\n"
                      "send raw-option 16 00:00:04:0e:00:02:41:42;\n"
                      "send raw-option 15 00:01:75;\n"),
            std::string::npos)
      << text;
  // An odd number of hex digits is refused, not cut.
  EXPECT_EQ(text.find("raw-option 1 "), std::string::npos) << text;
  // The same settings are still stored, so only the change of wan_proto can remove the raw
  // options.
  nvram_set("wan_proto", "dhcp");
  EXPECT_EQ(dhcp6c_conf_text("eth1").find("raw-option"), std::string::npos);
}

TEST(Ipv6Duid, LengthNativeThenTypeHardwareAndMac) {
  std::string d = duid_bytes("02:1a:2B:3c:4d:5e");
  ASSERT_EQ(d.size(), 12u);
  uint16_t len = 0;
  // The first two bytes are in the machine's own byte order, so they are copied into an integer
  // and not compared as text. The 10 counts four bytes of type and hardware plus six of MAC, not
  // the two length bytes.
  memcpy(&len, d.data(), 2);
  EXPECT_EQ(len, 10);
  // The explicit length is needed because the bytes start with a zero, which would otherwise end
  // the string at once.
  EXPECT_EQ(d.substr(2), std::string("\x00\x03\x00\x01\x02\x1a\x2b\x3c\x4d\x5e", 10));
  EXPECT_EQ(duid_bytes("02:1a:2b:3c:4d"), "");
  EXPECT_EQ(duid_bytes(""), "");
}

// A missing value for a key that is not set is no change; for a key that is set it removes the key
// and counts as one.
TEST_F(Ipv6Files, SetIfChangedReportsOnlyChanges) {
  EXPECT_EQ(set_if_changed("k", std::nullopt), 0);
  EXPECT_EQ(set_if_changed("k", "a"), 1);
  EXPECT_EQ(set_if_changed("k", "a"), 0);
  EXPECT_EQ(set_if_changed("k", "b"), 1);
  EXPECT_EQ(set_if_changed("k", std::nullopt), 1);
  EXPECT_FALSE(nvram_exists("k"));
}

TEST_F(Ipv6Files, ServerPoolNeedsAPrefix) {
  set({{"dhcp6s_seq_ips", "1"}, {"ipv6_get_domain", "bad\"domain"}});
  // With the pool switched on but no prefix there is nothing to build a range from, so no pool is
  // written. The quote in the domain would end the quoted string in the file, so that option is
  // left out too.
  std::string text = dhcp6s_conf_text("br0");
  EXPECT_EQ(text.find("pool"), std::string::npos) << text;
  EXPECT_EQ(text.find("domain-name \""), std::string::npos) << text;
  nvram_set("ipv6_prefix", "2001:db8:1::");
  text = dhcp6s_conf_text("br0");
  EXPECT_NE(text.find("address-pool pool1 30 86400;\n};\npool pool1 {\n \t range 2001:db8:1::1000 to 2001:db8:1::ffff;"),
            std::string::npos)
      << text;
}

}  // namespace
