// The dispatcher against real processes: the deps check with a daemon that
// runs or has died, the service program's exit statuses, and the crash
// context a fatal signal in a handler reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"
#include "support/sandbox.h"

namespace {

int starts = 0;
int rec_start() {
  ++starts;
  return 0;
}
const char *fx_deps() { return "fxd_enable fxd_port"; }
const char *fx_proc() { return "fxdaemon"; }
// Like the stop of every row with a deps list: the next start must run.
int fx_stop() {
  nvram_delstates(fx_deps());
  return 0;
}
int crash_start() {
  raise(SIGSEGV);
  return 0;
}

// name, start, deps, proc, stop, main, restart
constexpr service_entry fixture[] = {
    {"fxsvc", rec_start, fx_deps, fx_proc, fx_stop, nullptr, nullptr},
    {"crashy", crash_start, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"x", crash_start, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Runs one dispatch in this process; how many times the start ran.
int starts_of(std::vector<std::string> args) {
  args.insert(args.begin(), "service");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  starts = 0;
  force_start = false;
  EXPECT_EQ(dispatch(fixture, static_cast<int>(args.size()), argv.data()), 0);
  force_start = false;
  return starts;
}

bool start_daemon(const std::string &name) {
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  std::string path = "/tmp/sbin/" + name;
  if (!sandbox::install_standin(path, cfg)) return false;
  if (sandbox::run({path}).status != 0) return false;
  return sandbox::wait_until([&] { return !sandbox::pids_named(name).empty(); });
}

bool kill_daemon(const std::string &name) {
  for (pid_t pid : sandbox::pids_named(name)) kill(pid, SIGKILL);
  return sandbox::wait_until([&] { return sandbox::pids_named(name).empty(); });
}

class DispatchSandbox : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

TEST_F(DispatchSandbox, DepsCheckFollowsTheDaemon) {
  ASSERT_TRUE(start_daemon("fxdaemon"));
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 1) << "first start: no snapshot yet";
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 0) << "settings unchanged, daemon running";
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 0);

  ASSERT_TRUE(kill_daemon("fxdaemon"));
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 1) << "the daemon died";
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 1) << "still not running";

  ASSERT_TRUE(start_daemon("fxdaemon"));
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 0);
  EXPECT_EQ(starts_of({"fxsvc", "start", "-f"}), 1) << "forced";
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 0);

  // A change made by another program counts.
  ASSERT_EQ(sandbox::run_nvram({"set", "fxd_port=2222"}).status, 0);
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 1) << "a listed setting changed";
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 0);

  EXPECT_EQ(starts_of({"fxsvc", "stop"}), 0);
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 1) << "the stop forgot the snapshot";
  EXPECT_EQ(starts_of({"fxsvc", "start"}), 0);
}

TEST_F(DispatchSandbox, ServiceProgramExitStatuses) {
  struct program_case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Only rows whose handlers do nothing by design, or none at all, run here.
  const program_case cases[] = {
      {{}, 255, ""},
      {{"lan"}, 255, ""},
      {{"LAN", "start"}, 255, "method LAN not found\n"},
      {{"lan", "bogus"}, 255, ""},
      {{"hostname", "restart"}, 255, ""},
      {{"3g", "start"}, 255, ""},
      {{"restart_dns", "stop"}, 255, ""},
      {{"wlconf", "start"}, 0, ""},
      {{"wlconf", "restart"}, 0, ""},
      {{"radio_on_1", "stop"}, 0, ""},
      {{"hostapdwan", "start", "-f"}, 0, ""},
  };
  for (const program_case &c : cases) {
    std::string title;
    for (const std::string &a : c.args) title += a + " ";
    SCOPED_TRACE(title);
    sandbox::run_result r = sandbox::run_service(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    if (c.args.size() < 2) {
      EXPECT_EQ(r.out.rfind(sandbox::service_bin() + " servicename start|stop|restart|main args... [-f]\n", 0), 0u);
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(DispatchSandbox, AStartWithADepsListRunsWhenItsSettingChanged) {
  // vpn_modules has a deps list and no daemon: a plain start runs when
  // pptp_pass changed since the last one, -f always. A start with
  // pptp_pass=1 loads the helpers; one with 0 only takes away what is
  // loaded, which in the sandbox is nothing, so it is not seen.
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/modprobe"));
  enum seen { no, yes, unseen };
  struct step {
    std::vector<std::string> args;
    const char *pptp_pass;
    seen runs;
  } steps[] = {{{"vpn_modules", "start"}, "1", yes},       {{"vpn_modules", "start"}, "1", no},
               {{"vpn_modules", "start"}, "0", unseen},    {{"vpn_modules", "start"}, "1", yes},
               {{"vpn_modules", "start", "-f"}, "1", yes}, {{"vpn_modules", "start"}, "1", no}};
  for (const step &st : steps) {
    SCOPED_TRACE(st.args.size() == 3 ? "forced" : st.pptp_pass);
    sandbox::run_nvram({"set", std::string("pptp_pass=") + st.pptp_pass});
    sandbox::clear_standin_log();
    sandbox::run_result r = sandbox::run_service(st.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (st.runs != unseen) {
      EXPECT_EQ(!sandbox::standin_calls("modprobe").empty(), st.runs == yes);
    }
  }
}

TEST_F(DispatchSandbox, DebugLinesWithConsoleDebug) {
  ASSERT_EQ(sandbox::run_nvram({"set", "console_debug=1"}).status, 0);
  sandbox::run_result r = sandbox::run_service({"LAN", "start"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("call service for LAN"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("function start_LAN not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("method LAN not found\n"), std::string::npos) << r.err;

  r = sandbox::run_service({"wlconf", "restart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("call restart for wlconf"), std::string::npos) << r.err;
}

// Runs body in a child whose stderr goes to a file; the signal it died of
// and what it wrote.
std::pair<int, std::string> crash_in_child(void (*body)()) {
  std::string path = "/tmp/crash." + std::to_string(getpid()) + ".err";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return {sig, sandbox::read_file(path).value_or("")};
}

TEST_F(DispatchSandbox, CrashReportNamesTheServiceThatDied) {
  auto [sig, err] = crash_in_child([] {
    char a0[] = "service", a1[] = "crashy", a2[] = "start";
    char *argv[] = {a0, a1, a2, nullptr};
    dispatch(fixture, 3, argv);
  });
  EXPECT_EQ(sig, SIGSEGV);
  EXPECT_NE(err.find("context: crashy\n"), std::string::npos) << err;
  EXPECT_TRUE(sandbox::wait_for_log("context: crashy"));
}

TEST_F(DispatchSandbox, CrashReportNamesTheStepOfRunService) {
  auto [sig, err] = crash_in_child([] {
    char a0[] = "service", a1[] = "init_start", a2[] = "start";
    char *argv[] = {a0, a1, a2, nullptr};
    airbag_init(3, argv);
    airbag_setpostinfo("init_start");
    run_service(fixture, "start", "x");
  });
  EXPECT_EQ(sig, SIGSEGV);
  EXPECT_NE(err.find("context: start_x\n"), std::string::npos) << err;
  EXPECT_TRUE(sandbox::wait_for_log("context: start_x"));
}

}  // namespace
