/*
 * Runs the helpers of platform/shell.h and checks what they return and leave behind, from text
 * formatting and starting programs to module loading, the clock, file writes and LEDs. Tests that
 * start real programs or write files work in a temporary folder, and the nvram store is pointed
 * there through the environment until the test ends. Others put a recorder or a fake clock into
 * platform_hooks(), so that calls are noted instead of carried out. Those hooks and the records
 * are global: they are cleared or set before use, and the hooks go back to null afterwards so that
 * later tests meet the real system.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string and not as an error, which the tests use where no output
// is expected.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private folder, which also holds the store that kv_debug reads, so
// that nothing outside it is created.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty TMPDIR counts as unset; otherwise the folder would be made in the root.
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/shell_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and dir can be
    // taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    point_store("NVRAM_WORK_DIR", dir + "/nvram");
    point_store("NVRAM_FLASH_DIR", dir + "/flash");
    // The cache is dropped after both variables are set, so that values read earlier from another
    // store are not carried into this test.
    nvram_reset_cache_for_tests();
  }
  void TearDown() override {
    // A variable that was not set before is removed again, since an empty value would not be the
    // same as none.
    for (auto &[name, old] : saved_env) {
      if (old)
        setenv(name, old->c_str(), 1);
      else
        unsetenv(name);
    }
    // The order matters: the environment is back first, then the cached store is forgotten, and
    // only then is its folder deleted.
    nvram_reset_cache_for_tests();
    fs::remove_all(dir);
  }
  std::string path(const char *name) const { return dir + "/" + name; }
  std::string dir;

 private:
  void point_store(const char *name, const std::string &value) {
    const char *old = getenv(name);
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    saved_env.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  std::vector<std::pair<const char *, std::optional<std::string>>> saved_env;
};

// ---- strprintf --------------------------------------------------------------

TEST(Strprintf, FormatsAtAnyLength) {
  EXPECT_EQ(strprintf("%s_%s", "wlan0", "mtu"), "wlan0_mtu");
  EXPECT_EQ(strprintf("%s", ""), "");
  // across the size of the first try, and far beyond it
  for (size_t n : {254u, 255u, 256u, 257u, 10000u}) {
    // The two brackets add to the length, so n = 254 gives 256 characters and n = 257 gives 259.
    std::string big(n, 'x');
    EXPECT_EQ(strprintf("<%s>", big.c_str()), "<" + big + ">") << n;
  }
  // A percent sign that arrives in an argument is plain text and is not formatted a second time.
  EXPECT_EQ(strprintf("%s", "100%"), "100%");
}

// ---- programs ---------------------------------------------------------------

using Evalpid = TempDir;

TEST_F(Evalpid, ReturnsTheExitStatus) {
  EXPECT_EQ(eval_va("/bin/true"), 0);
  EXPECT_EQ(eval_va("/bin/false"), 1);
  EXPECT_EQ(eval_va("true"), 0);  // looked up in PATH
  EXPECT_EQ(eval_va("/bin/sh", "-c", "exit 7"), 7);
  // $$ is the shell's own process id, so it ends itself by signal 15 and the result is 128 + 15 =
  // 143.
  EXPECT_EQ(eval_va("/bin/sh", "-c", "kill -TERM $$"), 128 + SIGTERM);
}

TEST_F(Evalpid, FindsSbinProgramsWithoutPath) {
  // as when called from hot-plug with an empty environment
  const char *old = getenv("PATH");
  std::string saved = old ? old : "";
  unsetenv("PATH");
  // glibc's own default for a missing PATH is /bin and /usr/bin, so finding this program takes a
  // search that covers /sbin too. The result is kept and checked once PATH is back.
  int r = eval_va_silence("ldconfig", "--version");  // /sbin on every Debian
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r, 0);
}

TEST_F(Evalpid, FailsWhenNothingCanRun) {
  EXPECT_EQ(eval_va("/nonexistent/program"), -1);
  EXPECT_EQ(eval_va("no-such-program-in-path-xyz"), -1);
  // With no words at all there is no program name to look up, which is a failure and not a success
  // that did nothing.
  EXPECT_EQ(_evalpid(argv_t{}, nullptr, 0, nullptr), -1);
}

// The folders of PATH are looked through before a child is made: what is
// found must still run, from whichever folder holds it.
TEST_F(Evalpid, LooksThroughEachFolderOfPath) {
  const char *old = getenv("PATH");
  std::string saved = old ? old : "";
  std::string a = path("a"), b = path("b"), out = path("out");
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
  // Not executable in the first folder, a folder of that name in the
  // second: the program in the third is the one that runs.
  auto put = [](const std::string &file, const char *text, mode_t mode) {
    // The stream is a temporary and closes at the end of this statement. Linux refuses to run a
    // file that is still open for writing.
    std::ofstream(file) << text;
    return chmod(file.c_str(), mode) == 0;
  };
  // This one would print "a" if it were run in spite of its mode, so a wrong choice shows in the
  // output.
  ASSERT_TRUE(put(a + "/tool", "#!/bin/sh\necho a\n", 0644));
  ASSERT_EQ(mkdir((b + "/tool").c_str(), 0755), 0);
  ASSERT_TRUE(put(dir + "/tool", "#!/bin/sh\necho found \"$@\"\n", 0755));
  // A status of -1 with no output means that no folder held a program that can run. In a::b the
  // empty middle part stands for the current folder.
  struct case_t {
    std::string path;
    int status;
    const char *output;
  } cases[] = {
      {a + ":" + b + ":" + dir, 0, "found x\n"},
      {a + ":" + b, -1, ""},
      {a, -1, ""},
      {"", 0, "found x\n"},  // an empty PATH is the current folder, as execvp has it
      {a + "::" + b, 0, "found x\n"},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The good program lies in dir, so making that the current folder lets the empty PATH entries
  // find it.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  for (const case_t &c : cases) {
    // Without this, the output of an earlier case could stand in for a program that never ran.
    unlink(out.c_str());
    setenv("PATH", c.path.c_str(), 1);
    int r = _evalpid(argv_t{"tool", "x"}, out.c_str(), 0, nullptr);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r, c.status) << "PATH=" << c.path;
    EXPECT_EQ(slurp(out), c.output) << "PATH=" << c.path;
  }
  // The old folder is entered again before TearDown deletes the current one.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Evalpid, PassesEachArgumentAsOneWord) {
  // The program printf repeats its format for each argument left over, so every pair of brackets
  // in the file shows where one argument began and ended.
  std::string out = path("out");
  // blanks, quotes and shell syntax arrive untouched
  ASSERT_EQ(_evalpid(argv_t{"printf", "[%s]", "a b", "$(id)", "'x'", ";"}, out.c_str(), 0, nullptr),
            0);
  EXPECT_EQ(slurp(out), "[a b][$(id)]['x'][;]");
}

TEST_F(Evalpid, RedirectsStdoutAndStderr) {
  std::string out = path("log");
  std::string trunc = ">" + out, append = ">>" + out;
  ASSERT_EQ(_evalpid(argv_t{"/bin/sh", "-c", "echo out; echo err >&2"}, trunc.c_str(), 0, nullptr),
            0);
  // Both lines survive only if the two streams share one open file. Two separate opens would each
  // start at offset 0 and write over one another.
  EXPECT_EQ(slurp(out), "out\nerr\n");
  ASSERT_EQ(_evalpid(argv_t{"/bin/sh", "-c", "echo more"}, append.c_str(), 0, nullptr), 0);
  EXPECT_EQ(slurp(out), "out\nerr\nmore\n");
  // a bare path truncates like ">"
  ASSERT_EQ(_evalpid(argv_t{"/bin/sh", "-c", "echo new"}, out.c_str(), 0, nullptr), 0);
  EXPECT_EQ(slurp(out), "new\n");
}

TEST_F(Evalpid, DoesNotRunWhenTheOutputCannotBeOpened) {
  // The marker would be created by the program itself, so its absence shows that a failed
  // redirection stops the run and does not just lose the output.
  std::string marker = path("ran");
  std::string out = ">" + path("missing-dir/log");
  EXPECT_EQ(_evalpid(argv_t{"touch", marker}, out.c_str(), 0, nullptr), -1);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Evalpid, KillsAChildThatRunsOverItsTimeLimit) {
  // The result is 128 + 9 = 137, which sleep would not return if left to finish.
  EXPECT_EQ(_evalpid(argv_t{"sleep", "5"}, nullptr, 1, nullptr), 128 + SIGKILL);
  // one that ends in time keeps its own status
  EXPECT_EQ(_evalpid(argv_t{"/bin/sh", "-c", "exit 3"}, nullptr, 5, nullptr), 3);
}

TEST_F(Evalpid, ReturnsAtOnceWithThePid) {
  std::string marker = path("done");
  pid_t pid = 0;
  // The word after the script becomes $0, so the path needs no quoting inside it. The 0 returned
  // here only says that the child was started; its own status is 5.
  ASSERT_EQ(_evalpid(argv_t{"/bin/sh", "-c", "touch \"$0\"; exit 5", marker}, nullptr, 0, &pid), 0);
  ASSERT_GT(pid, 0);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);  // ours to reap, not waited for by _evalpid
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 5);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Evalpid, ChildStartsWithDefaultSignalState) {
  // The caller blocks and ignores signals; the child must not inherit that,
  // or a daemon could never be stopped with SIGTERM.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign{}, old_int{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);

  std::string out = path("status");
  // cat prints the status of its own process, so these are the masks the program really has after
  // it was started.
  int r = _evalpid(argv_t{"cat", "/proc/self/status"}, out.c_str(), 0, nullptr);

  // Signals are put back before the first assertion, since a failing one leaves the function and
  // later tests would run with SIGTERM blocked.
  sigaction(SIGINT, &old_int, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(r, 0);
  std::string status = slurp(out);
  // The classic signals 1-31; the C library keeps its own real-time ones.
  auto mask_of = [&](const char *field) {
    auto at = status.find(field);
    // The 8 skips the field name, its colon and the tab. A field that is not found gives all ones,
    // so the checks below fail instead of passing by accident.
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + 8), nullptr, 16);
  };
  // Signal n is bit n - 1, and the mask keeps signals 1 to 31. Inherited blocking would show here
  // as 0x4001, SIGTERM and SIGHUP, and the ignored SIGINT as 0x2 in the next check.
  EXPECT_EQ(mask_of("SigBlk:\t") & 0x7fffffffull, 0u) << status;
  EXPECT_EQ(mask_of("SigIgn:\t") & 0x7fffffffull, 0u) << status;
}

TEST_F(Evalpid, ShellLinesRunThroughTheShell) {
  std::string out = path("sh");
  // The format is filled in first, so the shell sees "echo 42" and the redirection, and carries
  // out both.
  EXPECT_EQ(sysprintf("echo %d%s > %s", 4, "2", out.c_str()), 0);
  EXPECT_EQ(slurp(out), "42\n");
  EXPECT_EQ(kv_system("exit 3"), 3);
}

// ---- the test seam ----------------------------------------------------------

struct recorded_call {
  argv_t argv;
  std::string out;
  int timeout;
};
std::vector<recorded_call> g_calls;
int g_fail_on = -1;  // index of the call that fails

int recorder(const argv_t &argv, const char *out, int timeout, pid_t *ppid) {
  // A null output is noted as an empty string, so the record needs no separate case for it.
  g_calls.push_back({argv, out ? out : "", timeout});
  // The made-up process id lets a test see that the caller gets what the hook stored.
  if (ppid) *ppid = 4242;
  // The call was added just above, so its index is the size less one: with g_fail_on at 2, the
  // third call returns 1.
  return static_cast<int>(g_calls.size()) - 1 == g_fail_on ? 1 : 0;
}

class RunnerHook : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    // The records outlive a test, so they are emptied here; call counts and indexes would
    // otherwise depend on the order of the tests.
    g_calls.clear();
    g_fail_on = -1;
    platform_hooks().run = recorder;
  }
  void TearDown() override {
    // A null hook means the real runner, which the tests of the other fixtures rely on.
    platform_hooks().run = nullptr;
    TempDir::TearDown();
  }
};

TEST_F(RunnerHook, SeesEveryWayOfRunningAProgram) {
  eval_va("iptables", "-F");
  eval_va_silence("ip", "link");
  log_eval_va("dnsmasq", "-C", "/tmp/dnsmasq.conf");
  kv_system("echo 1 > /proc/sys/net/ipv4/ip_forward");
  pid_t pid = 0;
  EXPECT_EQ(_evalpid(argv_t{"udhcpc", "-i", "eth0"}, nullptr, 3, &pid), 0);
  EXPECT_EQ(pid, 4242);
  ASSERT_EQ(g_calls.size(), 5u);
  EXPECT_EQ(g_calls[0].argv, (argv_t{"iptables", "-F"}));
  EXPECT_EQ(g_calls[1].out, ">/dev/null");
  EXPECT_EQ(g_calls[2].argv, (argv_t{"dnsmasq", "-C", "/tmp/dnsmasq.conf"}));
  // The line goes to the shell as one word, so its redirection is left for the shell to carry out.
  EXPECT_EQ(g_calls[3].argv, (argv_t{"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
  EXPECT_EQ(g_calls[4].timeout, 3);
}

TEST_F(RunnerHook, ModulesGoThroughModprobeInOrder) {
  g_fail_on = 2;
  // A word with = belongs to the module before it, so six words make three calls, and the double
  // blank makes none. The third call fails, which turns the whole result into -1.
  EXPECT_EQ(insmod("nf_nat  bonding miimon=1000 mode=balance-rr ip_gre"), -1);
  // An empty list is a success and makes no call, so the count below stays at three.
  EXPECT_EQ(insmod(""), 0);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].argv, (argv_t{"modprobe", "-q", "nf_nat"}));
  EXPECT_EQ(g_calls[1].argv, (argv_t{"modprobe", "-q", "bonding", "miimon=1000", "mode=balance-rr"}));
  EXPECT_EQ(g_calls[2].argv, (argv_t{"modprobe", "-q", "ip_gre"}));

  g_calls.clear();
  g_fail_on = -1;
  EXPECT_EQ(insmod("usb-storage uas"), 0);
  rmmod("uas usb-storage");
  ASSERT_EQ(g_calls.size(), 4u);
  // The two loads took indexes 0 and 1. Removal follows the order in the text, so the caller has
  // to name a module before the one it depends on.
  EXPECT_EQ(g_calls[2].argv, (argv_t{"modprobe", "-q", "-r", "uas"}));
  EXPECT_EQ(g_calls[3].argv, (argv_t{"modprobe", "-q", "-r", "usb-storage"}));
}

TEST_F(RunnerHook, ModuleNamesCannotBecomeOptions) {
  // "-a" would make modprobe load every name after it; a stray parameter
  // without a module is no module either
  EXPECT_EQ(insmod("-a nf_nat x=1"), -1);
  EXPECT_EQ(insmod("x=1 nf_nat"), -1);
  // The refused words make no call, yet the module after them is still loaded. Both results are -1
  // although the recorder reports success, so the refusal alone makes the result a failure.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].argv, (argv_t{"modprobe", "-q", "nf_nat", "x=1"}));
  EXPECT_EQ(g_calls[1].argv, (argv_t{"modprobe", "-q", "nf_nat"}));
}

long long g_fake_now = 0;
std::vector<unsigned> g_sleeps;

TEST(ClockHook, ReplacesTheClockAndSleeping) {
  long long real = now_ms();
  EXPECT_GT(real, 0);
  platform_hooks().now_ms = [] { return g_fake_now; };
  platform_hooks().sleep_us = [](unsigned us) {
    g_sleeps.push_back(us);
    // Sleeping moves the fake clock on in whole milliseconds, so the test takes no real time.
    g_fake_now += us / 1000;
  };
  g_fake_now = 1000;
  kv_sleep(3);
  kv_usleep(250000);
  // The clock started at 1000, and the sleeps add 3 x 1000 and 250, which gives 4250. It is read
  // before the hooks are removed.
  long long fake = now_ms();
  platform_hooks().now_ms = nullptr;
  platform_hooks().sleep_us = nullptr;
  EXPECT_EQ(fake, 4250);
  // The three seconds arrive as three sleeps of one second each, not as a single long one.
  EXPECT_EQ(g_sleeps, (std::vector<unsigned>{1000000, 1000000, 1000000, 250000}));
  EXPECT_GE(now_ms(), real);  // back on the real monotonic clock
}

// ---- files ------------------------------------------------------------------

using Files = TempDir;

TEST_F(Files, WritestrAndWriteintReplaceTheContent) {
  std::string f = path("value");
  ASSERT_EQ(writestr(f, "a longer first value"), 0);
  // The second text is shorter on purpose: without truncation the tail of the first would still
  // follow it.
  ASSERT_EQ(writestr(f, "short"), 0);
  EXPECT_EQ(slurp(f), "short");
  ASSERT_EQ(writeint(f, -42), 0);
  EXPECT_EQ(slurp(f), "-42");
  EXPECT_EQ(writestr(path("no/such/dir"), "x"), -1);
}

TEST_F(Files, KernelFileWritersNeverCreate) {
  std::string f = path("knob");
  // A mistyped setting must be reported as a failure and not leave an ordinary file behind. Once
  // the file exists, the same write succeeds.
  EXPECT_EQ(writeproc(f, "1"), -1);
  EXPECT_EQ(writevaproc("1", "%s/%s", dir.c_str(), "knob"), -1);
  EXPECT_FALSE(fs::exists(f));
  { std::ofstream(f) << "0"; }
  EXPECT_EQ(writevaproc("1", "%s/%s", dir.c_str(), "knob"), 0);
  EXPECT_EQ(slurp(f), "1");
}

TEST_F(Files, ProcSysWritersStayBelowProcSys) {
  // refused before anything is opened
  for (const char *bad : {"../../tmp/x", "net/../../x", "..", "/etc/passwd", ""}) {
    // Clearing errno first makes sure that the EINVAL below comes from this call and not from an
    // earlier one.
    errno = 0;
    EXPECT_EQ(writeprocsys(bad, "1"), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(writeprocsysnet(bad, "1"), -1) << bad;
  }
}

TEST_F(Files, WritevaprocRefusesACutPath) {
  std::string longname(300, 'a');
  EXPECT_EQ(writevaproc("1", "%s/%s", dir.c_str(), longname.c_str()), -1);
}

TEST_F(Files, PresenceTests) {
  // A folder counts as present too, not only a regular file.
  EXPECT_TRUE(f_exists(dir));
  EXPECT_FALSE(f_exists(path("nothing")));
  EXPECT_FALSE(ifexists(""));
  EXPECT_FALSE(ifexists("../../../etc"));  // never leaves /sys/class/net
  // Linux interface names have at most 15 characters, and this one has 21.
  EXPECT_FALSE(ifexists("averyveryverylongname"));
}

TEST(DefaultConfig, FallsBackToTmpWithoutAUserCopy) {
  // A user's copy on the machine itself would rightly change the answers, so the test steps aside
  // there.
  if (fs::exists("/jffs/etc")) GTEST_SKIP() << "this machine has /jffs/etc";
  EXPECT_EQ(getdefaultconfig("dnsmasq", "dnsmasq.conf"), "/tmp/dnsmasq.conf");
  EXPECT_EQ(getdefaultconfig(nullptr, "smb.conf"), "/tmp/smb.conf");
  // An empty service name is treated like a null one.
  EXPECT_EQ(getdefaultconfig("", "smb.conf"), "/tmp/smb.conf");
}

// ---- board ------------------------------------------------------------------

TEST(Led, UnknownLedsAndStatesAreRefusedQuietly) {
  EXPECT_EQ(led_control(99, 0), -1);  // not on this board
  EXPECT_EQ(led_control(-1, 1), -1);
  EXPECT_EQ(led_control(4, 2), -1);  // states are 0 (on) and 1 (off)
}

}  // namespace
