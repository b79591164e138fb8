// Confirmed commits, store side: `nvram commit --confirm SECONDS` through the
// real program, its detached watcher, `nvram confirm`, `nvram status`, and
// the boot's step. The service program the watcher runs after a rollback is
// a stand-in here, which records the keys it was given.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/sandbox.h"

namespace {

constexpr const char *kWatcher = "nvram-confirm";
constexpr const char *kServiceStandin = "/tmp/confirm-bin/service";

int occurrences(const std::string &text, std::string_view needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

class ConfirmedCommit : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    work_ = sandbox::fresh_nvram_dirs();
    flash_ = getenv("NVRAM_FLASH_DIR");
    ASSERT_TRUE(sandbox::install_standin(kServiceStandin));
    setenv("NVRAM_SERVICE", kServiceStandin, 1);
  }
  void TearDown() override {
    for (pid_t pid : sandbox::pids_named(kWatcher)) kill(pid, SIGKILL);
    unsetenv("NVRAM_SERVICE");
  }

  static sandbox::run_result nvram(const std::vector<std::string> &args) {
    return sandbox::run_nvram(args);
  }

  // The settings a, b and c committed, plainly.
  static void commit_plain(const std::string &value) {
    for (const char *k : {"a", "b", "c"}) ASSERT_EQ(nvram_set(k, value), 0);
    ASSERT_EQ(nvram_commit(), 0);
  }
  static void commit_confirm(const std::string &value, int seconds) {
    for (const char *k : {"a", "b"}) ASSERT_EQ(nvram_set(k, value), 0);
    sandbox::run_result r = nvram({"commit", "--confirm", std::to_string(seconds)});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // What a boot reads: the flash folder with a fresh working folder, after
  // the boot's store step.
  std::string boot_and_get(const std::string &key) {
    std::string work = "/tmp/boot-work-" + std::to_string(++boots_);
    setenv("NVRAM_WORK_DIR", work.c_str(), 1);
    nvram_reset_cache_for_tests();
    nvram_confirm_at_boot();
    return nvram_safe_get(key);
  }

  static bool watcher_gone() { return sandbox::pids_named(kWatcher).empty(); }
  std::string marker() const { return flash_ + "/nvram.bin.rollback"; }

  std::string work_, flash_;
  int boots_ = 0;
};

TEST_F(ConfirmedCommit, ConfirmedInTimeKeepsTheNewSettings) {
  commit_plain("old");
  commit_confirm("new", 2);
  sandbox::run_result st = nvram({"status"});
  EXPECT_NE(st.out.find("a commit waits for confirmation: "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find(" s of 2 s left"), std::string::npos) << st.out;

  sandbox::run_result r = nvram({"confirm"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sandbox::wait_until(watcher_gone, 5000));
  EXPECT_TRUE(sandbox::wait_for_log("nvram: the pending commit is confirmed"));
  EXPECT_FALSE(sandbox::read_file(marker()).has_value());
  EXPECT_EQ(nvram({"status"}).out, "no commit waits for confirmation\n");
  // Past the time it had, nothing came back.
  usleep(2500 * 1000);
  EXPECT_EQ(nvram_safe_get("a"), "new");
  EXPECT_TRUE(sandbox::standin_calls("service").empty());
  EXPECT_EQ(boot_and_get("a"), "new");
  EXPECT_EQ(nvram_safe_get("c"), "old");
  // A second confirmation has nothing to confirm.
  r = nvram({"confirm"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "nvram: no commit waits for confirmation\n");
}

// Not confirmed: once, or replaced by a second --confirm before the first
// ran out, which still goes back to the settings before the first.
TEST_F(ConfirmedCommit, UnconfirmedBringsBackTheSettingsBeforeTheFirstConfirm) {
  struct {
    const char *what;
    bool second;
  } cases[] = {{"one --confirm", false}, {"a second --confirm", true}};
  int rolled_back = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::clear_standin_log();
    commit_plain("old");
    commit_confirm("first", c.second ? 60 : 2);
    if (c.second) {
      ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_named(kWatcher).size() == 1; }));
      commit_confirm("second", 2);
      EXPECT_TRUE(sandbox::wait_for_log("(replacing the pending one)"));
      // The first watcher ends; only the second one waits.
      EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named(kWatcher).size() == 1; }));
      EXPECT_EQ(nvram_safe_get("a"), "second");
    }
    ASSERT_TRUE(sandbox::wait_until([&] { return nvram_safe_get("a") == "old"; }, 8000))
        << sandbox::syslog_text();
    constexpr std::string_view done =
        "no confirmation within 2 s: brought back the previous settings (2 keys differ: a b)";
    ++rolled_back;
    EXPECT_TRUE(sandbox::wait_until(
        [&] { return occurrences(sandbox::syslog_text(), done) == rolled_back; }));
    EXPECT_EQ(nvram_safe_get("b"), "old");
    EXPECT_TRUE(sandbox::wait_until(watcher_gone));
    EXPECT_FALSE(sandbox::read_file(marker()).has_value());
    // The services that run on the changed keys are restarted.
    ASSERT_TRUE(sandbox::wait_for_calls("service"));
    EXPECT_EQ(sandbox::standin_calls("service")[0].args(), "confirm_rollback main a b");
    // Durable too: a boot reads the same.
    EXPECT_EQ(boot_and_get("a"), "old");
    EXPECT_EQ(nvram_safe_get("b"), "old");
    work_ = sandbox::fresh_nvram_dirs();
    flash_ = getenv("NVRAM_FLASH_DIR");
  }
}

TEST_F(ConfirmedCommit, ABootDuringTheWaitBootsThePreviousSettings) {
  commit_plain("old");
  commit_confirm("new", 60);
  // A reboot ends every process and loses the RAM.
  for (pid_t pid : sandbox::pids_named(kWatcher)) kill(pid, SIGKILL);
  ASSERT_TRUE(sandbox::wait_until(watcher_gone));
  EXPECT_EQ(boot_and_get("a"), "old");
  EXPECT_EQ(nvram_safe_get("b"), "old");
  EXPECT_TRUE(sandbox::wait_for_log(
      "a commit was not confirmed before the restart: booting the previous settings"));
  EXPECT_FALSE(sandbox::read_file(marker()).has_value());
  // The boot after that keeps them, with nothing more to undo.
  EXPECT_EQ(boot_and_get("a"), "old");
  EXPECT_EQ(sandbox::syslog_text().find("unusable"), std::string::npos);
}

TEST_F(ConfirmedCommit, ALostWatcherIsReportedOnceAndConfirmStillWorks) {
  commit_plain("old");
  commit_confirm("new", 60);
  std::vector<pid_t> w = sandbox::pids_named(kWatcher);
  ASSERT_EQ(w.size(), 1u);
  kill(w[0], SIGKILL);
  ASSERT_TRUE(sandbox::wait_until(watcher_gone));
  std::string gone = "the confirmation watcher (pid " + std::to_string(w[0]) + ") is gone";
  for (int i = 0; i < 2; i++) {
    sandbox::run_result st = nvram({"status"});
    EXPECT_NE(st.out.find("no watcher runs: the previous settings come back at the next boot"),
              std::string::npos)
        << st.out;
  }
  ASSERT_TRUE(sandbox::wait_for_log(gone));
  std::string log = sandbox::syslog_text();
  EXPECT_EQ(log.find(gone), log.rfind(gone)) << log;
  EXPECT_EQ(nvram({"confirm"}).status, 0);
  EXPECT_EQ(boot_and_get("a"), "new");
}

// Near the one-second deadline, a kill -9 of the watcher (also in the middle
// of putting the previous settings back: a store of 600 keys makes that
// take a while) or a late `nvram confirm`. The next boot has one whole set
// of settings, never a mix: after a kill the previous one, as nothing
// confirmed; after a confirm racing the watcher, whichever won, and the
// same one the running router had.
TEST_F(ConfirmedCommit, NearTheDeadlineTheBootGetsOneWholeSetOfSettings) {
  std::vector<std::pair<std::string, std::string>> old_set, new_set;
  for (int i = 0; i < 600; i++) {
    old_set.emplace_back("k" + std::to_string(i), "old-" + std::string(20, 'x'));
    new_set.emplace_back("k" + std::to_string(i), "new-" + std::string(20, 'y'));
  }
  std::sort(old_set.begin(), old_set.end());
  std::sort(new_set.begin(), new_set.end());
  struct {
    int delay_us;
    bool confirm;
  } cases[] = {{300000, false}, {990000, false}, {1000000, false}, {1010000, false},
               {1030000, false}, {980000, true},  {1000000, true},  {1020000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay_us << (c.confirm ? " confirm" : " kill"));
    work_ = sandbox::fresh_nvram_dirs();
    flash_ = getenv("NVRAM_FLASH_DIR");
    ASSERT_EQ(nvram_set_many(old_set), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_set_many(new_set), 0);
    ASSERT_EQ(nvram({"commit", "--confirm", "1"}).status, 0);
    usleep(static_cast<useconds_t>(c.delay_us));
    if (c.confirm)
      nvram({"confirm"});
    else
      for (pid_t pid : sandbox::pids_named(kWatcher)) kill(pid, SIGKILL);
    ASSERT_TRUE(sandbox::wait_until(watcher_gone));
    std::vector<std::pair<std::string, std::string>> running = nvram_getall();
    boot_and_get("k0");
    std::vector<std::pair<std::string, std::string>> booted = nvram_getall();
    ASSERT_EQ(booted.size(), 600u);
    if (c.confirm) {
      EXPECT_TRUE(booted == old_set || booted == new_set) << "a mix";
      EXPECT_TRUE(booted == running);
    } else {
      EXPECT_TRUE(booted == old_set) << (booted == new_set ? "the unconfirmed settings" : "a mix");
    }
  }
}

TEST_F(ConfirmedCommit, RefusesBadSecondsAndACommitWithNothingBehindIt) {
  for (const char *bad : {"0", "-5", "x", "1.5", "86401", "99999999999", ""}) {
    sandbox::run_result r = nvram({"commit", "--confirm", bad});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("--confirm needs a whole number of seconds from 1 to 86400"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(nvram({"commit", "--confirm"}).status, 1);
  EXPECT_EQ(nvram({"commit", "--later", "5"}).status, 1);
  EXPECT_TRUE(watcher_gone());
  // No commit yet: there would be nothing to go back to.
  ASSERT_EQ(nvram_set("a", "1"), 0);
  sandbox::run_result r = nvram({"commit", "--confirm", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no commit yet to go back to"), std::string::npos) << r.err;
  EXPECT_TRUE(watcher_gone());
  EXPECT_FALSE(sandbox::read_file(marker()).has_value());
}

}  // namespace
