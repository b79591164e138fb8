// stop_process and reload_process against real processes found by name.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "service/service.h"
#include "support/sandbox.h"

namespace {

// Starts a stand-in under name that detaches and keeps running; true once
// it is up.
bool start_daemon(const std::string &name, bool ignore_term = false) {
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  cfg.ignore_term = ignore_term;
  std::string path = "/tmp/sbin/" + name;
  if (!sandbox::install_standin(path, cfg)) return false;
  if (sandbox::run({path}).status != 0) return false;
  // The launching command can return before the detached child shows up by name, so this polls
  // instead of checking once.
  return sandbox::wait_until([&] { return !sandbox::pids_named(name).empty(); });
}

// Matches a whole recorded entry, and still works after the process has ended, as the stop tests
// need.
bool has_signal(const std::string &name, const std::string &sig) {
  auto s = sandbox::standin_signals(name);
  return std::find(s.begin(), s.end(), sig) != s.end();
}

// Each test uses its own fx name, so processes and recorded signals from one test cannot satisfy
// another.
class Process : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test body be skipped, so no real process is signalled
    // outside the sandbox.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

TEST_F(Process, StopEndsADaemonThatHonoursSigterm) {
  ASSERT_TRUE(start_daemon("fxterm"));
  EXPECT_EQ(stop_process("fxterm", "polite daemon"), 1);
  EXPECT_TRUE(sandbox::pids_named("fxterm").empty());
  EXPECT_TRUE(has_signal("fxterm", "SIGTERM"));
  EXPECT_TRUE(sandbox::wait_for_log("polite daemon successfully stopped"));
  // These absence checks follow the wait for the success message, so the log already holds the
  // outcome of this stop.
  EXPECT_EQ(sandbox::syslog_text().find("polite daemon hanging"), std::string::npos);
  EXPECT_EQ(sandbox::syslog_text().find("polite daemon trying to stop"), std::string::npos)
      << "only logged with console_debug";
}

TEST_F(Process, StopKillsADaemonThatIgnoresSigterm) {
  ASSERT_TRUE(start_daemon("fxstubborn", true));
  EXPECT_EQ(stop_process("fxstubborn", "stubborn daemon"), 1);
  EXPECT_TRUE(has_signal("fxstubborn", "SIGTERM"));
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("fxstubborn").empty(); }));
  EXPECT_TRUE(sandbox::wait_for_log("stubborn daemon hanging, send SIGKILL"));
  EXPECT_TRUE(sandbox::wait_for_log("stubborn daemon successfully stopped"));
  // The kill comes only after the SIGTERM grace, logged in that order.
  std::string log = sandbox::syslog_text();
  EXPECT_LT(log.find("stubborn daemon hanging"), log.find("stubborn daemon successfully stopped"));
}

TEST_F(Process, StopOfANameThatDoesNotRunDoesNothing) {
  // With console_debug set, the attempt is logged even though nothing runs, and the return value
  // is 0 instead of 1.
  ASSERT_EQ(nvram_set("console_debug", "1"), 0);
  EXPECT_EQ(stop_process("fxabsent", "absent daemon"), 0);
  EXPECT_TRUE(sandbox::wait_for_log("absent daemon trying to stop"));
  EXPECT_EQ(sandbox::syslog_text().find("absent daemon successfully stopped"), std::string::npos);
}

TEST_F(Process, StopStopsEveryProcessOfThatName) {
  ASSERT_TRUE(start_daemon("fxtwice"));
  // The second copy is run directly because start_daemon would be satisfied by the first one
  // already running.
  ASSERT_EQ(sandbox::run({"/tmp/sbin/fxtwice"}).status, 0);
  ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("fxtwice").size() == 2; }));
  EXPECT_EQ(stop_process("fxtwice", "twin daemon"), 1);
  EXPECT_TRUE(sandbox::pids_named("fxtwice").empty());
}

TEST_F(Process, ReloadSendsSighupToARunningDaemon) {
  ASSERT_TRUE(start_daemon("fxreload"));
  // Taken before the reload so that the comparison below detects a changed pid.
  auto pids = sandbox::pids_named("fxreload");
  EXPECT_EQ(reload_process("fxreload"), 0);
  EXPECT_TRUE(sandbox::wait_until([] { return has_signal("fxreload", "SIGHUP"); }));
  EXPECT_EQ(sandbox::pids_named("fxreload"), pids) << "a reload must not restart it";
  EXPECT_TRUE(sandbox::wait_for_log("config reloaded"));
  std::string log = sandbox::syslog_text();
  auto at = log.find("config reloaded");
  ASSERT_NE(at, std::string::npos);
  auto line_start = log.rfind('\n', at);
  // The slice runs from the start of the line through the first letter of the message. With a
  // newline at 10 and the message at 30 it covers 11 to 30. Without an earlier newline, npos + 1
  // wraps to 0 and the slice starts at the beginning of the log.
  EXPECT_NE(log.substr(line_start + 1, at - line_start).find("fxreload"), std::string::npos)
      << "tagged with the process name";
}

TEST_F(Process, ReloadWithoutADaemonFails) {
  EXPECT_EQ(reload_process("fxnone"), -1);
  EXPECT_EQ(sandbox::syslog_text().find("fxnone"), std::string::npos);
}

}  // namespace
