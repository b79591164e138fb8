// The early boot stages: devinit's real mounts, nodes and folders, the
// user-script runner on real files, the account files, the host name, the
// kernel settings from the store and the driver probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

std::vector<std::string> g_runs;

std::string joined(const argv_t &argv) {
  std::string s;
  for (const auto &a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

int record_run(const argv_t &argv, const char *, int, pid_t *ppid) {
  if (ppid != nullptr) *ppid = 0;
  g_runs.push_back(joined(argv));
  return 0;
}

class Early : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_runs.clear();
  }
  void TearDown() override { platform_hooks().run = nullptr; }
};

// ---- devinit -------------------------------------------------------------------

std::string describe(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "missing";
  char buf[64];
  if (S_ISCHR(st.st_mode))
    snprintf(buf, sizeof buf, "char %u:%u %04o", major(st.st_rdev), minor(st.st_rdev),
             st.st_mode & 07777);
  else if (S_ISDIR(st.st_mode))
    snprintf(buf, sizeof buf, "dir %04o", st.st_mode & 07777);
  else
    snprintf(buf, sizeof buf, "other %04o", st.st_mode & 07777);
  return buf;
}

std::string fs_type_at(const std::string &mounts, const std::string &point) {
  std::string type = "none";
  size_t pos = 0;
  while (pos < mounts.size()) {
    size_t nl = mounts.find('\n', pos);
    std::string line = mounts.substr(pos, nl - pos);
    pos = nl == std::string::npos ? mounts.size() : nl + 1;
    size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if (a == std::string::npos || c == std::string::npos) continue;
    if (line.substr(a + 1, b - a - 1) == point) type = line.substr(b + 1, c - b - 1);  // last wins
  }
  return type;
}

TEST_F(Early, DevinitMountsCreatesNodesAndFolders) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Its own mount namespace: the ramfs on /tmp and the tmpfs on /dev stay
    // in this child. The fresh proc it mounts shows the real kernel
    // settings, so every program (and the hot-plug line) is only recorded.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(2);
    // An empty /var shows the folders devinit creates there; the store sits
    // outside /tmp, which devinit covers with a new ramfs.
    if (mount("tmpfs", "/var", "tmpfs", 0, nullptr) != 0) _exit(4);
    setenv("NVRAM_WORK_DIR", "/jffs/devinit-work", 1);
    setenv("NVRAM_FLASH_DIR", "/jffs/devinit-flash", 1);
    nvram_reset_cache_for_tests();
    platform_hooks().run = record_run;
    nvram_set("svqos_aqd", "pie");
    nvram_set("mtdoops", "1");
    nvram_set("mtdoops_dev", "mtd5; reboot");
    // A commit left waiting for its confirmation: the one before it is
    // kept beside it, as `nvram commit --confirm` leaves them.
    nvram_set("confirm_probe", "previous");
    nvram_commit();
    std::filesystem::copy_file("/jffs/devinit-flash/nvram.bin", "/jffs/devinit-flash/nvram.bin.rollback");
    nvram_set("confirm_probe", "unconfirmed");
    nvram_commit();
    int err = open("/dev/null", O_WRONLY);
    dup2(err, 2);
    start_devinit();
    std::string r;
    for (const char *p : {"/dev/console", "/dev/null", "/dev/nvram", "/dev/watchdog", "/dev/pts",
                          "/tmp/www", "/tmp/nvram", "/tmp/var", "/tmp/services", "/tmp/eap_identities",
                          "/var/lock", "/var/lock/subsys", "/var/log", "/var/run", "/var/tmp"})
      r += std::string(p) + " " + describe(p) + "\n";
    std::string mounts = sandbox::read_file("/proc/mounts").value_or("");
    for (const char *p : {"/tmp", "/dev", "/dev/pts", "/proc", "/sys"})
      r += std::string("mount ") + p + " " + fs_type_at(mounts, p) + "\n";
    for (const auto &run : g_runs) r += "run " + run + "\n";
    r += "confirm_probe " + nvram_safe_get("confirm_probe") + "\n";
    if (write(fds[1], r.data(), r.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  for (const char *want : {
           "confirm_probe previous\n", "/dev/console char 5:1 0644\n", "/dev/null char 1:3 0666\n",
           "/dev/nvram char 229:0 0600\n", "/dev/watchdog char 10:130 0600\n",
           "/tmp/www dir 0700\n", "/tmp/nvram dir 0700\n", "/tmp/var dir 1777\n",
           "/tmp/services dir 1777\n", "/tmp/eap_identities dir 1777\n", "/var/lock dir 1777\n",
           "/var/lock/subsys dir 1777\n", "/var/log dir 1777\n", "/var/run dir 1777\n",
           "/var/tmp dir 1777\n", "mount /tmp ramfs\n", "mount /dev tmpfs\n",
           "mount /dev/pts devpts\n", "mount /proc proc\n", "mount /sys sysfs\n",
           "run /bin/sh -c echo >/proc/sys/kernel/hotplug\n",
           "run /bin/sh -c /etc/hotplug2.startup\n", "run modprobe -q sch_pie\n"})
    EXPECT_NE(out.find(want), std::string::npos) << want << "in:\n" << out;
  EXPECT_EQ(out.find("mtdoops"), std::string::npos) << "a bad mtdoops_dev loads nothing";
  EXPECT_LT(out.find("hotplug\n"), out.find("hotplug2.startup"));
}

// ---- user scripts ----------------------------------------------------------------

TEST_F(Early, ScriptNamesAndModes) {
  struct script {
    const char *name;
    mode_t mode;
  };
  const script scripts[] = {
      {"S1", 0755},        {"S1a", 0755},  {"S12", 0755},   {"S12x", 0755},  {"S12y", 0644},
      {"SS1web", 0755},    {"S123", 0755}, {"K10x", 0755},  {"K10y", 0644},  {"a.startup", 0644},
      {"b.startup", 0755}, {"startup", 0755}, {"c.startupx", 0755}, {"S01.startup", 0644},
  };
  ASSERT_EQ(mkdir("/tmp/scripts", 0755), 0);
  for (const script &s : scripts) {
    std::string path = std::string("/tmp/scripts/") + s.name;
    ASSERT_TRUE(sandbox::write_file(path, std::string("#!/bin/sh\necho ") + s.name + " >> /tmp/ran\n"));
    ASSERT_EQ(chmod(path.c_str(), s.mode), 0);
  }
  struct row {
    const char *kind;
    const char *ran;
  };
  const row rows[] = {
      {"S**", "S12x\nSS1web\n"},
      {"K**", "K10x\n"},
      {".startup", "S01.startup\na.startup\nb.startup\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.kind);
    unlink("/tmp/ran");
    run_scripts_in("/tmp/scripts", r.kind);
    EXPECT_EQ(sandbox::read_file("/tmp/ran").value_or(""), r.ran);
  }
  unlink("/tmp/ran");
  run_scripts_in("/tmp/no-such-folder", "S**");
  EXPECT_FALSE(sandbox::read_file("/tmp/ran"));
}

TEST_F(Early, UserScriptFoldersInOrder) {
  const char *dirs[] = {"/etc/config", "/jffs/etc/config", "/tmp/etc/config", "/opt/etc/init.d"};
  int i = 0;
  for (const char *d : dirs) {
    std::string path = std::string(d) + "/x" + std::to_string(i++) + ".wanup";
    ASSERT_TRUE(sandbox::write_file(path, std::string("echo ") + d + " >> /tmp/ran\n"));
  }
  run_user_scripts(".wanup");
  EXPECT_EQ(sandbox::read_file("/tmp/ran").value_or(""),
            "/etc/config\n/jffs/etc/config\n/tmp/etc/config\n/opt/etc/init.d\n");
}

// ---- account files ---------------------------------------------------------------

TEST_F(Early, AccountFilesTakeOnlyACryptHash) {
  struct row {
    const char *passwd;
    const char *field;  // what lands in the password field
  };
  const row rows[] = {
      {"$1$korvanpw$4GwesrQ8trxJOaHkHDCqF.", "$1$korvanpw$4GwesrQ8trxJOaHkHDCqF."},
      {"abJnggxhB/yWI", "abJnggxhB/yWI"},
      {"x:0:0:evil:/:/bin/sh", "!"},
      {"$1$a$b\nevil::0:0::/:/bin/sh", "!"},
      {"", "!"},
      {"plain password", "!"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.passwd);
    ASSERT_EQ(nvram_set("http_passwd", r.passwd), 0);
    start_mkfiles();
    // The hash is only in the shadow file, which only root may read.
    EXPECT_EQ(sandbox::read_file("/tmp/etc/passwd").value_or(""),
              "root:x:0:0:Root User,,,:/tmp/root:/bin/sh\n"
              "reboot:x:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
              "nobody:x:99:99:Nobody:/:/bin/false\n");
    std::string f = sandbox::read_file("/tmp/etc/shadow").value_or("");
    EXPECT_EQ(f, std::string("root:") + r.field + ":0:0:99999:7:::\nreboot:" + r.field +
                     ":0:0:99999:7:::\nnobody:*:0:0:99999:7:::\n");
    EXPECT_EQ(std::count(f.begin(), f.end(), '\n'), 3);
    struct stat sh;
    ASSERT_EQ(stat("/tmp/etc/shadow", &sh), 0);
    EXPECT_EQ(sh.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(sandbox::read_file("/tmp/etc/group").value_or(""), "root:x:0:\nnobody:x:99:\n");
  struct stat st;
  ASSERT_EQ(stat("/tmp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(stat("/tmp/root", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat("/var/tmp", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_TRUE(sandbox::read_file("/var/spool/cron/crontabs/root"));
  EXPECT_TRUE(sandbox::read_file("/tmp/resolv.conf")) << "the resolver file is written";
  EXPECT_TRUE(sandbox::wait_for_log("http_passwd is not a crypt hash"));
}

// /var/log is shared: a FIFO planted as its messages file does not hold up
// mkfiles (run in a child with an alarm as its bound, so a hang fails the
// case instead of stopping the suite). Nothing ever reads the FIFO.
TEST_F(Early, MkfilesIsNotHeldUpByAFifoInTheLogFolder) {
  ASSERT_EQ(sandbox::run({"mkdir", "-p", "-m", "1777", "/var/log"}).status, 0);
  unlink("/var/log/messages");
  ASSERT_EQ(mkfifo("/var/log/messages", 0666), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    start_mkfiles();
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

TEST_F(Early, PasswdAndShadowPassTheSystemChecker) {
  ASSERT_EQ(nvram_set("http_passwd", "x:0:0::/:/bin/sh\nevil::0:0::/:/bin/sh"), 0);
  start_mkfiles();
  auto r = sandbox::run({"pwck", "-r", "-q", "/tmp/etc/passwd", "/tmp/etc/shadow"});
  // 0: fine; 2 would be a bad entry. Home folders missing on this machine
  // only give warnings.
  EXPECT_NE(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err.find("invalid"), std::string::npos) << r.err;
}

// ---- host name -------------------------------------------------------------------

TEST_F(Early, HostAndDomainNames) {
  struct row {
    const char *router_name, *wan_domain, *host, *domain;
  };
  const row rows[] = {
      {"", "", "korvan", "(none)"},
      {"gate", "example.org", "gate", "example.org"},
      {"bad name;", "", "korvan", "example.org"},
      {"gate", "bad domain", "gate", "example.org"},
  };
  ASSERT_EQ(setdomainname("(none)", 6), 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.router_name);
    ASSERT_EQ(nvram_set("router_name", r.router_name), 0);
    ASSERT_EQ(nvram_set("wan_domain", r.wan_domain), 0);
    start_hostname();
    char host[65] = "", domain[65] = "";
    gethostname(host, sizeof host - 1);
    getdomainname(domain, sizeof domain - 1);
    EXPECT_STREQ(host, r.host);
    EXPECT_STREQ(domain, r.domain);
  }
}

// ---- kernel settings -------------------------------------------------------------

TEST_F(Early, SysctlSettingsFromTheStore) {
  ASSERT_EQ(nvram_set("net.ipv4.ip_forward", "1"), 0);
  ASSERT_EQ(nvram_set("vm.swappiness", "17"), 0);
  ASSERT_EQ(nvram_set("net.ipv4.tcp_syncookies", ""), 0);  // empty: left alone
  ASSERT_EQ(nvram_set("not.a.setting", "1"), 0);
  std::string cookies = sandbox::read_file("/proc/sys/net/ipv4/tcp_syncookies").value_or("?");
  start_sysctl_config();
  EXPECT_EQ(sandbox::read_file("/proc/sys/net/ipv4/ip_forward").value_or(""), "1\n");
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/swappiness").value_or("").substr(0, 2), "17");
  EXPECT_EQ(sandbox::read_file("/proc/sys/net/ipv4/tcp_syncookies").value_or(""), cookies);

  start_sysctl_cleanup();
  EXPECT_FALSE(nvram_exists("net.ipv4.ip_forward"));
  EXPECT_FALSE(nvram_exists("vm.swappiness"));
  EXPECT_TRUE(nvram_exists("not.a.setting"));
}

// A key with ".." is refused and logged even when a setting of that name
// exists; store keys that point elsewhere reach nothing, since only the
// kernel's own files are written.
TEST_F(Early, SysctlRefusesKeysWithDotDot) {
  ASSERT_EQ(mount("tmpfs", "/proc/sys/vm", "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(sandbox::write_file("/proc/sys/vm/a..b/c", "old"));
  ASSERT_TRUE(sandbox::write_file("/proc/sys/vm/plain", "old"));
  ASSERT_EQ(nvram_set("vm.a..b.c", "new"), 0);
  ASSERT_EQ(nvram_set("vm.plain", "new"), 0);
  ASSERT_EQ(nvram_set("..tmp.evil", "new"), 0);
  ASSERT_EQ(nvram_set("vm....tmp.evil", "new"), 0);
  start_sysctl_config();
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/a..b/c").value_or(""), "old");
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/plain").value_or(""), "new");
  EXPECT_FALSE(sandbox::read_file("/tmp/evil"));
  EXPECT_TRUE(sandbox::wait_for_log("vm.a..b.c"));
}

// An interface's folder may have a dot in its name ("eth0.5"), so one key can
// name a file in a folder with dots and one in nested folders; both are set.
// A key that names a folder sets nothing, and cleanup takes the keys that
// name a setting.
TEST_F(Early, SysctlKeysReachFoldersWithDots) {
  ASSERT_EQ(mount("tmpfs", "/proc/sys/vm", "tmpfs", 0, nullptr), 0);
  for (const char *file : {"/proc/sys/vm/eth0.5/rp_filter", "/proc/sys/vm/eth0/5/rp_filter",
                           "/proc/sys/vm/eth0/mtu", "/proc/sys/vm/a.b.c/d.e"})
    ASSERT_TRUE(sandbox::write_file(file, "old"));
  ASSERT_EQ(nvram_set("vm.eth0.5.rp_filter", "2"), 0);
  ASSERT_EQ(nvram_set("vm.eth0", "1"), 0);  // a folder
  ASSERT_EQ(nvram_set("vm.eth0.mtu", "1400"), 0);
  ASSERT_EQ(nvram_set("vm.a.b.c.d.e", "5"), 0);
  ASSERT_EQ(nvram_set("vm.eth0.", "7"), 0);
  start_sysctl_config();
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/eth0.5/rp_filter").value_or(""), "2");
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/eth0/5/rp_filter").value_or(""), "2");
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/eth0/mtu").value_or(""), "1400");
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/a.b.c/d.e").value_or(""), "5");

  start_sysctl_cleanup();
  for (const char *key : {"vm.eth0.5.rp_filter", "vm.eth0.mtu", "vm.a.b.c.d.e"})
    EXPECT_FALSE(nvram_exists(key)) << key;
  EXPECT_TRUE(nvram_exists("vm.eth0"));
  EXPECT_TRUE(nvram_exists("vm.eth0."));
}

// ---- driver probe ----------------------------------------------------------------

// Loading a module named in g_adds makes an ethN appear, as a driver would.
std::vector<std::string> g_adds;
std::vector<std::string> g_fails;
int g_next_eth = 10;

int probe_run(const argv_t &argv, const char *, int, pid_t *ppid) {
  if (ppid != nullptr) *ppid = 0;
  g_runs.push_back(joined(argv));
  const std::string &m = argv.back();
  bool loading = (argv[0] == "modprobe" && argv.size() == 2) || argv[0] == "insmod";
  if (!loading) return 0;
  if (std::find(g_fails.begin(), g_fails.end(), m) != g_fails.end()) return 1;
  if (std::find(g_adds.begin(), g_adds.end(), m) != g_adds.end()) {
    platform_hooks().run = nullptr;
    std::string eth = "eth" + std::to_string(g_next_eth++);
    _evalpid({"ip", "link", "add", eth, "type", "veth", "peer", "name", "p" + eth}, nullptr, 0, nullptr);
    platform_hooks().run = probe_run;
  }
  return 0;
}

TEST_F(Early, DriverProbeKeepsOnlyModulesThatAddAnInterface) {
  ASSERT_TRUE(sandbox::write_file("/tmp/devices", "usb 1 2 3\n"));
  constexpr std::array<const char *, 4> candidates = {"adds", "quiet", "broken", "adds2"};
  g_adds = {"adds", "adds2"};
  g_fails = {"broken"};
  platform_hooks().run = probe_run;

  EXPECT_EQ(detect_drivers("/tmp/devices", "t_detected", "t_drivers", candidates, false), 1);
  EXPECT_EQ(nvram_safe_get("t_drivers"), "adds adds2");
  EXPECT_EQ(nvram_safe_get("t_detected"), hash_file_string("/tmp/devices"));
  EXPECT_EQ(g_runs, (std::vector<std::string>{"modprobe adds", "modprobe quiet", "modprobe -r quiet",
                                              "modprobe broken", "modprobe -r broken", "modprobe adds2"}));

  // Same hardware: the kept list is loaded again, nothing is probed.
  g_runs.clear();
  EXPECT_EQ(detect_drivers("/tmp/devices", "t_detected", "t_drivers", candidates, true), 1);
  EXPECT_EQ(g_runs, (std::vector<std::string>{"insmod adds", "insmod adds2"}));

  // The kept list comes from the store: a word the module tool would take
  // as an option, or a path, is not loaded.
  const std::string kept = nvram_safe_get("t_drivers");
  ASSERT_EQ(nvram_set("t_drivers", "adds -C/tmp/evil.conf ../x/evil adds2"), 0);
  g_runs.clear();
  EXPECT_EQ(detect_drivers("/tmp/devices", "t_detected", "t_drivers", candidates, true), 1);
  EXPECT_EQ(g_runs, (std::vector<std::string>{"insmod adds", "insmod adds2"}));
  EXPECT_TRUE(sandbox::wait_for_log("t_drivers"));
  ASSERT_EQ(nvram_set("t_drivers", kept), 0);

  // New hardware, nothing found: no drivers key, the fingerprint stored.
  ASSERT_TRUE(sandbox::write_file("/tmp/devices", "usb 9\n"));
  g_adds.clear();
  g_runs.clear();
  EXPECT_EQ(detect_drivers("/tmp/devices", "t_detected", "t_drivers", candidates, true), 0);
  EXPECT_FALSE(nvram_exists("t_drivers"));
  EXPECT_EQ(nvram_safe_get("t_detected"), hash_file_string("/tmp/devices"));
  EXPECT_EQ(g_runs.size(), 8u);

  // No device list: no fingerprint, nothing done.
  g_runs.clear();
  EXPECT_EQ(detect_drivers("/tmp/none", "t_detected", "t_drivers", candidates, true), 0);
  EXPECT_TRUE(g_runs.empty());
}

// ---- sysinit --------------------------------------------------------------------

int g_convert_status = 0;

int sysinit_run(const argv_t &argv, const char *, int, pid_t *ppid) {
  if (ppid != nullptr) *ppid = 0;
  g_runs.push_back(joined(argv));
  return argv[0] == "/usr/sbin/convertnvram" ? g_convert_status : 0;
}

// sysinit sets the clock and the console log level: it runs in a child in
// a user namespace of its own, where those calls are refused instead of
// reaching the machine. What it ran comes back through a pipe.
std::vector<std::string> run_sysinit(int convert_status) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWUSER) != 0) _exit(2);
    if (!sandbox::write_file("/proc/self/setgroups", "deny") ||
        !sandbox::write_file("/proc/self/uid_map", "0 0 1") ||
        !sandbox::write_file("/proc/self/gid_map", "0 0 1"))
      _exit(3);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    g_convert_status = convert_status;
    platform_hooks().run = sysinit_run;
    start_sysinit();
    std::string r;
    for (const auto &run : g_runs) r += run + "\n";
    r += "intel_eth=" + nvram_safe_get("intel_eth") + "\n";
    r += "wl0_ifname=" + nvram_safe_get("wl0_ifname") + "\n";
    r += "use_crypto=" + nvram_safe_get("use_crypto") + "\n";
    if (write(fds[1], r.data(), r.size()) < 0) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return {"child failed " + std::to_string(st)};
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

bool has(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(Early, SysinitStepsAndTheOldStoreConversion) {
  struct row {
    bool old_store;
    int convert_status;
    bool erased;
  };
  for (const row &r : {row{false, 0, false}, row{true, 0, true}, row{true, 1, false}}) {
    SCOPED_TRACE(std::string(r.old_store ? "old store, convert " : "no old store, ") +
                 std::to_string(r.convert_status));
    sandbox::fresh_nvram_dirs();
    ASSERT_EQ(nvram_set("KV_BOARD", "Gateworks Avila GW2345"), 0);
    unlink("/tmp/nvram/nvram.db");
    if (r.old_store) { ASSERT_TRUE(sandbox::write_file("/tmp/nvram/nvram.db", "old")); }
    std::vector<std::string> runs = run_sysinit(r.convert_status);
    ASSERT_FALSE(runs.empty());
    ASSERT_NE(runs[0].rfind("child failed", 0), 0u) << runs[0];
    EXPECT_EQ(runs[0], "mount -o remount,rw /");
    for (const char *want : {"modprobe -q ixp400th", "modprobe -q ixp400_eth", "ifconfig ixp0 0.0.0.0 up",
                             "ifconfig ixp1 0.0.0.0 up", "modprobe -q pata_ixp4xx_cf",
                             "setmac -f /dev/mtdblock/7 -n 1 -i 0 -r npe_eth0_esa",
                             "setmac -f /dev/mtdblock/7 -n 1 -i 1 -r npe_eth1_esa",
                             "modprobe -q ixp4xx_wdt", "ledtool 4 1", "hwclock -s -u",
                             "/bin/tar -xzf /dev/mtdblock/4 -C /", "intel_eth=0",
                             "wl0_ifname=wlan0", "use_crypto=0"})
      EXPECT_TRUE(has(runs, want)) << want;
    EXPECT_EQ(has(runs, "/usr/sbin/convertnvram"), r.old_store);
    EXPECT_EQ(has(runs, "/sbin/mtd erase nvram"), r.erased);
    EXPECT_FALSE(has(runs, "modprobe -q spi-algo-bit")) << "not board 11023";
  }
}

// ---- post_sysinit ----------------------------------------------------------------

TEST_F(Early, PostSysinitPreparesTheStoreAndTheSystem) {
  ASSERT_EQ(nvram_set("KV_BOARD", "Gateworks Avila GW2348-4"), 0);
  ASSERT_EQ(nvram_set("alternate_name", "Lab Router"), 0);
  ASSERT_EQ(nvram_set("nvram_ver", "4"), 0);
  ASSERT_EQ(nvram_set("ath0_ssid", "lab"), 0);
  ASSERT_EQ(nvram_set("router_name", "lab-gw"), 0);
  platform_hooks().run = record_run;
  start_post_sysinit();
  EXPECT_EQ(nvram_safe_get("ntp_done"), "0");
  EXPECT_EQ(nvram_safe_get("wlan0_ssid"), "lab") << "migrated before the defaults";
  EXPECT_EQ(nvram_safe_get("nvram_ver"), "10");
  EXPECT_EQ(nvram_safe_get("tcp_congestion_control"), "westwood") << "missing defaults added";
  EXPECT_EQ(sandbox::read_file("/proc/sys/net/ipv4/ip_forward").value_or(""), "1\n");
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/dirty_writeback_centisecs").value_or("").substr(0, 4), "1500");
  EXPECT_TRUE(sandbox::read_file("/tmp/etc/passwd"));
  char host[65] = "";
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(host, "lab-gw");
  std::string banner = sandbox::read_file("/tmp/loginprompt").value_or("");
  EXPECT_NE(banner.find("\nRelease: "), std::string::npos) << banner;
  EXPECT_NE(banner.find("\nBoard: Lab Router\n"), std::string::npos) << banner;
  ASSERT_FALSE(g_runs.empty());
  EXPECT_NE(std::find(g_runs.begin(), g_runs.end(), "/etc/preinit"), g_runs.end());
}

// ---- modules_wait ----------------------------------------------------------------

TEST_F(Early, ModulesWaitOrder) {
  ASSERT_TRUE(sandbox::write_file("/tmp/etc/config/m.startup", "echo startup >> /tmp/ran\n"));
  ASSERT_EQ(nvram_set("rc_custom", "#!/bin/sh\necho custom\n"), 0);
  platform_hooks().run = record_run;
  start_modules_wait();
  ASSERT_GE(g_runs.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(g_runs.begin(), g_runs.begin() + 5),
            (std::vector<std::string>{"/etc/init.d/rcS", "/opt/etc/init.d/rcS", "/jffs/etc/init.d/rcS",
                                      "/mmc/etc/init.d/rcS", "/bin/sh /tmp/etc/config/m.startup"}));
  EXPECT_EQ(sandbox::read_file("/tmp/.rc_custom").value_or(""), "#!/bin/sh\necho custom\n");
  struct stat st;
  ASSERT_EQ(stat("/tmp/.rc_custom", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
