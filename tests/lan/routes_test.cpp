// Static routes and policy rules as argument vectors: what each entry turns
// into, and that a bad or hostile field leaves the whole entry out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/lan/lan.h"

namespace {

std::string joined(const std::optional<std::vector<std::string>> &argv) {
  if (!argv) return "<skipped>";
  std::string s;
  for (const std::string &a : *argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

struct route_case {
  const char *entry;
  const char *want;
};

TEST(StaticRouteArgv, Table) {
  const route_case cases[] = {
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:any", "ip route add to 10.0.0.0/8 via 192.168.1.254"},
      {"0.0.0.0:0.0.0.0:192.168.1.254:0:any:0:0",
       "ip route add to 0.0.0.0/0 via 192.168.1.254"},
      {"0.0.0.0:0.0.0.0:192.168.1.254:0:any:0:4:::100",
       "ip route add to 0.0.0.0/0 via 192.168.1.254 table 100"},
      {"172.16.0.0:255.240.0.0:0.0.0.0:5:br0",
       "ip route add to 172.16.0.0/12 dev br0 metric 5"},
      {"10.1.0.0>255.255.0.0<10.0.0.1,20:eth1:1:1F:10.0.0.2:link:7:1400:1360",
       "ip route add to 10.1.0.0/16 via 10.0.0.1 dev eth1 metric 20 src 10.0.0.2 scope link "
       "table 7 mtu 1400 advmss 1360"},
      // Flags name fields that are not there: nothing is added for them.
      {"10.2.0.0:255.255.0.0:10.0.0.1:0:any:0:1F", "ip route add to 10.2.0.0/16 via 10.0.0.1"},
      // A field given without its flag is not used.
      {"10.3.0.0:255.255.0.0:10.0.0.1:0:any:0:0:10.0.0.2:link:7",
       "ip route add to 10.3.0.0/16 via 10.0.0.1"},
      {"10.3.0.0:255.255.0.0:10.0.0.1:0:any:0:4:::main",
       "ip route add to 10.3.0.0/16 via 10.0.0.1 table main"},
      // Fewer than five fields, or a default route without a gateway.
      {"10.0.0.0:255.0.0.0:192.168.1.254:0", "<skipped>"},
      {"0.0.0.0:0.0.0.0:0.0.0.0:0:br0", "<skipped>"},
      // Bad or hostile fields drop the entry.
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:eth0;reboot", "<skipped>"},
      {"10.0.0.0:255.0.0.0:$(reboot):0:any", "<skipped>"},
      {"10.0.0.0:255.0.255.0:192.168.1.254:0:any", "<skipped>"},
      {"10.0.0.0:255.0.0.0:192.168.1.254:-1:any", "<skipped>"},
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:any:0:zz", "<skipped>"},
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:any:0:4:::100;reboot", "<skipped>"},
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:any:0:2::global;x", "<skipped>"},
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:any:0:8::::10", "<skipped>"},
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:-dev:0:0", "<skipped>"},
      {"10.0.0.0:255.0.0.0:192.168.1.254:0:averyveryverylongname", "<skipped>"},
  };
  for (const route_case &c : cases) EXPECT_EQ(joined(static_route_argv(c.entry)), c.want) << c.entry;
}

TEST(PolicyRuleSelector, Table) {
  const route_case cases[] = {
      {"6:10.0.0.0/8:1.2.3.4", "from 10.0.0.0/8 to 1.2.3.4"},
      {"0:10.0.0.0/8:1.2.3.4", ""},
      {"", ""},
      {"7:10.0.0.0/8", "not from 10.0.0.0/8"},
      {"828A:all::::::100::br0::::::eth1", "from all table 100 iif br0 oif eth1"},
      {"FFFF:1.2.3.0/24:all:100:0x10:0x20/0xff:5:100:0:br0:1.2.3.4:blackhole:tcp:1000-2000:80",
       "not from 1.2.3.0/24 to all priority 100 tos 0x10 fwmark 0x20/0xff realms 5 table 100 "
       "suppress_prefixlength 0 iif br0 nat 1.2.3.4 type blackhole ipproto tcp sport 1000-2000 "
       "dport 80"},
      {"ffff:::::::::::::::eth9", "not oif eth9"},
      // A bad field is never cut off: the whole entry goes.
      {"82:10.0.0.0/8::::::100;reboot", "<skipped>"},
      {"2:$(reboot)", "<skipped>"},
      {"200:::::::::br0;x", "<skipped>"},
      {"800:::::::::::goto", "<skipped>"},
      {"4000::::::::::::::99999", "<skipped>"},
      {"xyz:10.0.0.0/8", "<skipped>"},
      {"20:::::1/2/3", "<skipped>"},
  };
  for (const route_case &c : cases)
    EXPECT_EQ(joined(policy_rule_selector(c.entry)), c.want) << c.entry;
}

}  // namespace
