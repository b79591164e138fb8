// The dnsmasq.conf text for each row of the settings table, and the small
// parsers the handler relies on.
#include <gtest/gtest.h>

#include <string>

#include "dns/dnsmasq_conf_cases.h"
#include "dns/store_fixture.h"
#include "network/dns/dns.h"
#include "platform/nvram.h"

namespace {

// Compares generated configurations with the table without starting a server, then checks the
// helpers behind them through single settings. The fixture's parameter is one table row; the test
// stores the base, then the row, and only then generates, because make_dnsmasq_conf() takes its
// settings from the store and just the facts as an argument.
class DnsmasqConf : public dnscases::StoreTest<testing::TestWithParam<dnscases::conf_case>> {};

TEST_P(DnsmasqConf, GivesTheExpectedFile) {
  const dnscases::conf_case &c = GetParam();
  dnscases::apply(dnscases::base_settings());
  dnscases::apply(c.set);
  dnsmasq_conf conf = make_dnsmasq_conf(c.facts);
  EXPECT_EQ(conf.text, c.expected);
  // Only this suite checks the hosts list; the one that runs dnsmasq compares the text alone.
  EXPECT_EQ(conf.hosts, c.hosts);
}

INSTANTIATE_TEST_SUITE_P(Table, DnsmasqConf, testing::ValuesIn(dnscases::conf_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

class DnsStore : public dnscases::StoreTest<> {};

// The field number comes first and the entry number second. A missing field, an entry past the end
// and a negative entry give an empty string.
TEST_F(DnsStore, MdhcpdFieldTakesFieldsByPosition) {
  nvram_set("mdhcpd", "br1>On>100>20 wlan0.1>fwd>50>10>120");
  EXPECT_EQ(mdhcpd_field(0, 0), "br1");
  EXPECT_EQ(mdhcpd_field(3, 0), "20");
  EXPECT_EQ(mdhcpd_field(4, 0), "") << "missing lease field";
  EXPECT_EQ(mdhcpd_field(1, 1), "fwd");
  EXPECT_EQ(mdhcpd_field(4, 1), "120");
  EXPECT_EQ(mdhcpd_field(0, 2), "") << "no such entry";
  EXPECT_EQ(mdhcpd_field(0, -1), "");
}

TEST_F(DnsStore, ServerActiveAndOnLan) {
  nvram_set("lan_proto", "dhcp");
  nvram_set("dhcpfwd_enable", "0");
  EXPECT_TRUE(dhcp_server_active());
  EXPECT_TRUE(dnsmasq_on_lan());
  nvram_set("dhcpfwd_enable", "1");
  EXPECT_FALSE(dhcp_server_active());
  EXPECT_FALSE(dnsmasq_on_lan());
  // The relay is still on here, so dns_crypt alone brings dnsmasq back to the LAN.
  nvram_set("dns_crypt", "1");
  EXPECT_TRUE(dnsmasq_on_lan());
  nvram_set("dhcpfwd_enable", "0");
  nvram_set("wlan0_mode", "wet");
  EXPECT_FALSE(dhcp_server_active()) << "a client bridge serves no DHCP";
}

TEST(BlockList, ReadsOneNamePerLineAndSkipsTheRest) {
  // Outer blanks, trailing comments and the carriage return are stripped, but a blank or semicolon
  // inside a name rejects the line. The last name needs no line break.
  EXPECT_EQ(parse_block_list("# comment\n\n a.example.com \nb.example.org # trailing\r\n"
                             "bad name\nx;y.example\nlast.example",
                             "dnsmasq_ms_telemetry"),
            (std::vector<std::string>{"a.example.com", "b.example.org", "last.example"}));
  EXPECT_TRUE(parse_block_list("", "k").empty());
}

}  // namespace
