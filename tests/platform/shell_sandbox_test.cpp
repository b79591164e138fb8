// The helpers that need the sandbox: /jffs, /proc/sys, the system log,
// LEDs, and a crash reported to the log.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// These tests change mounts, kernel settings and the log. A failed assertion in SetUp keeps the
// test body from running, so nothing of that touches a machine outside the sandbox.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox::in_sandbox()); }
};

std::string trimmed(const std::string &path) {
  // A file that is not there reads as a visible marker, which equals none of the expected values
  // and shows up in the failure message.
  std::string s = sandbox::read_file(path).value_or("<missing>");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST_F(Shell, DefaultConfigPrefersTheUsersCopyInJffs) {
  // With no copy in /jffs the answer is the /tmp path, although this test has put no file there.
  EXPECT_EQ(getdefaultconfig("dnsmasq", "dnsmasq.conf"), "/tmp/dnsmasq.conf");
  ASSERT_TRUE(sandbox::write_file("/jffs/etc/dnsmasq/dnsmasq.conf", "# mine\n"));
  EXPECT_EQ(getdefaultconfig("dnsmasq", "dnsmasq.conf"), "/jffs/etc/dnsmasq/dnsmasq.conf");
  // only the file itself counts, and the service folder is no file
  EXPECT_EQ(getdefaultconfig("dnsmasq", "other.conf"), "/tmp/other.conf");
  // Without a service the folder level drops out, so the user's copy is looked for directly in
  // /jffs/etc.
  EXPECT_EQ(getdefaultconfig(nullptr, "smb.conf"), "/tmp/smb.conf");
  ASSERT_TRUE(sandbox::write_file("/jffs/etc/smb.conf", "[global]\n"));
  EXPECT_EQ(getdefaultconfig(nullptr, "smb.conf"), "/jffs/etc/smb.conf");
}

TEST_F(Shell, JffsCountsOnlyWhenMounted) {
  EXPECT_TRUE(jffs_mounted());  // the sandbox has a tmpfs there
  // MNT_DETACH takes the mount out of the tree even while something still uses it, and leaves the
  // plain folder /jffs behind. The folder alone must not count.
  ASSERT_EQ(umount2("/jffs", MNT_DETACH), 0);
  EXPECT_FALSE(jffs_mounted());
  fs::create_directories("/jffsx");
  ASSERT_EQ(mount("tmpfs", "/jffsx", "tmpfs", 0, nullptr), 0);
  EXPECT_FALSE(jffs_mounted());  // no prefix match
}

TEST_F(Shell, InterfacePresence) {
  EXPECT_TRUE(ifexists("lo"));
  EXPECT_FALSE(ifexists("nosuch0"));
  // Joined to the folder of interfaces, ".." names something that exists, so a bare existence test
  // would wrongly say yes.
  EXPECT_FALSE(ifexists(".."));
  ASSERT_EQ(sandbox::run({"ip", "link", "add", "br9", "type", "bridge"}).status, 0);
  EXPECT_TRUE(ifexists("br9"));
}

TEST_F(Shell, WritesKernelSettings) {
  // The same setting is reached from two starting points: writeprocsysnet begins below
  // /proc/sys/net and writeprocsys below /proc/sys. Writing 1 and then 0 makes sure the second
  // call really changes something.
  ASSERT_EQ(writeprocsysnet("ipv4/ip_forward", "1"), 0);
  EXPECT_EQ(trimmed("/proc/sys/net/ipv4/ip_forward"), "1");
  ASSERT_EQ(writeprocsys("net/ipv4/ip_forward", "0"), 0);
  EXPECT_EQ(trimmed("/proc/sys/net/ipv4/ip_forward"), "0");
  // This comes after the writes to ip_forward because a change there resets the forwarding flag of
  // each interface. The flag is 0 at this point, so reading back 1 proves this write.
  ASSERT_EQ(writevaproc("1", "/proc/sys/net/ipv4/conf/%s/forwarding", "lo"), 0);
  EXPECT_EQ(trimmed("/proc/sys/net/ipv4/conf/lo/forwarding"), "1");
  ASSERT_EQ(writeproc("/proc/sys/net/ipv4/conf/lo/forwarding", "0"), 0);
  EXPECT_EQ(trimmed("/proc/sys/net/ipv4/conf/lo/forwarding"), "0");
  // The kernel takes a TTL of 1 to 255, so 77 passes, while the 0 tried below is refused when it
  // is written, not when the file is opened.
  ASSERT_EQ(writeint("/proc/sys/net/ipv4/ip_default_ttl", 77), 0);
  EXPECT_EQ(trimmed("/proc/sys/net/ipv4/ip_default_ttl"), "77");
  // the kernel's refusal comes back
  EXPECT_EQ(writeprocsysnet("ipv4/ip_default_ttl", "0"), -1);
  EXPECT_EQ(writeprocsysnet("ipv4/no_such_knob", "1"), -1);
  EXPECT_FALSE(fs::exists("/proc/sys/net/ipv4/no_such_knob"));
}

TEST_F(Shell, LogsStartResultsUnderTheTag) {
  kv_logstart("shelltest", 0);
  kv_logstart("shelltest", 3);
  kv_loginfo("othertag", "WAN is up. IP: %s", "10.0.0.2");
  // Another process writes the log, so each line is waited for instead of being read at once.
  EXPECT_TRUE(sandbox::wait_for_log("shelltest: successfully started")) << sandbox::syslog_text();
  EXPECT_TRUE(sandbox::wait_for_log("shelltest: failed to start (status 3)")) << sandbox::syslog_text();
  EXPECT_TRUE(sandbox::wait_for_log("othertag: WAN is up. IP: 10.0.0.2")) << sandbox::syslog_text();
  // The last argument asks for the process id in brackets after the tag. The helper logs from this
  // process, so getpid() gives the number to expect.
  kv_syslog("pidtag", "with the pid", true);
  EXPECT_TRUE(sandbox::wait_for_log(strprintf("pidtag[%d]: with the pid", static_cast<int>(getpid()))))
      << sandbox::syslog_text();
  // The records carry no time stamp: syslogd adds it, and files them as
  // daemon.info.
  std::smatch m;
  // The text needs a name of its own, since the match results point into it. The pattern allows
  // one time stamp and one host field before daemon.info, so a second stamp inside the record
  // would break the match.
  std::string text = sandbox::syslog_text();
  EXPECT_TRUE(std::regex_search(text, m,
                                std::regex(R"((^|\n)[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} \S+ )"
                                           R"(daemon\.info othertag: WAN is up)")))
      << text;
}

TEST_F(Shell, CommandLinesStayOutOfTheLog) {
  sandbox::fresh_nvram_dirs();
  // Debug output is switched on, the setting under which a command line is most likely to be
  // printed somewhere.
  nvram_set("console_debug", "1");
  log_eval_va("/bin/true", "--password=s3cr3t-word");
  // A line that must be absent cannot be waited for. This marker is logged after the command, so
  // once it has arrived, anything the command logged earlier should be there too.
  kv_loginfo("shelltest", "marker");
  ASSERT_TRUE(sandbox::wait_for_log("shelltest: marker"));
  EXPECT_EQ(sandbox::syslog_text().find("s3cr3t-word"), std::string::npos) << sandbox::syslog_text();
}

TEST_F(Shell, ATimeoutKillIsLogged) {
  // The program would need 5 s but gets 1, so it ends by SIGKILL and the result is 128 + 9 = 137.
  EXPECT_EQ(_evalpid(argv_t{"sleep", "5"}, nullptr, 1, nullptr), 128 + SIGKILL);
  EXPECT_TRUE(sandbox::wait_for_log("sleep: still running after 1 s, killed")) << sandbox::syslog_text();
}

// Runs f in a child whose stderr goes to a file; returns what it wrote.
template <typename F>
std::string child_stderr(F f, int *status = nullptr) {
  std::string path = "/tmp/child_stderr";
  // Text still buffered here would be copied by fork and could turn up in the child's file as
  // well.
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Replacing descriptor 2 itself also catches output written without stdio, as a crash report
    // may be.
    dup2(fd, 2);
    f();
    fflush(stderr);
    // _exit leaves out the exit handlers and buffers inherited from the test program, which is why
    // stderr is flushed by hand just before.
    _exit(0);
  }
  int st = 0;
  // Waiting first means the file is complete when it is read. If f crashes, the child never
  // reaches its _exit, and the signal is found in the status.
  waitpid(pid, &st, 0);
  if (status) *status = st;
  return sandbox::read_file(path).value_or("");
}

// A secret goes to the program's standard input whole, however large; a
// program that reads nothing neither blocks nor kills the caller.
TEST_F(Shell, InputReachesStandardInput) {
  EXPECT_EQ(eval_input({"sh", "-c", "cat > /tmp/got"}, "pw\npw\n", 5), 0);
  EXPECT_EQ(sandbox::read_file("/tmp/got").value_or(""), "pw\npw\n");
  // This is 1048576 bytes, far more than a pipe holds by default, so the writer has to keep going
  // while the program drains it.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(eval_input({"sh", "-c", "wc -c > /tmp/got"}, big, 10), 0);
  EXPECT_EQ(sandbox::read_file("/tmp/got").value_or(""), "1048576\n");
  // The program ends without reading, so writing meets a closed pipe. SIGPIPE must not end the
  // caller, and the result is still the program's own 0.
  EXPECT_EQ(eval_input({"true"}, big, 10), 0);
  EXPECT_EQ(eval_input({"sh", "-c", "exit 3"}, "", 5), 3);
  EXPECT_EQ(eval_input({"/nonexistent/program"}, "x", 5), -1);
}

TEST_F(Shell, DebugLinesOnlyWithTheConsoleOn) {
  sandbox::fresh_nvram_dirs();
  // The same call runs with the setting absent, at 1 and at 0. Each child is forked after the
  // store is changed, and only 1 lets the line through.
  auto say = [] { kv_debug(2, "debug %s %d", "line", 7); };
  EXPECT_EQ(child_stderr(say), "");
  nvram_set("console_debug", "1");
  EXPECT_EQ(child_stderr(say), "debug line 7\n");
  nvram_set("console_debug", "0");
  EXPECT_EQ(child_stderr(say), "");
}

// Being volatile, the address is unknown to the compiler, which could otherwise drop a plain store
// through null or turn it into a different trap.
volatile uintptr_t g_bad_address = 0;

TEST_F(Shell, ACrashReachesTheSystemLog) {
  int st = 0;
  std::string err = child_stderr(
      [] {
        // A core size of zero keeps the deliberate crash from leaving a core file.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        char a0[] = "/sbin/service", a1[] = "crashtest", a2[] = "start";
        char *argv[] = {a0, a1, a2, nullptr};
        airbag_init(3, argv);
        airbag_setpostinfo("start_crashtest");
        *reinterpret_cast<volatile int *>(g_bad_address) = 1;
      },
      &st);
  // The child must die of the signal itself: reporting a crash may not turn it into a normal exit.
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  EXPECT_NE(err.find("context: start_crashtest\n"), std::string::npos) << err;
  // The log tag is the last part of argv[0], while the command line further down keeps the full
  // path and joins the arguments with spaces.
  EXPECT_TRUE(sandbox::wait_for_log("service[")) << sandbox::syslog_text();
  EXPECT_TRUE(sandbox::wait_for_log("crash: signal 11 (SIGSEGV) at address 0x0"))
      << sandbox::syslog_text();
  EXPECT_TRUE(sandbox::wait_for_log("command: /sbin/service crashtest start"));
  EXPECT_TRUE(sandbox::wait_for_log("context: start_crashtest"));
  EXPECT_TRUE(sandbox::wait_for_log("stack: 0x"));
  EXPECT_TRUE(sandbox::wait_for_log("backtrace:"));
}

// The shipped programs have no unwind tables: a throw is still named with
// its what(), and a fault still gets the whole report, stack scan included.
TEST_F(Shell, TheShippedLinkStillReportsAThrowAndAFault) {
  const std::string probe = SANDBOX_CRASH_PROBE_BIN;
  sandbox::run_result r = sandbox::run({probe, "throw", "12"});
  EXPECT_EQ(r.status, 0) << r.err;  // a number throws nothing
  r = sandbox::run({probe, "throw", "vlan"});
  // The word is no number, so stoi throws, nothing catches it and the program aborts: 128 + 6 =
  // 134.
  EXPECT_EQ(r.status, 128 + SIGABRT) << r.err;
  // One search for the joined lines also checks their order. The type appears in its mangled form,
  // St16invalid_argument.
  EXPECT_NE(r.err.find("terminate called after throwing an instance of St16invalid_argument\n"
                       "  what(): stoi\n"
                       "crash: signal 6 (SIGABRT)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("context: crash probe\n"), std::string::npos) << r.err;
  r = sandbox::run({probe, "segv"});
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
  EXPECT_NE(r.err.find("crash: signal 11 (SIGSEGV) at address 0x0\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nstack: 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nbacktrace:\n"), std::string::npos) << r.err;
}

TEST_F(Shell, LedsThroughTheLedClass) {
  // a board with only a WAN LED that goes up to 255
  ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(sandbox::write_file("/sys/class/leds/wan/brightness", "0\n"));
  ASSERT_TRUE(sandbox::write_file("/sys/class/leds/wan/max_brightness", "255\n"));
  // State 0 means on and writes the LED's own maximum, 255 here, where a fixed 1 would be barely
  // visible. State 1 means off and writes 0.
  ASSERT_EQ(led_control(4, 0), 0);
  EXPECT_EQ(trimmed("/sys/class/leds/wan/brightness"), "255");
  ASSERT_EQ(led_control(4, 1), 0);
  EXPECT_EQ(trimmed("/sys/class/leds/wan/brightness"), "0");
  EXPECT_EQ(led_control(11, 0), -1);  // no wlan0 LED on this board
  // The refused call must not leave a new entry behind for a LED the board lacks.
  EXPECT_FALSE(fs::exists("/sys/class/leds/wlan0"));
}

}  // namespace
