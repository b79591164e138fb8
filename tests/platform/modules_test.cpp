// Module loads skip what the kernel lists as loaded. The list comes from a
// fake /proc/modules, never from the host's.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace {

std::vector<std::string> g_calls;
std::optional<std::string> g_proc_modules;
std::set<std::string> g_missing;  // modprobe fails for these

int record(const argv_t &argv, const char *, int, pid_t *) {
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
  g_calls.push_back(line);
  return g_missing.count(argv.back()) ? 1 : 0;
}

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_proc_modules.reset();
    g_missing.clear();
    forget_loaded_modules();
    platform_hooks().run = record;
    platform_hooks().proc_modules = [] { return g_proc_modules; };
  }
  void TearDown() override {
    platform_hooks().run = nullptr;
    platform_hooks().proc_modules = nullptr;
  }
};

TEST_F(Modules, LoadedOnesAreSkippedWhateverTheSpellingAndParameters) {
  g_proc_modules =
      "xt_state 16384 3 - Live 0xffffffffc0a00000\n"
      "nf_conntrack_h323 81920 1 nf_nat_h323, Live 0xffffffffc0b00000 (O)\n"
      "usb_storage 77824 0 - Live 0x0000000000000000\n"
      "ip_gre 28672 0 - Unloading 0x0000000000000000\n"
      "bonding 200704 0 - Loading 0x0000000000000000\n"
      "broken line\n";
  EXPECT_EQ(
      insmod("xt_state xt_recent nf_conntrack_h323 usb-storage ip_gre bonding miimon=100 broken"),
      0);
  // One being removed comes back; one on its way in is left to finish.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"modprobe -q xt_recent", "modprobe -q ip_gre",
                                               "modprobe -q broken"}));
}

TEST_F(Modules, WithoutTheListEveryModuleGoesToModprobe) {
  for (const std::optional<std::string> &list :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    g_calls.clear();
    forget_loaded_modules();
    g_proc_modules = list;
    EXPECT_EQ(insmod("xt_state bonding miimon=100"), 0);
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"modprobe -q xt_state", "modprobe -q bonding miimon=100"}));
  }
}

TEST_F(Modules, AListWithoutParametersIsOneCall) {
  g_proc_modules = "xt_state 16384 3 - Live 0x0\n";
  EXPECT_EQ(insmod_all("iptable_raw  xt_state xt-recent"), 0);
  EXPECT_EQ(insmod_all("xt_state"), 0);
  // Parameters belong with insmod; the rest still loads.
  EXPECT_EQ(insmod_all("-a xt_limit x=1"), -1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"modprobe -q -a iptable_raw xt-recent",
                                               "modprobe -q -a xt_limit"}));
}

TEST_F(Modules, OnlyWhatIsLoadedIsRemoved) {
  g_proc_modules = "xt_state 16384 0 - Live 0x0\nshortcut_fe 16384 0 - Live 0x0\n";
  rmmod("xt_state ipt_webstr shortcut-fe");
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"modprobe -q -r xt_state", "modprobe -q -r shortcut-fe"}));
  // Nothing listed, nothing to take away.
  g_calls.clear();
  g_proc_modules = "";
  rmmod("xt_state");
  EXPECT_TRUE(g_calls.empty());
}

// modprobe's answer for a module, either way, is asked once per process;
// a removal, or being told, forgets it.
TEST_F(Modules, EachModuleIsAskedOnce) {
  g_proc_modules = "";
  g_missing = {"shortcut-fe"};
  EXPECT_EQ(insmod("ipv6 shortcut-fe"), -1);
  EXPECT_EQ(insmod("ipv6 shortcut-fe"), -1);
  EXPECT_EQ(insmod("ipv6"), 0);
  EXPECT_EQ(insmod_all("ipv6 xt_limit"), 0);
  EXPECT_EQ(insmod_all("xt_limit shortcut-fe"), -1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"modprobe -q ipv6", "modprobe -q shortcut-fe",
                                               "modprobe -q -a xt_limit"}));
  g_calls.clear();
  g_missing.clear();
  forget_loaded_modules();
  EXPECT_EQ(insmod("shortcut-fe"), 0);
  // Taking away what is not loaded changes nothing; a removal does. One
  // loaded here is taken away though the list does not show it (a kernel
  // without /proc/modules).
  rmmod("ecm");
  EXPECT_EQ(insmod("shortcut-fe"), 0);
  rmmod("shortcut-fe");
  EXPECT_EQ(insmod("shortcut-fe"), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"modprobe -q shortcut-fe", "modprobe -q -r shortcut-fe",
                                               "modprobe -q shortcut-fe"}));

  // A failed "modprobe -a" does not say which module failed: none is kept.
  g_calls.clear();
  g_missing = {"xt_recent"};
  EXPECT_EQ(insmod_all("xt_mark xt_recent"), -1);
  EXPECT_EQ(insmod_all("xt_mark xt_recent"), -1);
  EXPECT_EQ(g_calls.size(), 2U);
}

// A test that records the calls without a list sees every call.
TEST_F(Modules, RecordedWithoutAListEveryCallIsMade) {
  platform_hooks().proc_modules = nullptr;
  EXPECT_EQ(insmod("ipv6"), 0);
  EXPECT_EQ(insmod("ipv6"), 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"modprobe -q ipv6", "modprobe -q ipv6"}));
}

}  // namespace
