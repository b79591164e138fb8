// The engines, connection tracking and iptqueue for real in the sandbox:
// the module calls that reach modprobe (the recording stand-in), the
// time-outs the kernel takes, the daemon started or not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"

namespace {

// The log hook is a plain function pointer and can carry no state, so the lines are kept in this
// static. It lasts for the whole program, which is why SetUp empties it.
std::vector<std::string> &logged() {
  static std::vector<std::string> lines;
  return lines;
}
// Joins tag and text as "sfe: ...", the form the expected lines below are written in.
void record_log(const char *tag, const char *text) { logged().push_back(std::string(tag) + ": " + text); }

class Accel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    sandbox::clear_standin_log();
    logged().clear();
    // The hooks are global to the process: the old one is kept here and put back by TearDown, so
    // later suites do not log into this recorder.
    previous_ = platform_hooks().log;
    platform_hooks().log = record_log;
  }
  void TearDown() override { platform_hooks().log = previous_; }
  void (*previous_)(const char *, const char *) = nullptr;
};

// One string of arguments for each call, in the order of the calls, so a comparison also checks
// the loading order.
std::vector<std::string> modprobe_calls() {
  std::vector<std::string> out;
  for (const sandbox::standin_record &r : sandbox::standin_calls("modprobe")) out.push_back(r.args());
  return out;
}

TEST_F(Accel, SfeModesReachModprobeAndTheLog) {
  struct mode {
    const char *value;
    std::vector<std::string> loads;  // the modprobe calls without -r, in order
    const char *log;                 // "" for none
  };
  // Mode 1 loads its modules in a single call with -a, while modes 3 to 5 make three calls and
  // differ in the ecm parameter. Mode 2 loads no module but still reports a start; "0" and an
  // empty value do neither.
  const mode modes[] = {
      {"1", {"-q -a ipv6 shortcut-fe shortcut-fe-ipv6 fast-classifier"},
       "sfe: shortcut (SFE) forwarding engine successfully started"},
      {"2", {}, "ctf: fast path (CTF) forwarding successfully started"},
      {"3", {"-q qca-nss-sfe", "-q hyfi-bridging", "-q ecm front_end_selection=1"},
       "ecm-nss: Enhanced Connection Manager (ECM) forwarding engine successfully started"},
      {"4", {"-q qca-nss-sfe", "-q hyfi-bridging", "-q ecm front_end_selection=2"},
       "ecm-nss: shortcut (NSS-SFE) forwarding engine successfully started"},
      {"5", {"-q qca-nss-sfe", "-q hyfi-bridging", "-q ecm front_end_selection=4"},
       "ecm-nss: Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started"},
      {"0", {}, ""},
      {"", {}, ""},
  };
  for (const mode &m : modes) {
    sandbox::clear_standin_log();
    logged().clear();
    nvram_set("sfe", m.value);
    EXPECT_EQ(start_sfe(), 0);
    std::vector<std::string> loads;
    for (const std::string &c : modprobe_calls())
      if (!c.starts_with("-q -r ")) loads.push_back(c);
    EXPECT_EQ(loads, m.loads) << "sfe=" << m.value;
    std::vector<std::string> want;
    if (*m.log) want.push_back(m.log);
    EXPECT_EQ(logged(), want) << "sfe=" << m.value;
  }
  sandbox::clear_standin_log();
  logged().clear();
  // A stop takes away the engines that are loaded.
  platform_hooks().proc_modules = [] {
    // The kernel lists module names with underscores, while the unload calls expected below use
    // hyphens, so stop_sfe has to match the two spellings.
    return std::optional<std::string>(
        "fast_classifier 1 0 - Live 0x0\nshortcut_fe_ipv6 1 0 - Live 0x0\nshortcut_fe 1 0 - Live 0x0\n"
        "ecm 1 0 - Live 0x0\nhyfi_bridging 1 0 - Live 0x0\nqca_nss_sfe 1 0 - Live 0x0\n");
  };
  EXPECT_EQ(stop_sfe(), 0);
  // TearDown restores the log hook alone, so this one is reset by hand before another test can see
  // the made-up module list.
  platform_hooks().proc_modules = nullptr;
  std::vector<std::string> unloads = modprobe_calls();
  // Modules go in the reverse of their dependencies: fast-classifier before shortcut-fe, and ecm
  // before qca-nss-sfe, which was loaded first.
  EXPECT_EQ(unloads, (std::vector<std::string>{"-q -r fast-classifier", "-q -r shortcut-fe-ipv6", "-q -r shortcut-fe",
                                               "-q -r ecm", "-q -r hyfi-bridging", "-q -r qca-nss-sfe"}));
  EXPECT_EQ(logged(), std::vector<std::string>{"sfe: shortcut forwarding engine successfully stopped"});
}

// A load that fails is no success.
TEST_F(Accel, SfeFailedLoadIsLogged) {
  sandbox::standin_config fail;
  fail.exit_status = 1;
  ASSERT_TRUE(sandbox::configure_standin("modprobe", fail));
  nvram_set("sfe", "1");
  start_sfe();
  // Comparing the whole log also shows that no success line was written beside the failure.
  EXPECT_EQ(logged(), std::vector<std::string>{"sfe: a module of the forwarding engine did not load"});
}

// Gives the first line of the file without its newline. "<absent>" keeps a missing file apart from
// an empty one in a failure message.
std::string procnet(const std::string &path) {
  std::optional<std::string> v = sandbox::read_file("/proc/sys/net/" + path);
  return v ? v->substr(0, v->find('\n')) : "<absent>";
}

TEST_F(Accel, ConntrackTimeoutsReadBack) {
  const std::string tcp = "netfilter/nf_conntrack_tcp_timeout_established", udp = "netfilter/nf_conntrack_udp_timeout";
  nvram_set("ip_conntrack_tcp_timeouts", "3600");
  nvram_set("ip_conntrack_udp_timeouts", "65");
  // Read-only in a child namespace: its write fails and the rest go on.
  nvram_set("ip_conntrack_max", "16384");
  EXPECT_EQ(start_conntrack(), 0);
  EXPECT_EQ(procnet(tcp), "3600");
  EXPECT_EQ(procnet(udp), "65");

  // A refused value leaves the kernel's and is named in the log.
  nvram_set("ip_conntrack_tcp_timeouts", "36 00");
  nvram_set("ip_conntrack_udp_timeouts", "");
  logged().clear();
  EXPECT_EQ(start_conntrack(), 0);
  // Still 3600 from the first start: "36 00" must not be cut down to 36 and written.
  EXPECT_EQ(procnet(tcp), "3600");
  EXPECT_EQ(procnet(udp), "65");
  // One line for the refused TCP value; the empty UDP value counts as not set and is not reported.
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_NE(logged()[0].find("ip_conntrack_tcp_timeouts"), std::string::npos) << logged()[0];
  EXPECT_EQ(stop_conntrack(), 0);
}

TEST_F(Accel, IptqueueRunsOnlyWhenEnabled) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/iptqueue"));
  for (const char *v : {"", "0"}) {
    nvram_set("iptqueue_enable", v);
    start_iptqueue();
    EXPECT_TRUE(sandbox::standin_calls("iptqueue").empty()) << "iptqueue_enable=" << v;
  }
  nvram_set("iptqueue_enable", "1");
  start_iptqueue();
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(sandbox::standin_calls("iptqueue").size(), 1u);
  EXPECT_EQ(sandbox::standin_calls("iptqueue")[0].args(), "");
  EXPECT_EQ(stop_iptqueue(), 0);
}

// The IPv6 stage (here beside the other firewall helpers, for the log
// recorder): a load that fails is logged and the fail-closed set is tried.
TEST_F(Accel, Ipv6LoadFailureFallsBackToTheFailClosedSet) {
  sandbox::standin_config fail;
  fail.exit_status = 2;
  fail.err = "ip6tables-restore: line 7 failed\n";
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/ip6tables-restore", fail));
  nvram_set("lan_ifname", "br0");
  nvram_set("wan_ifname", "eth1");
  nvram_set("wan_proto", "dhcp");
  nvram_set("ipv6_enable", "0");
  start_firewall6(fw_facts{});
  // With IPv6 off there is no restore call, so the two expected below come from the enabled start
  // alone.
  EXPECT_TRUE(sandbox::standin_calls("ip6tables-restore").empty());

  nvram_set("ipv6_enable", "1");
  start_firewall6(fw_facts{});
  std::vector<std::string> loads;
  for (const sandbox::standin_record &r : sandbox::standin_calls("ip6tables-restore")) loads.push_back(r.args());
  // The normal ruleset is tried first, and the fail-closed one only follows its failure.
  EXPECT_EQ(loads, (std::vector<std::string>{"/tmp/.ipt6", "/tmp/.ipt6_failclosed"}));
  // Searches for a part of a line, since other messages may stand in the log and the full wording
  // is not at issue.
  auto has = [](const std::string &text) {
    for (const std::string &l : logged())
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("firewall: ip6tables-restore /tmp/.ipt6 failed (status 2)")) << logged().size();
  EXPECT_TRUE(has("line 7: "));
  EXPECT_TRUE(has("the fail-closed IPv6 ruleset did not load either"));
}

}  // namespace
