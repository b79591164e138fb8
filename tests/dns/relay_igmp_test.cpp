// The relay's dhcp-fwd.conf and the IGMP proxy's igmpproxy.conf for each
// row of their settings tables.
#include <gtest/gtest.h>

#include <string>

#include "dns/relay_igmp_cases.h"
#include "dns/store_fixture.h"
#include "network/dns/dns.h"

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
