// Dry runs against the system: a dry run of every service's start, stop and
// restart leaves the sandbox as it was (files, processes, rules, traffic
// control, interfaces, /proc/sys, the store), and the plan of a start is
// what a real start then does: the argument vectors the recorder sees, the
// files written (path, mode, content), the store and the ruleset loaded.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"
#include "support/sandbox.h"

namespace {

// ---- The snapshot ------------------------------------------------------------

struct file_fact {
  mode_t mode = 0;
  ino_t ino = 0;
  long long mtime_ns = 0;
  off_t size = 0;
  std::string link;  // a symlink's target
  bool operator==(const file_fact &) const = default;
};

struct snapshot {
  std::map<std::string, file_fact> files;
  std::multiset<std::string> processes;
  std::string rules, tc, interfaces, proc_sys;
  std::vector<std::pair<std::string, std::string>> store;
};

// The store (compared on its own), the system log and the recorder's log
// change under us.
bool skipped_path(const std::string &path, const std::string &store_dir) {
  return path.starts_with(store_dir) || sandbox::in_checkout(path) || path == "/var/log/messages" ||
         path.starts_with("/tmp/standin") || path.starts_with("/var/log/messages.");
}

void walk(const std::string &dir, const std::string &store_dir, std::map<std::string, file_fact> &out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    if (skipped_path(path, store_dir)) continue;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    file_fact f{st.st_mode, st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_size, {}};
    if (S_ISDIR(st.st_mode)) {
      f.mtime_ns = 0;  // a folder's time moves with any file in it
      f.size = 0;
      out[path] = f;
      walk(path, store_dir, out);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[512];
      ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      if (n > 0) f.link.assign(buf, static_cast<size_t>(n));
    }
    out[path] = f;
  }
  closedir(d);
}

std::string command_text(const std::vector<std::string> &argv) { return sandbox::run(argv).out; }

std::string without_counters(const std::string &saved) {
  std::string out;
  for (const std::string &l : split_words(saved, "\n")) {
    if (l.starts_with("#")) continue;
    std::string line = l;
    if (line.starts_with(":")) {
      size_t br = line.rfind(" [");
      if (br != std::string::npos) line = line.substr(0, br);
    }
    out += line + "\n";
  }
  return out;
}

void read_tree(const std::string &dir, std::string &out) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string path = dir + "/" + n;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      read_tree(path, out);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 0444) != 0) {
      // Counters that the kernel moves on its own.
      if (path.find("random") != std::string::npos || path.ends_with("/stat") ||
          path.find("inotify") != std::string::npos || path.ends_with("_count") ||
          path.ends_with("/file-nr") || path.ends_with("/inode-nr") || path.ends_with("/dentry-state") ||
          path.ends_with("/nr_unused") || path.ends_with("/ns_last_pid") || path.ends_with("base_reachable_time_ms") ||
          path.ends_with("/base_reachable_time") || path.ends_with("/stable_secret"))
        continue;
      out += path + "=" + read_file(path).value_or("?");
      if (!out.ends_with("\n")) out += "\n";
    }
  }
}

std::string store_dir() {
  const char *w = getenv("NVRAM_WORK_DIR");
  std::string s = w ? w : "/tmp/nvram";
  return s.substr(0, s.rfind('/'));
}

snapshot take_snapshot() {
  snapshot s;
  for (const char *root : {"/tmp", "/jffs", "/var", "/etc", "/mnt", "/run"}) walk(root, store_dir(), s.files);
  pid_t self = getpid();
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 1 || pid == self) continue;
    std::string cmd = read_file(strprintf("/proc/%d/cmdline", pid)).value_or("");
    if (cmd.empty()) continue;  // a kernel thread or one just gone
    s.processes.insert(cmd);
  }
  if (d) closedir(d);
  s.rules = without_counters(command_text({"iptables-save"})) + without_counters(command_text({"ip6tables-save"}));
  std::string tc_batch = "qdisc show\n";
  for (const std::string &ifname : split_words(getIfLists())) tc_batch += "class show dev " + ifname + "\n";
  s.tc = sandbox::run({"tc", "-batch", "-"}, {}, tc_batch).out;
  s.interfaces = sandbox::run({"ip", "-batch", "-"}, {}, "link show\naddr show\nroute show table all\n"
                                                         "rule show\n").out +
                 command_text({"ip", "-6", "route", "show", "table", "all"});
  read_tree("/proc/sys", s.proc_sys);
  s.store = nvram_getall();
  return s;
}

// What differs, for the failure message.
std::string differences(const snapshot &a, const snapshot &b) {
  std::string out;
  for (const auto &[path, f] : a.files) {
    auto it = b.files.find(path);
    if (it == b.files.end()) out += "gone: " + path + "\n";
    else if (!(it->second == f)) out += "changed: " + path + "\n";
  }
  for (const auto &[path, f] : b.files)
    if (!a.files.count(path)) out += "new: " + path + "\n";
  if (a.processes != b.processes) out += "processes differ\n";
  out += unified_diff("rules", a.rules, b.rules) + unified_diff("tc", a.tc, b.tc) +
         unified_diff("interfaces", a.interfaces, b.interfaces) +
         unified_diff("/proc/sys", a.proc_sys, b.proc_sys);
  if (a.store != b.store) out += "store differs\n";
  return out;
}

// ---- Runs ----------------------------------------------------------------------

long long fake_ms = 1000000;
long long fake_now() { return fake_ms; }
void fake_sleep(unsigned usec) { fake_ms += usec / 1000; }
long long fixed_wall() { return 1798000000; }

void clock_hooks() {
  platform_hooks().now_ms = fake_now;
  platform_hooks().sleep_us = fake_sleep;
  platform_hooks().wall_time = fixed_wall;
}

// The real run's recorder: each argument vector goes to the shared file at
// once (so a crash keeps the ones before it); reads and the ruleset loads
// run for real, everything else is only recorded.
int trace_fd = -1;
int spawn_for_real(const std::vector<std::string> &argv, const char *out, int timeout, pid_t *ppid);

int record_to_trace(const std::vector<std::string> &argv, const char *out, int timeout, pid_t *ppid) {
  std::string prog = argv.empty() ? "" : argv[0].substr(argv[0].rfind('/') + 1);
  if (ppid == nullptr && read_only_argv(argv)) return spawn_for_real(argv, out, timeout, ppid);
  std::string rec = plan_argv(argv) + "\n";
  if (write(trace_fd, rec.data(), rec.size()) < 0) {
  }
  if (ppid != nullptr) *ppid = 0;
  // A whole ruleset loads for real; a probe (--noflush) is taken to work,
  // as a dry run takes every program to.
  bool probe = std::find(argv.begin(), argv.end(), "--noflush") != argv.end();
  if ((prog == "iptables-restore" || prog == "ip6tables-restore") && !probe)
    return spawn_for_real(argv, out, timeout, ppid);
  return 0;
}

int spawn_for_real(const std::vector<std::string> &argv, const char *out, int timeout, pid_t *ppid) {
  platform_hooks().run = nullptr;
  int rc = _evalpid(argv, out, timeout, ppid);
  platform_hooks().run = record_to_trace;
  return rc;
}

struct real_run {
  std::vector<std::string> argvs;
  int status = 0;  // waitpid status
  bool timed_out = false;
};

// One action for real, in a child with a mount namespace of its own (so a
// mount it makes does not cover the test's /dev or /tmp).
real_run run_for_real(const service_entry &e, std::string_view action) {
  real_run r;
  int fd = memfd_create("trace", 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    trace_fd = fd;
    clock_hooks();
    platform_hooks().run = record_to_trace;
    // The modules the kernel lists, as the planning program saw them: a
    // recording hook alone would count every module as loaded.
    platform_hooks().proc_modules = [] { return sandbox::read_file("/proc/modules"); };
    force_start = true;
    dispatch_action(e, action);
    _exit(0);
  }
  int st = 0;
  bool done = sandbox::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 60000);
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    r.timed_out = true;
  }
  r.status = st;
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  r.argvs = split_words(text, "\n");
  return r;
}

struct dry_result {
  std::vector<std::string> lines;
  std::vector<std::string> argvs;  // as plan_argv shows them, reads left out
  std::map<std::string, planned_file> files;
  std::vector<std::pair<std::string, std::string>> store;
};

// Strings through a shared file: each as its length, a newline and itself.
void put(std::string &out, std::string_view text) {
  out += std::to_string(text.size()) + "\n";
  out.append(text);
}

std::string take(std::string_view &in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return {};
  size_t n = std::stoul(std::string(in.substr(0, nl)));
  std::string out(in.substr(nl + 1, n));
  in.remove_prefix(std::min(in.size(), nl + 1 + n));
  return out;
}

std::string read_memfd(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// A dry run in a child of its own, as every call of the program is: no
// state a handler keeps in the process reaches the next run.
dry_result run_dry(const service_entry &e, std::string_view action) {
  int fd = memfd_create("plan", 0);
  pid_t pid = fork();
  if (pid == 0) {
    clock_hooks();
    force_start = true;
    dry_run_begin();
    dispatch_action(e, action);
    std::string out;
    std::vector<std::pair<std::string, std::string>> store = nvram_getall();
    const std::vector<std::string> lines = dry_run_end();
    put(out, std::to_string(lines.size()));
    for (const std::string &l : lines) put(out, l);
    put(out, std::to_string(planned_runs().size()));
    for (const auto &argv : planned_runs()) put(out, plan_argv(argv));
    put(out, std::to_string(planned_files().size()));
    for (const auto &[path, f] : planned_files()) {
      put(out, path);
      put(out, std::to_string(f.mode));
      put(out, f.removed ? "1" : "0");
      put(out, f.content);
    }
    put(out, std::to_string(store.size()));
    for (const auto &[k, v] : store) {
      put(out, k);
      put(out, v);
    }
    bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  if (!sandbox::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 60000)) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    ADD_FAILURE() << "the dry run of " << e.name << " did not end";
  }
  std::string text = read_memfd(fd);
  close(fd);
  std::string_view in = text;
  dry_result d;
  for (size_t n = std::stoul("0" + take(in)); n > 0; --n) d.lines.push_back(take(in));
  for (size_t n = std::stoul("0" + take(in)); n > 0; --n) d.argvs.push_back(take(in));
  for (size_t n = std::stoul("0" + take(in)); n > 0; --n) {
    std::string path = take(in);
    planned_file f;
    f.mode = static_cast<mode_t>(std::stoul("0" + take(in)));
    f.removed = take(in) == "1";
    f.content = take(in);
    d.files[path] = f;
  }
  for (size_t n = std::stoul("0" + take(in)); n > 0; --n) {
    std::string k = take(in);
    d.store.emplace_back(k, take(in));
  }
  return d;
}

// The ruleset that loading file gives, read back in a network namespace of
// its own: what iptables-save shows once the plan's ruleset is loaded.
std::string loaded_in_scratch(const char *restore, const char *save, const std::string &file) {
  int fd = memfd_create("rules", 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    std::string out = strprintf(">/proc/self/fd/%d", fd);
    platform_hooks().run = nullptr;
    if (_evalpid({restore, file}, ">/dev/null", 30, nullptr) != 0) _exit(2);
    _exit(_evalpid({save}, out.c_str(), 30, nullptr) == 0 ? 0 : 3);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? without_counters(text) : "load failed\n";
}

// The tables a ruleset file names, from iptables-save text.
std::string tables_of(const std::string &saved, const std::string &file_text) {
  std::set<std::string> names;
  for (const std::string &l : split_words(file_text, "\n"))
    if (l.starts_with("*")) names.insert(l.substr(1));
  std::string out;
  bool keep = false;
  for (const std::string &l : split_words(saved, "\n")) {
    if (l.starts_with("*")) keep = names.count(l.substr(1)) > 0;
    if (keep) out += l + "\n";
  }
  return out;
}

// A router's worth of settings, so that most services have something to do.
void seed_store() {
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
      {"lan_proto", "dhcp"}, {"dhcp_start", "100"}, {"dhcp_num", "50"}, {"dhcp_lease", "1440"},
      {"wan_proto", "dhcp"}, {"wan_ifname", "vethw"}, {"wan_ipaddr", "10.0.0.2"},
      {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"wan_get_dns", "10.0.0.1"},
      {"dnsmasq_enable", "1"}, {"router_name", "dryrouter"}, {"cron_enable", "1"},
      {"syslogd_enable", "1"}, {"sshd_enable", "1"}, {"telnetd_enable", "1"}, {"upnp_enable", "1"},
      {"wshaper_enable", "1"}, {"qos_type", "0"}, {"wshaper_uplink", "1000"},
      {"wshaper_downlink", "8000"}, {"wshaper_dev", "WAN"}, {"ipv6_enable", "1"},
      {"ntp_enable", "1"}, {"ddns_enable", "0"}, {"remote_management", "1"}, {"http_wanport", "8080"},
  };
  ASSERT_EQ(nvram_set_many(settings), 0);
  // No address waits for duplicate detection, which would change under us.
  for (const char *conf : {"all", "default"})
    ASSERT_TRUE(sandbox::write_file(strprintf("/proc/sys/net/ipv6/conf/%s/accept_dad", conf), "0"));
  // A WAN port and a bridge the LAN, firewall and QoS can act on.
  sandbox::run({"ip", "link", "add", "vethw", "type", "veth", "peer", "name", "vethp"});
  sandbox::run({"ip", "link", "set", "vethw", "up"});
  sandbox::run({"ip", "addr", "add", "10.0.0.2/24", "dev", "vethw"});
  sandbox::run({"ip", "link", "add", "br0", "type", "bridge"});
  sandbox::run({"ip", "link", "set", "br0", "up"});
  // A ruleset loaded, and the firewall's probe of the kernel's extensions
  // done for real (a dry run takes a probe to work, which this kernel may
  // not grant).
  ASSERT_EQ(sandbox::run_service({"firewall", "start", "-f"}).status, 0);
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

// A path as the real run's snapshot names it: through the links of its
// folder (/var/run is /run).
std::string canonical(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return path;
  char buf[PATH_MAX];
  if (realpath(path.substr(0, slash).c_str(), buf) == nullptr) return path;
  return std::string(buf) + path.substr(slash);
}

void canonical_paths(dry_result &plan) {
  std::map<std::string, planned_file> files;
  for (auto &[path, f] : plan.files) files[canonical(path)] = f;
  plan.files = std::move(files);
  for (std::string &l : plan.lines) {
    for (const char *verb : {"mkdir ", "symlink "}) {
      if (!l.starts_with(verb)) continue;
      size_t end = l.find(' ', std::strlen(verb));
      l = verb + canonical(l.substr(std::strlen(verb), end - std::strlen(verb))) + l.substr(end);
    }
  }
}

std::vector<const service_entry *> rows_with_start() {
  std::vector<const service_entry *> out;
  for (const service_entry &e : service_table())
    if (e.start != nullptr) out.push_back(&e);
  return out;
}

constexpr int kShards = 8;

class DryRun : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    register_services(service_table());
    seed_store();
  }
  void TearDown() override { platform_hooks() = platform_hook_table{}; }
};

// Every action a dry run plans leaves the sandbox as it was; then the plan
// of the start is held against a real start.
TEST_P(DryRun, PlanChangesNothingAndIsWhatTheRealStartDoes) {
  std::vector<const service_entry *> rows = rows_with_start();
  // The snapshot after one row's real start is the next row's before.
  std::optional<snapshot> next_before;
  for (size_t i = static_cast<size_t>(GetParam()); i < rows.size(); i += kShards) {
    const service_entry &e = *rows[i];
    SCOPED_TRACE(e.name);
    snapshot before = next_before ? std::move(*next_before) : take_snapshot();
    next_before.reset();
    dry_result plan = run_dry(e, "start");
    if (e.stop != nullptr) run_dry(e, "stop");
    if (e.restart != nullptr || e.stop != nullptr) run_dry(e, "restart");
    // The program's plan is the same on every run: comparable with diff.
    sandbox::run_result first = sandbox::run_service({e.name, "start", "--dry-run", "-f"});
    sandbox::run_result second = sandbox::run_service({e.name, "start", "-f", "--dry-run"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(unified_diff("plan", first.out, second.out), "") << "plans of " << e.name << " differ";
    snapshot after_dry = take_snapshot();
    EXPECT_EQ(differences(before, after_dry), "") << "dry runs of " << e.name << " changed the system";

    // A start that would end init is not run for real.
    bool ends_init = std::any_of(plan.lines.begin(), plan.lines.end(),
                                 [](const std::string &l) { return l.starts_with("signal SIGTERM to 1 ("); });
    if (ends_init) continue;
    real_run real = run_for_real(e, "start");
    ASSERT_FALSE(real.timed_out) << e.name << " did not end";
    bool planned_crash = std::any_of(plan.lines.begin(), plan.lines.end(),
                                     [](const std::string &l) { return l.starts_with("signal SIGSEGV to self"); });
    if (planned_crash) {
      EXPECT_TRUE(WIFSIGNALED(real.status) && WTERMSIG(real.status) == SIGSEGV);
      continue;
    }
    ASSERT_TRUE(WIFEXITED(real.status)) << e.name << " died of signal " << WTERMSIG(real.status);

    EXPECT_EQ(unified_diff("programs", joined(plan.argvs), joined(real.argvs)), "") << "programs of " << e.name;

    next_before = take_snapshot();
    const snapshot &after = *next_before;
    canonical_paths(plan);
    // Every file the plan writes is there with its content and mode; every
    // file it removes is gone.
    for (const auto &[path, f] : plan.files) {
      std::optional<std::string> now = read_file(path);
      if (f.removed) {
        EXPECT_FALSE(now.has_value()) << path << " should be gone";
        continue;
      }
      if (path.starts_with("/proc/") || path.starts_with("/sys/")) continue;
      ASSERT_TRUE(now.has_value()) << path << " was not written";
      EXPECT_EQ(*now, f.content) << path;
      auto it = after.files.find(path);
      if (it != after.files.end()) {
        EXPECT_EQ(it->second.mode & 07777, f.mode) << path;
      }
    }
    // And the real start changed no file the plan left out.
    for (const auto &[path, f] : after.files) {
      auto was = after_dry.files.find(path);
      if (was != after_dry.files.end() && was->second == f) continue;
      if (S_ISDIR(f.mode)) {
        if (was == after_dry.files.end()) {
          const std::string made = "mkdir " + path + " ";
          EXPECT_TRUE(std::any_of(plan.lines.begin(), plan.lines.end(),
                                  [&](const std::string &l) { return l.starts_with(made); }))
              << "folder " << path << " is not in the plan";
        }
        continue;
      }
      if (S_ISLNK(f.mode)) {
        EXPECT_TRUE(std::count(plan.lines.begin(), plan.lines.end(), "symlink " + path + " -> " + f.link))
            << "link " << path << " is not in the plan";
        continue;
      }
      EXPECT_TRUE(plan.files.count(path)) << path << " was written but is not in the plan";
    }
    bool signals = std::any_of(plan.lines.begin(), plan.lines.end(),
                               [](const std::string &l) { return l.starts_with("signal "); });
    for (const auto &[path, f] : after_dry.files) {
      // A daemon that was told to end takes its own pid file away.
      if (signals && path.ends_with(".pid")) continue;
      if (!after.files.count(path) && !S_ISDIR(f.mode)) {
        EXPECT_TRUE(plan.files.count(path) && plan.files.at(path).removed) << path << " removed, not planned";
      }
    }
    EXPECT_EQ(after.store, plan.store) << "store of " << e.name;

    // The ruleset loaded is the one the plan would load.
    for (const auto &[restore, save] : {std::pair{"iptables-restore", "iptables-save"},
                                        std::pair{"ip6tables-restore", "ip6tables-save"}}) {
      const std::string load = std::string(restore) + " /";
      auto it = std::find_if(plan.argvs.rbegin(), plan.argvs.rend(),
                             [&](const std::string &a) { return a.starts_with(load); });
      if (it == plan.argvs.rend()) continue;
      std::string file = it->substr(it->find(' ') + 1);
      std::string text = plan.files.count(file) ? plan.files.at(file).content : read_file(file).value_or("");
      std::string expected = tables_of(loaded_in_scratch(restore, save, file), text);
      EXPECT_EQ(tables_of(without_counters(command_text({save})), text), expected) << "ruleset of " << e.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DryRun, testing::Range(0, kShards));

}  // namespace

namespace {

std::vector<std::string> plan_of(std::vector<std::string> args) {
  sandbox::run_result r = sandbox::run_service(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return split_words(r.out, "\n");
}

bool has_line(const std::vector<std::string> &plan, const std::string &line) {
  return std::find(plan.begin(), plan.end(), line) != plan.end();
}

class DryRunPlan : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    seed_store();
  }
};

// The firewall's plan holds the difference between the loaded ruleset and
// the one it would load, both as iptables-save shows them.
TEST_F(DryRunPlan, RulesetDiffAgainstTheLoadedOne) {
  // Without QoS, whose chains join the ruleset after the load.
  ASSERT_EQ(nvram_set("wshaper_enable", "0"), 0);
  ASSERT_EQ(sandbox::run_service({"firewall", "start", "-f"}).status, 0);
  std::vector<std::string> plan = plan_of({"firewall", "start", "--dry-run", "-f"});
  EXPECT_TRUE(has_line(plan, "ruleset iptables-save: unchanged")) << joined(plan);
  ASSERT_EQ(sandbox::run({"iptables", "-I", "INPUT", "-s", "203.0.113.7", "-j", "DROP"}).status, 0);
  std::string before = sandbox::run({"iptables-save"}).out;
  plan = plan_of({"firewall", "start", "-f", "--dry-run"});
  EXPECT_TRUE(has_line(plan, "ruleset iptables-save: changes"));
  EXPECT_TRUE(has_line(plan, "--A INPUT -s 203.0.113.7/32 -j DROP")) << joined(plan);
  EXPECT_EQ(without_counters(sandbox::run({"iptables-save"}).out), without_counters(before));
}

// Traffic control: the qdiscs and classes of a device the plan would
// replace, as tc shows them now.
TEST_F(DryRunPlan, QosNamesWhatItReplaces) {
  sandbox::run({"tc", "qdisc", "del", "dev", "vethw", "root"});
  ASSERT_EQ(sandbox::run({"tc", "qdisc", "add", "dev", "vethw", "root", "handle", "7:", "htb"}).status, 0);
  ASSERT_EQ(sandbox::run({"tc", "class", "add", "dev", "vethw", "parent", "7:", "classid", "7:1", "htb", "rate",
                          "64kbit"}).status,
            0);
  std::string before = sandbox::run({"tc", "class", "show", "dev", "vethw"}).out;
  std::vector<std::string> plan = plan_of({"qos", "start", "--dry-run", "-f"});
  EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string &l) {
    return l.starts_with("tc vethw now: qdisc htb 7: root");
  }));
  EXPECT_TRUE(std::any_of(plan.begin(), plan.end(), [](const std::string &l) {
    return l.starts_with("tc vethw now: class htb 7:1 root");
  }));
  EXPECT_EQ(sandbox::run({"tc", "class", "show", "dev", "vethw"}).out, before);
}

// A handler sees what it would have set and written; the store and the
// files keep nothing, and the deps snapshot is not taken.
TEST_F(DryRunPlan, OverlaysAndNoDepsSnapshot) {
  ASSERT_EQ(write_file("/tmp/dry_probe", "old\n", 0644), 0);
  dry_run_begin();
  EXPECT_EQ(nvram_set("dry_key", "1"), 0);
  EXPECT_EQ(nvram_safe_get("dry_key"), "1");
  EXPECT_EQ(nvram_unset("lan_proto"), 0);
  EXPECT_FALSE(nvram_exists("lan_proto"));
  EXPECT_EQ(write_file("/tmp/dry_probe", "new\n", 0600), 0);
  EXPECT_EQ(read_file("/tmp/dry_probe"), "new\n");
  EXPECT_EQ(remove_file("/tmp/dry_probe"), 0);
  EXPECT_FALSE(f_exists("/tmp/dry_probe"));
  EXPECT_EQ(write_file("/tmp/no_such_folder/x", "x"), -1);
  EXPECT_EQ(nvram_states("dry_key lan_ipaddr"), 1);
  std::vector<std::string> plan = dry_run_end();
  const std::vector<std::string> expected = {
      "store set dry_key=1",
      "store unset lan_proto",
      "file /tmp/dry_probe mode 0600",
      "--- /tmp/dry_probe",
      "+++ /tmp/dry_probe (planned)",
      "@@ -1,1 +1,1 @@",
      "-old",
      "+new",
      "remove /tmp/dry_probe",
      "store snapshot dry_key lan_ipaddr",
  };
  EXPECT_EQ(plan, expected);
  EXPECT_FALSE(nvram_exists("dry_key"));
  EXPECT_EQ(nvram_safe_get("lan_proto"), "dhcp");
  EXPECT_EQ(read_file("/tmp/dry_probe"), "old\n");
  // Nothing was recorded: the snapshot still counts as changed.
  EXPECT_EQ(nvram_states("dry_key lan_ipaddr"), 1);
  EXPECT_EQ(nvram_states("dry_key lan_ipaddr"), 0);
}

// Our diff is one that patch applies: it turns the old text into the new.
TEST(DryRunDiff, PatchAppliesIt) {
  std::string many;
  for (int i = 1; i <= 40; ++i) many += "line " + std::to_string(i) + "\n";
  std::string edited = many;
  edited.replace(edited.find("line 3\n"), 7, "line three\n");
  edited.replace(edited.find("line 30\n"), 8, "");
  edited += "line 41\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "a\nb\n"},                // a new file
      {"a\nb\n", ""},                // emptied
      {"a\nb\nc\n", "a\nB\nc\n"},    // one line in the middle
      {"a\nb", "a\nb\n"},            // a newline added at the end
      {"a\nb\n", "a\nb"},            // and taken away
      {many, edited},                // changes far apart: separate hunks
      {"x\n", "y\nx\ny\n"},          // around the only line
  };
  ASSERT_TRUE(sandbox::in_sandbox());
  for (const auto &[old, now] : cases) {
    SCOPED_TRACE(old + "=>" + now);
    std::string diff = unified_diff("/tmp/p/file", old, now);
    ASSERT_NE(diff, "");
    ASSERT_TRUE(sandbox::write_file("/tmp/p/file", old));
    ASSERT_TRUE(sandbox::write_file("/tmp/p/file.diff", diff));
    sandbox::run_result r = sandbox::run({"patch", "-s", "-p0", "-i", "/tmp/p/file.diff", "/tmp/p/file"});
    EXPECT_EQ(r.status, 0) << diff << r.out << r.err;
    EXPECT_EQ(read_file("/tmp/p/file"), now) << diff;
  }
  EXPECT_EQ(unified_diff("/x", "same\n", "same\n"), "");
  EXPECT_EQ(plan_argv({"echo", "a b", "it's", "x\ny", ""}), "echo 'a b' 'it'\\''s' 'x\\x0ay' ''");
}

}  // namespace

namespace {

// A daemon told to stop counts as gone for the rest of the plan: no wait
// for it and no SIGKILL after it; and it still runs afterwards.
TEST_F(DryRunPlan, StoppedDaemonCountsAsGone) {
  sandbox::standin_config cfg;
  cfg.stay = true;
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/dryd", cfg));
  ASSERT_EQ(sandbox::run({"sh", "-c", "/usr/sbin/dryd >/dev/null 2>&1 &"}).status, 0);
  ASSERT_TRUE(sandbox::wait_until([] { return pidof("dryd") > 0; }));
  pid_t pid = pidof("dryd");
  dry_run_begin();
  EXPECT_EQ(stop_process("dryd", "daemon"), 1);
  EXPECT_EQ(pidof("dryd"), -1);
  std::vector<std::string> plan = dry_run_end();
  EXPECT_EQ(plan, (std::vector<std::string>{strprintf("signal SIGTERM to %d (dryd)", static_cast<int>(pid)),
                                            "log dryd: daemon successfully stopped"}));
  EXPECT_EQ(pidof("dryd"), pid);
  EXPECT_TRUE(sandbox::standin_signals("dryd").empty());
}

}  // namespace
