// The sandbox itself: what a handler does in here must stay in here.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace sandbox;

namespace {

constexpr long kTmpfsMagic = 0x01021994;

std::string trimmed(std::optional<std::string> s) {
  std::string r = s.value_or("");
  while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
  return r;
}

std::set<std::string> net_interfaces() {
  std::set<std::string> r;
  for (auto &e : fs::directory_iterator("/sys/class/net")) r.insert(e.path().filename());
  return r;
}

// The real kernel's view of /proc/sys, past the scratch copies.
std::string real_proc() {
  static std::string dir;
  if (dir.empty()) {
    dir = "/tmp/real-proc";
    fs::create_directories(dir);
    if (mount("proc", dir.c_str(), "proc", 0, nullptr) != 0) dir.clear();
  }
  return dir;
}

}  // namespace

TEST(SandboxIsolation, MarkerNamesThisSandbox) {
  EXPECT_TRUE(in_sandbox());
  struct statfs root;
  ASSERT_EQ(statfs("/", &root), 0);
  EXPECT_EQ(root.f_type, 0x794c7630) << "/ is not the overlay";
}

TEST(SandboxIsolation, Pid1IsTheSandboxInitAndHostProcessesAreHidden) {
  EXPECT_EQ(trimmed(read_file("/proc/1/comm")), "sandbox");
  // The unshare that started us lives on the host, alive, but out of sight.
  EXPECT_TRUE(pids_named("unshare").empty());
  // Every process we see descends from our pid 1.
  for (auto &e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_file("/proc/" + n + "/stat");
    if (!stat) continue;
    int ppid = atoi(stat->c_str() + stat->rfind(')') + 4);
    if (n != "1") {
      EXPECT_GE(ppid, 1) << "process " << n << " has no parent in here";
    }
  }
  EXPECT_LT(pids_named("sandbox").size() + pids_named("busybox").size(), 4u);
}

TEST(SandboxIsolation, OrphansAreReapedSoKilledDaemonsDisappear) {
  standin_config c;
  c.daemon = true;
  c.pidfile = "/tmp/orphan.pid";
  ASSERT_TRUE(install_standin("/usr/sbin/orphand", c));
  ASSERT_EQ(run({"/usr/sbin/orphand"}).status, 0);
  ASSERT_TRUE(wait_until([] { return read_file("/tmp/orphan.pid").has_value(); }));
  pid_t pid = atoi(read_file("/tmp/orphan.pid")->c_str());
  ASSERT_GT(pid, 1);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // A zombie would keep /proc/PID; pid 1 must collect it.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); }))
      << "pid " << pid << " left as a zombie";
}

TEST(SandboxIsolation, OnlyLoopbackUntilATestAddsInterfaces) {
  EXPECT_EQ(net_interfaces(), std::set<std::string>{"lo"});
  auto flags = trimmed(read_file("/sys/class/net/lo/flags"));
  EXPECT_TRUE(strtol(flags.c_str(), nullptr, 16) & 1) << "lo is down: " << flags;
  ASSERT_EQ(run({"ip", "link", "add", "br0", "type", "bridge"}).status, 0);
  ASSERT_EQ(run({"ip", "link", "add", "vethA", "type", "veth", "peer", "name", "vethB"}).status, 0);
  EXPECT_EQ(net_interfaces(), (std::set<std::string>{"lo", "br0", "vethA", "vethB"}));
}

// Two sandboxes at once both create br0: neither sees the other's.
TEST(SandboxIsolation, ParallelSandboxesHaveTheirOwnBridges) {
  std::string runner = source_dir() + "/tests/sandbox/sandbox";
  std::string script = "ip link add br0 type bridge && sleep 0.3 && ls /sys/class/net | tr '\\n' ' '";
  // Nested runs need no host: this sandbox is root in its own namespaces.
  auto a = run({"sh", "-c", runner + " sh -c \"" + script + "\" & " + runner + " sh -c \"" + script + "\"; wait"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "br0 lo br0 lo ") << a.err;
}

struct sysctl_case {
  const char *path;
  const char *value;
};

class SandboxSysctl : public testing::TestWithParam<sysctl_case> {};

TEST_P(SandboxSysctl, WritesAreReadBackAndNeverReachTheKernel) {
  const auto &c = GetParam();
  std::string rel = std::string(c.path).substr(strlen("/proc/sys/"));
  ASSERT_FALSE(real_proc().empty());
  std::string before = trimmed(read_file(real_proc() + "/sys/" + rel));
  ASSERT_NE(before, c.value) << "pick a value the kernel does not have";
  ASSERT_TRUE(write_file(c.path, std::string(c.value) + "\n"));
  EXPECT_EQ(trimmed(read_file(c.path)), c.value);
  EXPECT_EQ(trimmed(read_file(real_proc() + "/sys/" + rel)), before);
}

INSTANTIATE_TEST_SUITE_P(Keys, SandboxSysctl,
                         testing::Values(sysctl_case{"/proc/sys/kernel/hostname", "written-by-test"},
                                         sysctl_case{"/proc/sys/vm/swappiness", "17"},
                                         sysctl_case{"/proc/sys/vm/min_free_kbytes", "4097"},
                                         sysctl_case{"/proc/sys/kernel/panic", "7"},
                                         sysctl_case{"/proc/sys/fs/file-max", "123457"}),
                         [](const auto &info) {
                           std::string n = std::string(info.param.path).substr(strlen("/proc/sys/"));
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(SandboxIsolation, WriteOnlyKernelTriggersAreHarmlessFiles) {
  // On the host this would drop the page cache.
  EXPECT_TRUE(write_file("/proc/sys/vm/drop_caches", "3\n"));
  EXPECT_EQ(trimmed(read_file("/proc/sys/vm/drop_caches")), "3");
}

TEST(SandboxIsolation, NetSysctlIsThisNamespacesOwn) {
  ASSERT_FALSE(real_proc().empty());
  ASSERT_TRUE(write_file("/proc/sys/net/ipv4/ip_forward", "1\n"));
  // Real, not a copy: a fresh proc mount of this namespace agrees.
  EXPECT_EQ(trimmed(read_file(real_proc() + "/sys/net/ipv4/ip_forward")), "1");
}

TEST(SandboxIsolation, OwnHostName) {
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(u.nodename, "sandbox");
  ASSERT_EQ(sethostname("router", 6), 0);
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(u.nodename, "router");
}

TEST(SandboxIsolation, FirmwareStateFoldersAreFreshRam) {
  for (const char *d : {"/tmp", "/jffs", "/var", "/mnt", "/run", "/dev"}) {
    struct statfs s;
    ASSERT_EQ(statfs(d, &s), 0) << d;
    EXPECT_EQ(s.f_type, kTmpfsMagic) << d << " is not a fresh tmpfs";
  }
  EXPECT_TRUE(fs::is_empty("/jffs"));
  EXPECT_TRUE(fs::is_empty("/mnt"));
  struct stat st;
  ASSERT_EQ(stat("/tmp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(SandboxIsolation, PrivateDevHasTheUsualNodes) {
  for (const char *n : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/tty", "/dev/ptmx", "/dev/pts"})
    EXPECT_TRUE(fs::exists(n)) << n;
  EXPECT_EQ(run({"sh", "-c", "echo x > /dev/null && head -c 4 /dev/zero | wc -c"}).out, "4\n");
  // A node made in here (as an nvram emulation might) lives only in here.
  EXPECT_TRUE(write_file("/dev/nvram", "x"));
}

TEST(SandboxIsolation, ProgramsCanBeReplacedAtTheirRealPaths) {
  ASSERT_TRUE(install_standin("/sbin/rc"));
  EXPECT_EQ(run({"/sbin/rc", "start"}).status, 0);
  ASSERT_EQ(standin_calls("rc").size(), 1u);
}

TEST(SandboxIsolation, SyslogReachesVarLogMessages) {
  openlog("isolation-test", 0, LOG_USER);
  syslog(LOG_INFO, "hello from %d", getpid());
  closelog();
  EXPECT_TRUE(wait_for_log("isolation-test: hello from " + std::to_string(getpid()))) << syslog_text();
  // The syslog service looks for its daemon by this name.
  EXPECT_EQ(pids_named("syslogd").size(), 1u);
}

TEST(SandboxIsolation, CheckoutAndBuildAreVisibleAtTheirOwnPaths) {
  EXPECT_TRUE(fs::exists(source_dir() + "/tests/sandbox/sandbox"));
  EXPECT_TRUE(fs::exists(standin_bin()));
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_NE(std::string(cwd), "/");
}

TEST(SandboxIsolation, TestBinaryRefusesOutsideTheSandbox) {
  // A new network namespace no longer matches the marker.
  std::string self = fs::read_symlink("/proc/self/exe");
  auto r = run({"unshare", "--net", self, "--gtest_filter=SandboxIsolation.OwnHostName"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not inside the test sandbox"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[ RUN"), std::string::npos) << r.out;
}

TEST(SandboxIsolation, NetworkSysfsIsWritableHostHardwareIsNot) {
  ASSERT_EQ(run({"ip", "link", "add", "br0", "type", "bridge"}).status, 0);
  EXPECT_TRUE(write_file("/sys/class/net/br0/bridge/stp_state", "1\n"));
  EXPECT_EQ(trimmed(read_file("/sys/class/net/br0/bridge/stp_state")), "1");
  // Module parameters and LEDs belong to the host's kernel and hardware.
  EXPECT_FALSE(write_file("/sys/module/printk/parameters/time", "1\n"));
  EXPECT_FALSE(write_file("/sys/kernel/new-file", "x"));
}

// No module reaches the host's kernel: the tools record, and the module list
// is empty whatever the host has loaded. A run may ask for the real ones.
TEST(SandboxModules, ToolsAreTheRecorderUnlessTheRealOnesAreAskedFor) {
  for (const char *tool : {"modprobe", "insmod", "rmmod"}) {
    clear_standin_log();
    auto r = run({tool, "xt_fw_test_only"});
    EXPECT_EQ(r.status, 0) << tool << ": " << r.err;
    auto calls = standin_calls(tool);
    ASSERT_EQ(calls.size(), 1u) << tool;
    EXPECT_EQ(calls[0].args(), "xt_fw_test_only");
  }
  if (fs::exists("/proc/modules")) {
    EXPECT_EQ(read_file("/proc/modules").value_or("x"), "");
  }

  // Nested: this sandbox's own modprobe is what "real" means in there.
  ASSERT_TRUE(write_file("/usr/sbin/modprobe", "#!/bin/sh\necho outer $*\n"));
  ASSERT_EQ(chmod("/usr/sbin/modprobe", 0755), 0);
  std::string runner = source_dir() + "/tests/sandbox/sandbox";
  std::string build = fs::path(standin_bin()).parent_path().parent_path();
  auto real = run({runner, "--bind", build, "--real-modules", "--", "modprobe", "x"});
  EXPECT_EQ(real.out, "outer x\n") << real.err;
  auto stood_in = run({runner, "--bind", build, "--", "sh", "-c", "modprobe x; cat /tmp/standin.log"});
  EXPECT_EQ(stood_in.status, 0) << stood_in.err;
  EXPECT_NE(stood_in.out.find(" exec 2 modprobe x "), std::string::npos) << stood_in.out;
}

TEST(SandboxRunner, PassesStdioAndTheExitStatus) {
  std::string runner = source_dir() + "/tests/sandbox/sandbox";
  auto r = run({runner, "sh", "-c", "cat; echo to-err >&2; exit 42"}, {}, "from stdin\n");
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.out, "from stdin\n");
  EXPECT_EQ(r.err, "to-err\n");
  auto k = run({runner, "--", "sh", "-c", "kill -9 $$"});
  EXPECT_EQ(k.status, 128 + 9);
  EXPECT_EQ(k.err, "") << "no note from the runner about the kill";
}

TEST(SandboxRunner, ANestedRunGetsFreshRamFolders) {
  ASSERT_TRUE(write_file("/tmp/outer-tmp", "x"));
  ASSERT_TRUE(write_file("/jffs/outer-jffs", "x"));
  std::string runner = source_dir() + "/tests/sandbox/sandbox";
  auto r = run({runner, "sh", "-c", "ls /tmp/outer-tmp /jffs/outer-jffs 2>/dev/null; ls /jffs | wc -l"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n");
}

TEST(SandboxHelpers, RunEndsWithTheCommandEvenIfADaemonHoldsItsOutput) {
  // As a handler that starts a daemon in the background: the daemon keeps
  // the pipes, the command's own status and output still come back.
  auto r = run({"sh", "-c", "sleep 60 & echo started; echo note >&2; exit 3"}, {}, {}, 20000);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.err, "note\n");
}

TEST(SandboxHelpers, RunFeedsStdinAndKillsAtTheTimeout) {
  auto r = run({"cat"}, {}, std::string(200000, 'x'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 200000u);
  EXPECT_EQ(run({"sleep", "30"}, {}, {}, 200).status, 128 + SIGKILL);
  EXPECT_EQ(run({"/nonexistent/program"}).status, 127);
}
