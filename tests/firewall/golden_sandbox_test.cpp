// Whole rulesets against reviewed copies: for each tests/firewall/golden/
// NAME.settings the generated /tmp/.ipt must equal NAME.ipt line for line,
// so a change of rule order or an unintended line shows up here. Each file
// then goes to the real iptables-restore as well.
//
// After a reviewed change, rewrite the copies from the checkout (which must
// be writable, so no --ro of it):
//   UPDATE_GOLDEN=1 tests/sandbox/sandbox --bind build -- build/tests/sandbox_tests --gtest_filter='*Golden*'
//
// NAME.settings holds "key=value" lines, "#" comments, and facts about the
// system in "@" lines (defaults in golden_facts below):
//   @ifaces lo br0 eth0 ...   the interfaces, in kernel order
//   @bridges br0 ...          which of them are bridges
//   @missing all|none         extensions the kernel lacks (all: a stock
//                             kernel; none: the firmware's, not loaded here)
//   @now SECONDS              the wall clock, for timed groups
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "platform/board.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

std::string golden_dir(const char *name = "golden") {
  return std::string(SANDBOX_SOURCE_DIR) + "/tests/firewall/" + name;
}

std::vector<std::string> golden_names(const char *dir = "golden") {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry &e : fs::directory_iterator(golden_dir(dir), ec))
    if (e.path().extension() == ".settings") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

long long golden_now = 0;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Sets the settings of the file in the store; the facts it names.
fw_facts apply_settings(const std::string &text) {
  fw_facts facts;
  facts.ifaces = {"lo", "br0", "eth0", "eth1", "eth2", "eth3"};
  facts.bridges = {"br0"};
  facts.ext_missing = EXT_ALL;
  for (const std::string &line : lines_of(text)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      std::vector<std::string> w = split_words(line.substr(1));
      if (w.empty()) continue;
      std::vector<std::string> rest(w.begin() + 1, w.end());
      if (w[0] == "ifaces") facts.ifaces = rest;
      else if (w[0] == "bridges") facts.bridges = rest;
      else if (w[0] == "missing") facts.ext_missing = rest == std::vector<std::string>{"none"} ? 0 : EXT_ALL;
      else if (w[0] == "now" && rest.size() == 1) {
        golden_now = std::stoll(rest[0]);
        platform_hooks().wall_time = [] { return golden_now; };
      }
      else ADD_FAILURE() << "unknown fact " << line;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not key=value: " << line;
      continue;
    }
    nvram_set(line.substr(0, eq), line.substr(eq + 1));
  }
  facts.wan_face = safe_get_wan_face();
  facts.wan_ipaddr = get_wan_ipaddr();
  return facts;
}

class Golden : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
  void TearDown() override { platform_hooks().wall_time = nullptr; }
};

TEST_P(Golden, RulesetEqualsTheReviewedCopyAndLoads) {
  const std::string base = golden_dir() + "/" + GetParam();
  std::optional<std::string> settings = sandbox::read_file(base + ".settings");
  ASSERT_TRUE(settings) << base << ".settings";
  fw_facts facts = apply_settings(*settings);
  fw_ruleset rs = build_ruleset(facts);

  if (getenv("UPDATE_GOLDEN") && std::string(getenv("UPDATE_GOLDEN")) == "1") {
    ASSERT_EQ(write_file(base + ".ipt", rs.text), 0) << "cannot write " << base << ".ipt (is the checkout writable?)";
    return;
  }
  std::optional<std::string> want = sandbox::read_file(base + ".ipt");
  ASSERT_TRUE(want) << base << ".ipt is missing; make it with UPDATE_GOLDEN=1";
  std::vector<std::string> a = lines_of(*want), b = lines_of(rs.text);
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
    std::string wl = i < a.size() ? a[i] : "<end>", gl = i < b.size() ? b[i] : "<end>";
    ASSERT_EQ(gl, wl) << GetParam() << ".ipt, line " << i + 1 << " (UPDATE_GOLDEN=1 after a reviewed change)";
  }

  // What the firmware's kernel alone can load stays out of the real check.
  if (facts.ext_missing == 0) return;
  ASSERT_EQ(write_file("/tmp/golden.ipt", rs.text, 0600), 0);
  sandbox::run_result r = sandbox::run({"iptables-restore", "/tmp/golden.ipt"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Files, Golden, ::testing::ValuesIn(golden_names()),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

// The IPv6 filter the same way, from tests/firewall/golden6/: NAME.ipt6 is
// the restore file followed by the actions run after the load, one
// "# action:" comment line each (ip6tables-restore skips comments). The
// file is loaded with the real ip6tables-restore, read back with
// ip6tables-save, and the actions are run for real.
std::string rendered6(const fw_ruleset6 &rs) {
  std::string t = rs.text;
  for (const fw_action &a : rs.actions) {
    t += "# action:";
    for (const std::string &w : a.args) t += " " + w;
    t += "\n";
  }
  return t;
}

size_t rule_lines(const std::string &text) {
  size_t n = 0;
  for (const std::string &l : lines_of(text)) n += l.starts_with("-A ");
  return n;
}

using Golden6 = Golden;

TEST_P(Golden6, FilterEqualsTheReviewedCopyAndLoads) {
  const std::string base = golden_dir("golden6") + "/" + GetParam();
  std::optional<std::string> settings = sandbox::read_file(base + ".settings");
  ASSERT_TRUE(settings) << base << ".settings";
  fw_facts facts = apply_settings(*settings);
  fw_ruleset6 rs = build_ruleset6(facts);
  std::string text = rendered6(rs);

  if (getenv("UPDATE_GOLDEN") && std::string(getenv("UPDATE_GOLDEN")) == "1") {
    ASSERT_EQ(write_file(base + ".ipt6", text), 0) << "cannot write " << base << ".ipt6 (is the checkout writable?)";
    return;
  }
  std::optional<std::string> want = sandbox::read_file(base + ".ipt6");
  ASSERT_TRUE(want) << base << ".ipt6 is missing; make it with UPDATE_GOLDEN=1";
  std::vector<std::string> a = lines_of(*want), b = lines_of(text);
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
    std::string wl = i < a.size() ? a[i] : "<end>", gl = i < b.size() ? b[i] : "<end>";
    ASSERT_EQ(gl, wl) << GetParam() << ".ipt6, line " << i + 1 << " (UPDATE_GOLDEN=1 after a reviewed change)";
  }

  ASSERT_EQ(write_file("/tmp/golden.ipt6", rs.text, 0600), 0);
  sandbox::run_result r = sandbox::run({"ip6tables-restore", "/tmp/golden.ipt6"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Every rule arrived, under the DROP policies.
  std::string saved = sandbox::run({"ip6tables-save", "-t", "filter"}).out;
  EXPECT_EQ(rule_lines(saved), rule_lines(rs.text)) << saved;
  EXPECT_NE(saved.find(":INPUT DROP"), std::string::npos) << saved;
  EXPECT_NE(saved.find(":FORWARD DROP"), std::string::npos) << saved;
  for (const fw_action &act : rs.actions) {
    if (act.kind == fw_action::modules) continue;
    sandbox::run_result ar = sandbox::run(act.args);
    // The silent deletes find nothing to delete on a fresh table.
    if (act.kind == fw_action::run) {
      EXPECT_EQ(ar.status, 0) << act.args[0] << " " << act.args[3] << ar.err;
    }
  }
}

// The fallback loads for real and closes the WAN side, also for a LAN
// name that is no interface name.
TEST(Golden6FailClosed, LoadsAndAcceptsNothingNewFromTheWan) {
  ASSERT_TRUE(sandbox::in_sandbox());
  for (const char *lan : {"br0", "br0 -j ACCEPT\n-A INPUT"}) {
    std::string text = fail_closed_ruleset6(lan);
    ASSERT_EQ(write_file("/tmp/failclosed.ipt6", text, 0600), 0);
    sandbox::run_result r = sandbox::run({"ip6tables-restore", "/tmp/failclosed.ipt6"});
    ASSERT_EQ(r.status, 0) << r.err << text;
    std::string saved = sandbox::run({"ip6tables-save", "-t", "filter"}).out;
    EXPECT_NE(saved.find(":INPUT DROP"), std::string::npos) << saved;
    EXPECT_NE(saved.find("-A INPUT -i br0 -j ACCEPT"), std::string::npos) << saved;
    EXPECT_NE(saved.find("-A FORWARD -i br0 -j ACCEPT"), std::string::npos) << saved;
    EXPECT_EQ(rule_lines(saved), rule_lines(text)) << saved;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Golden6, ::testing::ValuesIn(golden_names("golden6")),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace
