// The stand-in recorder: tests trust its log, so it must record exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace sandbox;

namespace {

// Waits for the newline and not just for the file: stay() creates the file empty and then writes
// the pid and newline, so an early read could find no number. Gives -1 if the wait fails.
pid_t pid_from(const std::string &pidfile) {
  if (!wait_until([&] { return read_file(pidfile).value_or("").find('\n') != std::string::npos; })) return -1;
  return atoi(read_file(pidfile)->c_str());
}

// The stat line reads like "812 (udhcpc) S 1 ...". The search for ')' runs from the end because
// the process name may itself contain one; two further on is the state letter. A zombie keeps its
// /proc entry until it is reaped, so Z counts as dead.
bool alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return stat && (*stat)[stat->rfind(')') + 2] != 'Z';
}

}  // namespace

TEST(Standin, RecordsEveryArgumentExactly) {
  // These reach each branch of escape_field. The pairs that could be confused matter most: an
  // empty argument is logged as \- while the literal text \- becomes \\-, so the two stay
  // distinct. Bytes above 0x7f pass unchanged.
  const std::vector<std::string> args = {
      "plain", "", " ", "two words", "line1\nline2", "tab\there", "cr\rx", "back\\slash",
      "\\-", "\\s", "\\x41", "x=y", "|", std::string("\x01\x1f\x7f", 3), "ünïcode", "-f", "trailing ",
  };
  ASSERT_TRUE(install_standin("/usr/sbin/pppd"));
  std::vector<std::string> argv{"/usr/sbin/pppd"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run(argv).status, 0);
  auto calls = standin_calls("pppd");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, argv);
  EXPECT_EQ(calls[0].name, "pppd");
}

TEST(Standin, RecordsRequestedEnvironmentSetEmptyOrUnset) {
  ASSERT_TRUE(install_standin("/usr/sbin/ip-up", standin_config{.env = {"DNS1"}}));
  unsetenv("UNSET_VAR");
  auto r = run({"/usr/sbin/ip-up"},
               {"STANDIN_ENV=IFNAME,EMPTY,UNSET_VAR", "IFNAME=ppp 0\nx", "EMPTY=", "DNS1=1.2.3.4", "OTHER=no"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto calls = standin_calls("ip-up");
  ASSERT_EQ(calls.size(), 1u);
  const auto &c = calls[0];
  using env_t = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Variables from STANDIN_ENV come first, then those from the config, hence DNS1 last. EMPTY is
  // logged as "EMPTY=" and UNSET_VAR without the equals sign, which is how set-but-empty differs
  // from unset.
  EXPECT_EQ(c.env, (env_t{{"IFNAME", "ppp 0\nx"}, {"EMPTY", ""}, {"UNSET_VAR", std::nullopt}, {"DNS1", "1.2.3.4"}}));
  EXPECT_EQ(c.getenv("OTHER"), std::nullopt);
}

TEST(Standin, NameIsTheBaseNameItWasCalledBy) {
  // Client event scripts are links to /sbin/rc; rc tells them apart by name.
  ASSERT_TRUE(install_standin("/sbin/rc"));
  // Running a link leaves argv[0] as the caller gave it, so the recorder sees udhcpc.script
  // although the file behind it is rc.
  ASSERT_EQ(symlink("/sbin/rc", "/tmp/udhcpc.script"), 0);
  run({"/tmp/udhcpc.script", "bound"});
  run({"/sbin/rc", "init"});
  auto calls = standin_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "udhcpc.script");
  EXPECT_EQ(calls[0].args(), "bound");
  EXPECT_EQ(calls[1].name, "rc");
  EXPECT_EQ(calls[1].args(), "init");
}

TEST(Standin, FirmwareCommandsAreReachedThroughPath) {
  ASSERT_TRUE(install_firmware_standins());
  // As a handler asks for work in another process: in the background.
  ASSERT_EQ(run({"sh", "-c", "(sleep 0.2; startservice_f wan) & stopservices"}).status, 0);
  EXPECT_TRUE(wait_for_calls("startservice_f"));
  auto calls = standin_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The 0.2 s sleep in the background job fixes this order; without it either command could log
  // first.
  EXPECT_EQ(calls[0].argv, std::vector<std::string>{"stopservices"});
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"startservice_f", "wan"}));
}

TEST(Standin, LogPathComesFromTheEnvironment) {
  ASSERT_TRUE(install_standin("/usr/bin/startservice"));
  run({"startservice", "wan"}, {"STANDIN_LOG=/tmp/other.log"});
  EXPECT_FALSE(fs::exists(standin_log_path()));
  ASSERT_TRUE(fs::exists("/tmp/other.log"));
  auto rec = parse_standin_record(*read_file("/tmp/other.log"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"startservice", "wan"}));
}

// The name is both the command installed and the test's suffix, so it must be unique and hold only
// characters allowed in a test name. The texts are the real bytes expected, not their escaped
// form.
struct output_case {
  const char *name;
  int exit_status;
  const char *out;
  const char *err;
};

class StandinOutput : public testing::TestWithParam<output_case> {};

TEST_P(StandinOutput, GivesConfiguredStatusAndOutput) {
  const auto &c = GetParam();
  standin_config cfg;
  cfg.exit_status = c.exit_status;
  cfg.out = c.out;
  cfg.err = c.err;
  ASSERT_TRUE(install_standin(std::string("/usr/sbin/") + c.name, cfg));
  auto r = run({c.name, "x"});
  EXPECT_EQ(r.status, c.exit_status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(standin_calls(c.name).size(), 1u) << "recorded even when it fails";
}

// The wl case needs newline, tab and backslash to survive a config value that is limited to one
// line. 255 is the largest status an exit can report, and "partial" shows that no newline is
// added.
INSTANTIATE_TEST_SUITE_P(Cases, StandinOutput,
                         testing::Values(output_case{"quiet", 0, "", ""}, output_case{"failing", 3, "", "no such\n"},
                                         output_case{"wl", 0, "line 1\n\tline 2\nback\\slash\n", ""},
                                         output_case{"nolf", 255, "partial", "e"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Standin, CopiesStdinWhenAsked) {
  ASSERT_TRUE(install_standin("/usr/sbin/chpasswd", standin_config{.stdin_file = "/tmp/chpasswd.in"}));
  // copy_stdin reads until end of file, so the call can finish only once the writing end of its
  // input is closed.
  EXPECT_EQ(run({"chpasswd"}, {}, "root:secret\n").status, 0);
  EXPECT_EQ(read_file("/tmp/chpasswd.in"), "root:secret\n");
}

TEST(Standin, StaysUnderItsNameAndRecordsSignals) {
  ASSERT_TRUE(install_standin("/usr/sbin/dnsmasq", standin_config{.stay = true, .pidfile = "/tmp/dnsmasq.pid"}));
  pid_t child = fork();
  if (child == 0) {
    execl("/usr/sbin/dnsmasq", "dnsmasq", "-C", "/tmp/dnsmasq.conf", nullptr);
    // If exec fails, the forked copy must end here, or it would carry on as a second test runner.
    _exit(127);
  }
  pid_t pid = pid_from("/tmp/dnsmasq.pid");
  ASSERT_EQ(pid, child);
  EXPECT_EQ(pids_named("dnsmasq"), std::vector<pid_t>{pid});
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  // SIGTERM is sent only after SIGHUP has been logged, because signals pending together need not
  // be taken in the order they were sent.
  ASSERT_TRUE(wait_until([] { return standin_signals("dnsmasq").size() == 1; }));
  EXPECT_TRUE(alive(pid)) << "SIGHUP must not end it";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // stay() takes SIGTERM through sigwait, logs it and calls _exit(0), so this is a normal exit and
  // not death by signal. The record is complete by then and needs no further wait.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(standin_signals("dnsmasq"), (std::vector<std::string>{"SIGHUP", "SIGTERM"}));
}

TEST(Standin, IgnoresTermWhenToldSoOnlyKillEndsIt) {
  standin_config c{.stay = true, .daemon = true, .ignore_term = true, .pidfile = "/tmp/hostapd.pid"};
  ASSERT_TRUE(install_standin("/usr/sbin/hostapd", c));
  ASSERT_EQ(run({"hostapd", "/tmp/wlan0_hostap.conf"}).status, 0);
  pid_t pid = pid_from("/tmp/hostapd.pid");
  // Guards the kill calls below: pid_from may give -1, and kill(-1) signals all processes the
  // caller is permitted to reach.
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(wait_until([] { return standin_signals("hostapd").size() == 1; }));
  // The record is written before stay() decides whether to exit, so a wrongful exit gets time to
  // show.
  usleep(100 * 1000);
  EXPECT_TRUE(alive(pid));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // The daemon is not a child of this process, so waitpid cannot be used and its end is polled
  // for.
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
  EXPECT_TRUE(pids_named("hostapd").empty());
}

TEST(Standin, DaemonParentReturnsAtOnceAndChildStaysDetached) {
  ASSERT_TRUE(install_standin("/usr/sbin/udhcpc", standin_config{.exit_status = 0, .out = "started\n",
                                                                   .daemon = true, .pidfile = "/tmp/udhcpc.pid"}));
  // run() reads the output to its end: a child holding stdout would hang it.
  auto r = run({"udhcpc", "-i", "vlan2"}, {}, {}, 10000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "started\n");
  pid_t pid = pid_from("/tmp/udhcpc.pid");
  ASSERT_GT(pid, 1);
  EXPECT_EQ(pids_named("udhcpc"), std::vector<pid_t>{pid});
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  ASSERT_TRUE(stat);
  // Two past the ')' is the state and four past it the parent pid: ") S 1" gives 1.
  EXPECT_EQ(atoi(stat->c_str() + stat->rfind(')') + 4), 1) << "the daemon is re-parented to init";
}

TEST(Standin, ConcurrentCallsNeverInterleave) {
  ASSERT_TRUE(install_standin("/usr/sbin/insmod"));
  constexpr int kProcs = 8, kCalls = 100;
  std::string longarg(3000, 'm');  // past PIPE_BUF: one write must still be one record
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t k = fork();
    if (k == 0) {
      for (int i = 0; i < kCalls; ++i) {
        // Ids such as "3-57" are unique across the 800 calls, so a lost or doubled record shows up
        // in the set below.
        std::string id = std::to_string(p) + "-" + std::to_string(i);
        pid_t c = fork();
        if (c == 0) {
          execl("/usr/sbin/insmod", "insmod", id.c_str(), longarg.c_str(), nullptr);
          _exit(127);
        }
        int st;
        waitpid(c, &st, 0);
      }
      _exit(0);
    }
    kids.push_back(k);
  }
  // Each of the eight processes waits for its own calls, so the log is complete once they have all
  // ended.
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  auto calls = standin_calls("insmod");
  ASSERT_EQ(calls.size(), static_cast<size_t>(kProcs * kCalls));
  std::set<std::string> ids;
  for (auto &c : calls) {
    ASSERT_EQ(c.argv.size(), 3u);
    EXPECT_EQ(c.argv[2], longarg);
    ids.insert(c.argv[1]);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs * kCalls));
}

TEST(StandinLog, MalformedLinesAreRejected) {
  // Among these, "exec 2 a 0" uses up the 0 as its second argument and lacks the variable count,
  // "a 1" promises a variable that is not there, \q is no known escape and \x4 is one digit short.
  for (const char *bad : {"", "x", "x 1", "x 1 exec", "x 1 exec 2 a 0", "x 1 exec 1 a", "x 1 exec 1 a\\q 0",
                          "x 1 exec 1 a\\x4 0", "x 1 exec 1 a 1", "x 1 signal", "x 1 other 0"})
    EXPECT_FALSE(parse_standin_record(bad)) << bad;
  auto ok = parse_standin_record("rc 5 exec 2 rc a\\sb 1 K\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->argv, (std::vector<std::string>{"rc", "a b"}));
  // The count is needed as well, since getenv() also gives nullopt for a name that was not
  // recorded.
  EXPECT_EQ(ok->env.size(), 1u);
  EXPECT_EQ(ok->getenv("K"), std::nullopt);
}

TEST(Standin, ASignalRightAfterTheRecordIsRecordedNotFatal) {
  ASSERT_TRUE(install_standin("/usr/sbin/radvd", standin_config{.stay = true}));
  pid_t child = fork();
  if (child == 0) {
    execl("/usr/sbin/radvd", "radvd", nullptr);
    _exit(127);
  }
  // No pid file to wait for: the record alone says it is there.
  ASSERT_TRUE(wait_for_calls("radvd"));
  // main() blocks the signals before it writes the record, so a SIGHUP arriving ahead of sigwait
  // stays pending instead of killing the process.
  ASSERT_EQ(kill(child, SIGHUP), 0);
  ASSERT_TRUE(wait_until([] { return !standin_signals("radvd").empty(); }));
  EXPECT_TRUE(alive(child));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
