// The generated ruleset against the real iptables-restore: each settings
// scenario is loaded by start_firewall and read back with iptables-save.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "firewall/fw_fixture.h"
#include "support/sandbox.h"

namespace {

using namespace fwtest;

// ASSERT_EQ returns only from must itself, so the caller goes on to its next command. The failure
// is still fatal for the test: gtest skips the test body once SetUp ends.
void must(const std::vector<std::string> &argv) {
  sandbox::run_result r = sandbox::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 2 ? argv[2] : "") << ": " << r.err;
}

// br0 with the LAN address, the uplink eth1 and two more ports.
void make_links() {
  must({"ip", "link", "add", "br0", "type", "bridge"});
  must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  must({"ip", "link", "set", "br0", "up"});
  for (const char *port : {"eth0", "eth1", "eth2", "eth3"}) {
    // Each port is one end of a veth pair, eth0 with its peer peth0, so no hardware is needed.
    must({"ip", "link", "add", port, "type", "veth", "peer", "name", std::string("p") + port});
    must({"ip", "link", "set", port, "up"});
  }
  must({"ip", "link", "set", "eth0", "master", "br0"});
  must({"ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"});
}

std::string saved() { return sandbox::run({"iptables-save"}).out; }

bool has_line(const std::string &text, const std::string &line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

class Load : public ::testing::TestWithParam<scenario> {
 protected:
  void SetUp() override {
    // Comes first because the steps below change links and settings: outside the sandbox the
    // ASSERT leaves SetUp before any of them runs.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    make_links();
  }
};

TEST_P(Load, GeneratedRulesetLoadsWhole) {
  const scenario &s = GetParam();
  set_all(base);
  set_all(s.extra);
  start_firewall();

  std::string file = sandbox::read_file(IPT_FILE).value_or("");
  std::string live = saved();
  std::string log = sandbox::syslog_text();
  EXPECT_EQ(log.find("did not load"), std::string::npos) << log << file;

  // Every rule of the file is in force: no table was lost.
  std::vector<std::pair<std::string, int>> want = rule_counts(file), got;
  // iptables-save may list further tables, such as raw, so only these three are taken from the
  // live side.
  for (const auto &[table, n] : rule_counts(live))
    if (table == "mangle" || table == "nat" || table == "filter") got.emplace_back(table, n);
  // The file and iptables-save may order the tables differently; once sorted, only a missing table
  // or a differing count can fail the comparison.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got) << live;

  // A present entry has to equal a whole saved line, while an absent one may not occur even inside
  // a line.
  for (const std::string &line : s.present) EXPECT_TRUE(has_line(live, line)) << line << "\n" << live;
  for (const std::string &text : s.absent) EXPECT_EQ(live.find(text), std::string::npos) << text << "\n" << live;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Load, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<scenario> &i) { return std::string(i.param.name); });

}  // namespace
