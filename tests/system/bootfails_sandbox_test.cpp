// The boot-failure counter across boots. The reset ends by asking init
// (pid 1) to reboot, so the check runs as pid 1 of a pid namespace of its
// own, where it catches that signal itself.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

// The handler and the sleep hook run in the forked child, so these change only in its copy. The
// test process keeps both at zero, each check starts from zero, and the results have to travel
// back in the exit status.
volatile sig_atomic_t g_term = 0;
unsigned g_slept = 0;

void on_term(int) { g_term = 1; }
// Whole seconds are added per call, so a sleep shorter than one second counts as nothing.
void no_sleep(unsigned usec) { g_slept += usec / 1000000; }

// Runs start_check_bootfails as pid 1 of a new pid namespace. Exit status:
// bit 0 set when SIGTERM reached pid 1, bit 1 when it slept 20 s.
int check_as_init() {
  pid_t outer = fork();
  if (outer == 0) {
    // unshare leaves the caller in its old pid namespace; only its next child enters the new one,
    // as pid 1. That is why there are two forks, and why the test process itself is never moved.
    if (unshare(CLONE_NEWPID) != 0) _exit(100);
    pid_t inner = fork();
    if (inner == 0) {
      // The kernel drops a SIGTERM sent from inside the namespace to a pid 1 that has no handler,
      // so this must come before the check.
      signal(SIGTERM, on_term);
      platform_hooks().sleep_us = no_sleep;
      nvram_reset_cache_for_tests();
      start_check_bootfails();
      // _exit keeps the child from running the test program's exit handlers. Signal and 20 s
      // together give 1 | 2 = 3, neither gives 0; the codes 100 to 102 mark a failed setup or an
      // abnormal end and cannot be mistaken for a result.
      _exit((g_term ? 1 : 0) | (g_slept == 20 ? 2 : 0));
    }
    int st = 0;
    waitpid(inner, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 101);
  }
  int st = 0;
  waitpid(outer, &st, 0);
  // The check changed nvram from another process, so this process resets its cache before the
  // caller reads values back.
  nvram_reset_cache_for_tests();
  return WIFEXITED(st) ? WEXITSTATUS(st) : 102;
}

// The factory table's value of key, or "" when it has none.
std::string factory(std::string_view key) {
  // The value is copied into r before the table is freed. Should a key appear twice, the last
  // entry wins.
  std::string r;
  const nvram_tuple *t = load_defaults();
  for (const nvram_tuple *p = t; p->name != nullptr; ++p)
    if (key == p->name) r = p->value;
  free_defaults(t);
  return r;
}

class Bootfails : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

TEST_F(Bootfails, CounterOverItsValues) {
  struct row {
    const char *before;  // nullptr: unset
    const char *log;
    const char *after;
    bool reset;
  };
  // The row for "4" both logs the warning and resets within the same boot, so it ends at "6" like
  // "5" does. From "6" on the count stays as it is.
  const row rows[] = {
      {nullptr, "no previous bootfails detected! (all ok)", "1", false},
      {"0", "no previous bootfails detected! (all ok)", "1", false},
      {"1", "boot failed 1 times, will reset after 5 attempts", "2", false},
      {"3", "boot failed 3 times, will reset after 5 attempts", "4", false},
      {"4", "boot failed 4 times, will reset after 5 attempts", "6", true},
      {"5", "boot failed 5 times, do reset and reboot", "6", true},
      {"6", "boot still failed after reset. hopeless. do not alter count anymore", "6", false},
      {"9", "boot still failed after reset. hopeless. do not alter count anymore", "9", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.before ? r.before : "unset");
    sandbox::fresh_nvram_dirs();
    if (r.before) { ASSERT_EQ(nvram_set("boot_fails", r.before), 0); }
    ASSERT_EQ(nvram_set("router_name", "mine"), 0);
    ASSERT_EQ(nvram_set("marker", "kept unless reset"), 0);
    int st = check_as_init();
    EXPECT_TRUE(sandbox::wait_for_log(r.log)) << r.log;
    EXPECT_EQ(nvram_safe_get("boot_fails"), r.after);
    EXPECT_EQ(nvram_exists("marker"), !r.reset);
    // Comparing the whole status also fails the row on a setup code such as 100.
    EXPECT_EQ(st, r.reset ? 3 : 0) << "reboot asked and waited for only on a reset";
    if (r.reset) {
      // For the "4" row this is a second message, beyond the one in r.log.
      EXPECT_TRUE(sandbox::wait_for_log("boot failed 5 times, do reset and reboot"));
      EXPECT_EQ(nvram_safe_get("boot_last_fail"), "6");
      EXPECT_EQ(nvram_safe_get("router_name"), "korvan") << "the factory table is loaded";
    }
  }
}

TEST_F(Bootfails, SwitchedOffDoesNothing) {
  ASSERT_EQ(nvram_set("no_bootfails", "1"), 0);
  ASSERT_EQ(nvram_set("boot_fails", "5"), 0);
  // A count of 5 would otherwise reset, as in the table above, so status 0 shows the switch at
  // work.
  EXPECT_EQ(check_as_init(), 0);
  EXPECT_EQ(nvram_safe_get("boot_fails"), "5");
}

// What a reset keeps, and that the next boot keeps it too.
TEST_F(Bootfails, ResetSurvivesTheNextBoot) {
  struct row {
    const char *open, *keepip;
  };
  for (const row &r : {row{"0", "1"}, row{"1", "0"}, row{"0", "0"}}) {
    SCOPED_TRACE(std::string("open=") + r.open + " keepip=" + r.keepip);
    sandbox::fresh_nvram_dirs();
    ASSERT_EQ(nvram_set("boot_fails", "5"), 0);
    ASSERT_EQ(nvram_set("boot_fail_open", r.open), 0);
    ASSERT_EQ(nvram_set("boot_fail_keepip", r.keepip), 0);
    ASSERT_EQ(nvram_set("lan_ipaddr", "10.9.8.1"), 0);
    ASSERT_EQ(nvram_set("lan_netmask", "255.255.0.0"), 0);
    ASSERT_EQ(nvram_set("lan_gateway", "10.9.0.254"), 0);
    ASSERT_EQ(nvram_set("wlan0_ssid", "private"), 0);
    // The rest only makes sense after a completed reset, so the test stops here on any other
    // status.
    ASSERT_EQ(check_as_init(), 3);

    // The next boot: the fix-ups and the defaults, then the check again.
    start_nvram();
    start_restore_defaults();
    bool keep = *r.keepip == '1';
    EXPECT_EQ(nvram_safe_get("lan_ipaddr"), keep ? "10.9.8.1" : factory("lan_ipaddr"));
    EXPECT_EQ(nvram_safe_get("lan_netmask"), keep ? "255.255.0.0" : factory("lan_netmask"));
    EXPECT_EQ(nvram_safe_get("lan_gateway"), keep ? "10.9.0.254" : factory("lan_gateway"));
    EXPECT_FALSE(nvram_exists("wlan0_ssid"));
    for (int i = 0; i <= 3; ++i) {
      std::string wlan = strprintf("wlan%d_net_mode", i), wl = strprintf("wl%d_net_mode", i);
      EXPECT_EQ(nvram_safe_get(wlan), *r.open == '0' ? "disabled" : factory(wlan)) << wlan;
      EXPECT_EQ(nvram_safe_get(wl), *r.open == '0' ? "disabled" : factory(wl)) << wl;
    }
    EXPECT_EQ(nvram_safe_get("boot_fails"), "6");
    // The count left at 6 is past the resetting values, so this boot neither signals pid 1 nor
    // waits.
    EXPECT_EQ(check_as_init(), 0) << "no second reset";
    EXPECT_EQ(nvram_safe_get("boot_fails"), "6");
  }
}

}  // namespace
