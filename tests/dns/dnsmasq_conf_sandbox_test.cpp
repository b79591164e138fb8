// Every file of the settings table is parsed by the real dnsmasq.
#include <gtest/gtest.h>

#include <string>

#include "dns/dnsmasq_conf_cases.h"
#include "dns/peer_filters.h"
#include "network/dns/dns.h"
#include "platform/nvram.h"
#include "support/sandbox.h"

namespace {

class DnsmasqParses : public testing::TestWithParam<dnscases::conf_case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    // The firmware ships this file; its content does not matter here.
    ASSERT_TRUE(sandbox::write_file("/etc/rfc6761.conf", ""));
  }
};

TEST_P(DnsmasqParses, TheGeneratedFile) {
  const dnscases::conf_case &c = GetParam();
  for (const auto &s : {dnscases::base_settings(), c.set})
    for (const auto &[k, v] : s) v.empty() ? nvram_unset(k) : nvram_set(k, v);
  std::string text = make_dnsmasq_conf(c.facts).text;
  ASSERT_EQ(text, c.expected);
  ASSERT_TRUE(sandbox::write_file("/tmp/check.conf", peer_filters::for_debian_dnsmasq(text)));
  sandbox::run_result r = sandbox::run({"dnsmasq", "--test", "-C", "/tmp/check.conf"});
  EXPECT_EQ(r.status, 0) << r.err << "\n--- file:\n" << text;
  EXPECT_NE(r.err.find("syntax check OK"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, DnsmasqParses, testing::ValuesIn(dnscases::conf_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// What the fixtures guard against: the stock dnsmasq refuses each of these
// lines, so without the mends the router would serve no DNS and no DHCP.
TEST(DnsmasqRefuses, TheLinesTheMendsKeepOut) {
  ASSERT_TRUE(sandbox::in_sandbox());
  const char *bad[] = {
      "listen-address=127.0.0.1,192.168.2.1192.168.2.1\n",
      "dhcp-range=br0,10.0.0.250,10.0.1.3,255.255.255.0,1440m\n",
      "dhcp-host=aa:bb:cc:dd:ee:01,-x,192.168.1.31,infinite\n",
      "dhcp-host=aa:bb:cc:dd:ee:zz,bad,192.168.1.30,infinite\n",
  };
  for (const char *line : bad) {
    ASSERT_TRUE(sandbox::write_file("/tmp/bad.conf", line));
    EXPECT_NE(sandbox::run({"dnsmasq", "--test", "-C", "/tmp/bad.conf"}).status, 0) << line;
  }
}

}  // namespace
