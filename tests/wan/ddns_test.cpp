// Dynamic DNS's pure parts: quoting for inadyn's file, the provider table,
// and the per-number rules of the provider sections.
#include <gtest/gtest.h>

#include <string>

#include "lan/store_fixture.h"
#include "network/wan/ddns.h"
#include "platform/nvram.h"

namespace {

// Checks the text generated for inadyn without running the client. This small provider table gives
// the tests known identifiers, so expected sections can be compared word for word. The fixture's
// tests write nvram keys, build a setup from those keys and the table, and search the rendered
// text. Keys stay set from one step of a test to the next, so later steps build on earlier ones.
// Numbers 2 and 5 have no row here: the lookup for 2 must come back empty, while 5 becomes a
// custom section.
constexpr const char *kTable =
    "# comment\n1 default@one.example\n3 default@three.example ipv6@three.example\n"
    "7 default@seven.example\n11 default@eleven.example\n16 ipv4@sixteen.example ipv6@sixteen.example\n"
    "27 default@fixed.example\n";

TEST(InadynQuote, EscapesQuoteAndBackslashRefusesControls) {
  EXPECT_EQ(inadyn_quote("plain"), "\"plain\"");
  EXPECT_EQ(inadyn_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(inadyn_quote(""), "\"\"");
  // A control byte makes the whole value fail instead of being escaped, and 0x7f counts as one.
  // The empty string above is still a value and gives a pair of quotes.
  for (const char *bad : {"a\nb", "a\rb", "tab\there", "\x7f"}) EXPECT_FALSE(inadyn_quote(bad)) << bad;
}

TEST(DdnsTable, IdentifiersByNumber) {
  EXPECT_EQ(ddns_identifiers(3, kTable).first, "default@three.example");
  EXPECT_EQ(ddns_identifiers(3, kTable).second, "ipv6@three.example");
  EXPECT_EQ(ddns_identifiers(1, kTable).second, "");
  EXPECT_EQ(ddns_identifiers(2, kTable).first, "");
}

class DdnsText : public StoreTest {
 protected:
  std::string text() {
    auto s = ddns_setup_from(kTable);
    return s ? inadyn_conf_text(*s) : "<off>";
  }
  static bool has(const std::string &t, const std::string &n) { return t.find(n) != std::string::npos; }
};

TEST_F(DdnsText, OffOutsideOneTo65) {
  for (const char *v : {"", "0", "66", "x", "-1"}) {
    nvram_set("ddns_enable", v);
    EXPECT_FALSE(ddns_setup_from(kTable)) << v;
  }
}

TEST_F(DdnsText, SuffixedKeysAndSharedOnes) {
  set({{"ddns_enable", "3"}, {"ddns_username_3", "u3"}, {"ddns_passwd_3", "p3"}, {"ddns_hostname_3", "h3.example"},
       {"ddns_wildcard_3", "1"}, {"ddns_ssl", "1"}, {"ddns_username", "u1"}});
  std::string t = text();
  // The fragment is contiguous, so it also fixes the order of the lines. User, password, host and
  // wildcard come from the keys ending in _3; ssl comes from the shared key, and the unsuffixed
  // user u1 is not taken.
  EXPECT_TRUE(has(t, "provider default@three.example {\nusername = \"u3\"\npassword = \"p3\"\n"
                     "hostname = {\"h3.example\"}\nssl = true\nwildcard = true\n}\n"))
      << t;
  auto s = ddns_setup_from(kTable);
  EXPECT_EQ(s->cache4, "/tmp/ddns/default@three.example-h3.example.cache");
  // IPv6 needs both switches; then its section comes last.
  set({{"ddns_ipv6", "1"}});
  EXPECT_FALSE(has(text(), "ipv6@"));
  set({{"ipv6_enable", "1"}});
  t = text();
  // A missing first section would make find return npos, the largest value, and fail the
  // comparison.
  EXPECT_LT(t.find("provider default@three.example"), t.find("provider ipv6@three.example")) << t;
  EXPECT_TRUE(has(t, "allow-ipv6 = true\n")) << t;
  EXPECT_TRUE(has(t, "checkip-path = /cdn-cgi/trace\n")) << t;
  set({{"ddns_ipv6_only", "1"}});
  EXPECT_FALSE(has(text(), "provider default@three.example"));
}

TEST_F(DdnsText, NumbersWithRulesOfTheirOwn) {
  set({{"ddns_enable", "7"}});
  EXPECT_TRUE(has(text(), "period = 900\n"));
  set({{"ddns_enable", "1"}});
  EXPECT_TRUE(has(text(), "period = 600\n"));
  set({{"ddns_enable", "11"}, {"ddns_username_11", "u"}, {"ddns_passwd_11", "token"}});
  // The password follows the brace directly: number 11 writes no username line although its key is
  // set.
  EXPECT_TRUE(has(text(), "provider default@eleven.example {\npassword = \"token\"\nhostname"));
  set({{"ddns_enable", "27"}, {"ddns_passwd_27", "mine"}});
  // The password stored under the number's own key is ignored here; ddns_fixed_passwd is what
  // replaces the fixed one.
  EXPECT_TRUE(has(text(), "password = \"vumtrask\"\n"));
  set({{"ddns_fixed_passwd", "changed"}});
  EXPECT_TRUE(has(text(), "password = \"changed\"\n"));
  set({{"ddns_enable", "16"}, {"ipv6_enable", "1"}, {"ddns_ipv6", "1"}});
  std::string t = text();
  // Both IPv6 switches are on, so number 16 keeps just its IPv6 section, without ddns_ipv6_only
  // being set.
  EXPECT_FALSE(has(t, "provider ipv4@sixteen.example")) << t;
  EXPECT_TRUE(has(t, "provider ipv6@sixteen.example")) << t;
  set({{"ddns_enable", "5"}, {"ddns_custom_5", "dns.example"}, {"ddns_path_5", "/u?h=%h"}, {"ddns_wan_ip", "1"}});
  t = text();
  EXPECT_TRUE(has(t, "custom namecheap {\n")) << t;
  EXPECT_TRUE(has(t, "ddns-server = \"dns.example\"\nddns-path = \"/u?h=%h\"\n"
                     "checkip-command = \"/sbin/service checkwanip main\"\n}\n"))
      << t;
}

}  // namespace
