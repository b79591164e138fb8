// The relay's dhcp-fwd.conf and the IGMP proxy's igmpproxy.conf for each
// row of their settings tables.
#include <gtest/gtest.h>

#include <string>

#include "dns/relay_igmp_cases.h"
#include "dns/store_fixture.h"
#include "network/dns/dns.h"
#include "support/check_log.h"

namespace {

class RelayConf : public dnscases::StoreTest<testing::TestWithParam<dnscases::relay_case>> {};

TEST_P(RelayConf, GivesTheExpectedFile) {
  const dnscases::relay_case &c = GetParam();
  dnscases::apply(dnscases::relay_base());
  dnscases::apply(c.set);
  EXPECT_EQ(make_dhcpfwd_conf(c.sta), dnscases::kRelayHeader + c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayConf, testing::ValuesIn(dnscases::relay_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a server address or server-side interface there is no relay to
// configure: no file, and each refusal is logged by its key.
class RelayWithoutServer : public dnscases::StoreTest<testing::Test> {};

TEST_F(RelayWithoutServer, NoFile) {
  const struct {
    dnscases::kv set;
    const char *logged_key;  // nullptr: unset, nothing to log
  } rows[] = {
      {{{"dhcpfwd_ip", "10.0.0.1\nchroot /"}}, "dhcpfwd_ip"},
      {{{"dhcpfwd_ip", "10.0.0.256"}}, "dhcpfwd_ip"},
      {{{"dhcpfwd_ip", ""}}, nullptr},
      {{{"dhcpfwd_ifname", "eth1\nuser evil"}}, "dhcpfwd_ifname"},
      {{{"dhcpfwd_ifname", ""}, {"wan_ifname", "eth 1"}}, "wan_ifname"},
  };
  for (const auto &r : rows) {
    dnscases::apply(dnscases::relay_base());
    dnscases::apply(r.set);
    check_log log;
    EXPECT_EQ(make_dhcpfwd_conf(""), "");
    if (r.logged_key) {
      EXPECT_EQ(log.about(r.logged_key).size(), 1u) << r.logged_key;
    }
  }
}

class IgmpConf : public dnscases::StoreTest<testing::TestWithParam<dnscases::igmp_case>> {};

TEST_P(IgmpConf, GivesTheExpectedFile) {
  const dnscases::igmp_case &c = GetParam();
  dnscases::apply({{"lan_ifname", "br0"}, {"block_multicast", "0"}, {"wan_proto", "dhcp"}});
  dnscases::apply(c.set);
  igmp_conf conf = make_igmpproxy_conf(c.facts);
  EXPECT_EQ(conf.text, c.expected);
  EXPECT_EQ(conf.downstreams, c.downstreams);
}

INSTANTIATE_TEST_SUITE_P(Table, IgmpConf, testing::ValuesIn(dnscases::igmp_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
