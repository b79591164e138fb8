// Boot to shutdown under load: the router boots with `service init_start`,
// then takes a seeded stream of events in overlapping bursts (DHCP renews
// with changing values, PPP links up and down, firewall and DNS restarts,
// access-restriction switches, settings commits), with kill -9 of random
// running handlers among them, and shuts down with `service init_stop`.
// What only the whole can show is checked at the end: one of each daemon,
// one ruleset, no lock or temporary file left behind, the store intact, the
// long-lived processes' memory and descriptors flat.
//
// SOAK_EVENTS (default 150) and SOAK_SEED (default 24) choose the run;
// tests/soak/full.sh runs 1,000 events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/store_fixture.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// A handler that runs longer than this has hung.
constexpr int kStepBoundMs = 60000;

unsigned env_number(const char *name, unsigned fallback) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

std::string cmd(const std::vector<std::string> &argv) {
  sandbox::run_result r = sandbox::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << (argv.size() > 1 ? " " + argv[1] : "") << ": " << r.err;
  return r.out;
}

// Starts argv with env added, output to log; its pid.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // out of the test's group: a stray signal to it stays there
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    if (null >= 0) dup2(null, 0);
    // As the firmware's callers do: nothing of the test's own is handed on.
    close_range(3, ~0U, 0);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// One event: its steps run one after another (a setting, then its commit).
struct step {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
struct event {
  std::string kind;
  std::vector<step> steps;
  std::string key, value;  // a settings commit: what it sets
};

// The names of the processes that run now, with their count; the
// sandbox's own and the test's are left out.
std::map<std::string, int> daemons() {
  static const std::set<std::string> ignored = {"sandbox", "sandbox_tests", "bash", "sh", "syslogd",
                                                "upstream-dhcpd", "sleep", "ps", "cat"};
  std::map<std::string, int> names;
  for (const auto &e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == getpid()) continue;
    std::string stat = sandbox::read_file(e.path() / "stat").value_or("");
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;
    std::string comm = stat.substr(open + 1, close - open - 1);
    if (!ignored.count(comm)) names[comm]++;
  }
  return names;
}

std::string names_text(const std::map<std::string, int> &m) {
  std::string s;
  for (const auto &[n, c] : m) s += n + "x" + std::to_string(c) + " ";
  return s;
}

// Resident memory (kB) and open descriptors of a process.
struct usage {
  long rss_kb = -1;
  int fds = -1;
};
// What a process holds open, for the report of a change.
std::string fd_targets(pid_t pid) {
  std::string s;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    s += it->path().filename().string() + "->" + fs::read_symlink(it->path(), ec).string() + " ";
  return s;
}

usage usage_of(pid_t pid) {
  usage u;
  std::string status = sandbox::read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
  if (size_t at = status.find("VmRSS:"); at != std::string::npos) u.rss_kb = std::atol(status.c_str() + at + 6);
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    n++;
  if (!ec) u.fds = n;
  return u;
}

// The same, once two looks 200 ms apart agree (bounded): a client caught
// running its event script shows its child's state for a moment.
usage settled_usage(pid_t pid) {
  usage u = usage_of(pid);
  for (int i = 0; i < 25; i++) {
    usleep(200 * 1000);
    usage again = usage_of(pid);
    if (again.rss_kb == u.rss_kb && again.fds == u.fds) break;
    u = again;
  }
  return u;
}

// The loaded ruleset without packet counters, one line each.
std::string ruleset() {
  std::string out = sandbox::run({"iptables-save"}).out;
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (line.starts_with(":")) line = line.substr(0, line.find(' '));
    kept += line + "\n";
  }
  return kept;
}

// Lines that appear twice within one table (chains or rules).
std::vector<std::string> duplicates(const std::string &rules) {
  std::istringstream in(rules);
  std::string line, table;
  std::set<std::string> seen;
  std::vector<std::string> twice;
  while (std::getline(in, line)) {
    if (line.starts_with("*")) table = line;
    if (!line.starts_with(":") && !line.starts_with("-A")) continue;
    if (!seen.insert(table + " " + line).second) twice.push_back(table + " " + line);
  }
  return twice;
}

class Soak : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    std::string build = fs::path(sandbox::service_bin()).parent_path();
    // The firmware's file system: the event scripts are links to rc, which
    // runs /sbin/service; the firmware's own commands are recorders.
    ASSERT_TRUE(sandbox::install_firmware_standins());  // before rc: it puts a recorder there
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {sandbox::service_bin(), "/sbin/service"}, {build + "/tools/rc", "/sbin/rc"},
             {sandbox::nvram_bin(), "/usr/sbin/nvram"}}) {
      unlink(to.c_str());
      ASSERT_EQ(symlink(from.c_str(), to.c_str()), 0) << to;
    }
    unlink("/usr/sbin/udhcpc");
    ASSERT_EQ(symlink("/usr/bin/busybox", "/usr/sbin/udhcpc"), 0);
    for (const char *p : {"/usr/sbin/ead", "/usr/sbin/gratarp", "/usr/sbin/ledtool", "/usr/sbin/event",
                          "/usr/sbin/wl", "/usr/sbin/listen"})
      ASSERT_TRUE(sandbox::install_standin(p));
    // Long-lived helpers the uplink's completion starts: they stay.
    sandbox::standin_config stay;
    stay.stay = true;
    stay.daemon = true;
    for (const char *p : {"/usr/sbin/process_monitor", "/usr/sbin/watchdog"})
      ASSERT_TRUE(sandbox::install_standin(p, stay));
    ASSERT_TRUE(sandbox::write_file("/etc/rfc6761.conf", ""));
    unlink("/etc/hosts");
    ASSERT_EQ(symlink("/tmp/hosts", "/etc/hosts"), 0);
    setenv("PATH", ("/sbin:/usr/sbin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);

    // The LAN port and the provider's segment, with its DHCP and DNS server.
    cmd({"ip", "link", "set", "lo", "up"});
    cmd({"ip", "netns", "add", "up"});
    cmd({"ip", "netns", "add", "client"});
    cmd({"ip", "link", "add", "ixp0", "type", "veth", "peer", "name", "c0", "netns", "client"});
    cmd({"ip", "link", "add", "ixp1", "type", "veth", "peer", "name", "u0", "netns", "up"});
    cmd({"ip", "netns", "exec", "up", "ip", "addr", "add", "10.9.0.1/24", "dev", "u0"});
    cmd({"ip", "netns", "exec", "up", "ip", "link", "set", "u0", "up"});
    cmd({"ip", "netns", "exec", "up", "ip", "link", "set", "lo", "up"});
    fs::copy_file("/usr/sbin/dnsmasq", "/tmp/upstream-dhcpd");
    cmd({"ip", "netns", "exec", "up", "/tmp/upstream-dhcpd", "--conf-file=/dev/null", "--no-resolv",
         "--no-hosts", "--interface=u0", "--bind-interfaces", "--dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0,1h",
         "--dhcp-option=option:router,10.9.0.1", "--dhcp-option=option:dns-server,10.9.0.1",
         "--dhcp-leasefile=/tmp/up.leases", "--pid-file=/tmp/up.pid", "-u", "root", "-g", "root"});
    // pppd's link as the kernel shows it; its scripts are links to rc.
    cmd({"ip", "tuntap", "add", "ppp0", "mode", "tun"});
    ASSERT_EQ(mkdir("/tmp/ppp", 0700), 0);
    for (const char *l : {"/tmp/ppp/ip-up", "/tmp/ppp/ip-down"}) ASSERT_EQ(symlink("/sbin/rc", l), 0);
    fs::create_directories("/tmp/soak");

    for (const char *kv :
         {"lan_ipaddr=192.168.1.1", "lan_netmask=255.255.255.0", "lan_proto=dhcp", "lan_domain=home.lan",
          "dhcp_start=192.168.1.100", "dhcp_num=50", "dhcp_lease=1440", "dnsmasq_enable=1", "dns_dnsmasq=1",
          "dhcpfwd_enable=0", "wk_mode=gateway", "wan_proto=dhcp", "wan_hostname=soak", "filter=on",
          "block_wan=1", "log_enable=0", "remote_management=0", "http_lanport=80", "http_wanport=8080",
          "sshd_port=22", "ipv6_enable=0", "et0macaddr=02:00:00:00:10:00", "pmonitor_enable=1",
          "filter_rule1=$STAT:1$NAME:one$", "filter_ip_grp1=11", "filter_rule2=$STAT:1$NAME:two$",
          "filter_ip_grp2=12", "filter_rule3=$STAT:2$NAME:three$", "filter_ip_grp3=13"})
      ASSERT_EQ(sandbox::run_nvram({"set", kv}).status, 0) << kv;
    ASSERT_EQ(sandbox::run_nvram({"commit"}).status, 0);
  }

  // Runs one command of the firmware to its end.
  void firmware(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    pid_t pid = spawn(argv, env, "/tmp/soak/firmware.log");
    int status = 0;
    bool done = sandbox::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kStepBoundMs);
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(done) << argv[0] << " " << argv[1] << " ran past its bound";
    EXPECT_FALSE(WIFSIGNALED(status)) << argv[0] << " " << argv[1] << " died by signal " << WTERMSIG(status);
  }

  // Settled: the DHCP client alone (it forks for each event script) and no
  // handler running (the uplink's completion goes on after its event).
  static void quiet() {
    sandbox::wait_until([] {
      return sandbox::pids_named("udhcpc").size() == 1 && sandbox::pids_named("service").empty() &&
             sandbox::pids_named("rc").empty();
    }, 20000);
  }

  // The events, drawn from the seed.
  event draw(std::mt19937 &rng, int n) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    event e;
    int r = pick(0, 99);
    if (r < 26) {
      // The DHCP client's event with changing values.
      std::string dns = pick(0, 1) ? "10.9.0.1" : "10.9.0.1 10.9.0." + std::to_string(pick(2, 60));
      e.kind = "dhcp";
      const char *what = pick(0, 12) == 0 ? "deconfig" : pick(0, 2) ? "renew" : "bound";
      e.steps.push_back({{"/tmp/dhcpc", what},
                         {"interface=ixp1", "ip=10.9.0." + std::to_string(pick(100, 150)),
                          "subnet=255.255.255.0", "router=10.9.0.1", "dns=" + dns,
                          "lease=" + std::to_string(pick(600, 7200)), "domain=isp" + std::to_string(pick(0, 3)) + ".example"}});
    } else if (r < 36) {
      e.kind = "ip-up";
      e.steps.push_back({{"/tmp/ppp/ip-up", "ppp0", "/dev/ttyS0", "115200", "100.64.0.2", "100.64.0.1"},
                         {"IFNAME=ppp0", "IPLOCAL=100.64.0." + std::to_string(pick(2, 9)), "IPREMOTE=100.64.0.1",
                          "DNS1=9.9.9.9", "MTU=1492"}});
    } else if (r < 44) {
      e.kind = "ip-down";
      e.steps.push_back({{"/tmp/ppp/ip-down", "ppp0", "/dev/ttyS0", "115200"}, {"IFNAME=ppp0"}});
    } else if (r < 56) {
      e.kind = "firewall";
      e.steps.push_back({{"service", "firewall", pick(0, 1) ? "restart" : "start"}, {}});
    } else if (r < 66) {
      e.kind = "dnsmasq";
      e.steps.push_back({{"service", "dnsmasq", "restart"}, {}});
    } else if (r < 80) {
      e.kind = "filter";
      e.steps.push_back({{"service", "filter", "main", pick(0, 1) ? "add" : "del", std::to_string(pick(1, 3))}, {}});
    } else {
      e.kind = "commit";
      e.key = "soak_k" + std::to_string(pick(0, 7));
      e.value = "v" + std::to_string(n);
      e.steps.push_back({{"nvram", "set", e.key + "=" + e.value}, {}});
      if (pick(0, 2)) e.steps.push_back({{"nvram", "set", "dhcp_lease=" + std::to_string(pick(60, 2880))}, {}});
      e.steps.push_back({{"nvram", "commit"}, {}});
    }
    return e;
  }
};

TEST_F(Soak, BootEventsUnderKillsAndShutdownLeaveTheRouterWhole) {
  const unsigned seed = env_number("SOAK_SEED", 24);
  const int events = static_cast<int>(env_number("SOAK_EVENTS", 150));
  std::printf("soak: seed %u, %d events\n", seed, events);
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  firmware({"service", "init_start", "start"});
  ASSERT_TRUE(sandbox::wait_until([] { return sandbox::run_nvram({"get", "wanup"}).out == "1\n"; }, 30000))
      << sandbox::syslog_text();
  quiet();
  const std::map<std::string, int> booted = daemons();
  std::map<std::string, std::pair<pid_t, usage>> early;
  std::map<std::string, std::string> early_fds;
  for (const auto &[name, count] : booted) {
    std::vector<pid_t> p = sandbox::pids_named(name);
    if (p.size() == 1) early[name] = {p[0], settled_usage(p[0])};
    if (p.size() == 1) early_fds[name] = fd_targets(p[0]);
  }
  EXPECT_EQ(booted.count("dnsmasq"), 1u) << names_text(booted);
  EXPECT_EQ(booted.count("udhcpc"), 1u) << names_text(booted);

  // Each key's values that may stand at the end: the last one set, or one
  // set by a commit that was killed after it.
  std::map<std::string, std::set<std::string>> may_hold;
  struct running {
    event e;
    size_t at = 0;
    pid_t pid = -1;
    steady::time_point since;
  };
  int survived = 0, killed = 0, steps = 0;
  std::set<pid_t> killed_pids;
  std::map<std::string, int> kinds;
  auto t0 = steady::now();
  for (int n = 0; n < events;) {
    // A burst of one to six events, started a few milliseconds apart.
    std::vector<running> burst;
    std::set<std::string> keys;
    for (int size = pick(1, 6); size > 0 && n < events; size--, n++) {
      running r;
      r.e = draw(rng, n);
      if (r.e.kind == "commit" && !keys.insert(r.e.key).second) r.e.key.clear();  // one writer per key and burst
      if (r.e.kind == "commit" && r.e.key.empty()) r.e.steps.erase(r.e.steps.begin());
      kinds[r.e.kind]++;
      burst.push_back(std::move(r));
    }
    for (running &r : burst) {
      steps++;
      r.pid = spawn(r.e.steps[0].argv, r.e.steps[0].env, "/tmp/soak/events.log");
      r.since = steady::now();
      usleep(pick(0, 30) * 1000);
    }
    // kill -9 of random running handlers: none, one or two a burst.
    std::vector<std::pair<int, int>> kills;  // (event, after ms)
    for (int k = pick(0, 2); k > 0; k--)
      kills.emplace_back(pick(0, static_cast<int>(burst.size()) - 1), pick(0, 200));
    auto burst_start = steady::now();
    for (;;) {
      bool busy = false;
      for (running &r : burst) {
        if (r.pid < 0) continue;
        busy = true;
        int status = 0;
        if (waitpid(r.pid, &status, WNOHANG) == r.pid) {
          std::string what = r.e.steps[r.at].argv[0] + " " + r.e.steps[r.at].argv[1];
          if (WIFSIGNALED(status) && !(WTERMSIG(status) == SIGKILL && killed_pids.count(r.pid)))
            ADD_FAILURE() << what << " (" << r.e.kind << ") died by signal " << WTERMSIG(status);
          if (WIFSIGNALED(status)) {
            r.pid = -1;
            continue;
          }
          if (++r.at < r.e.steps.size()) {
            r.pid = spawn(r.e.steps[r.at].argv, r.e.steps[r.at].env, "/tmp/soak/events.log");
            steps++;
            r.since = steady::now();
            continue;
          }
          r.pid = -1;
          survived++;
          if (!r.e.key.empty()) may_hold[r.e.key] = {r.e.value};
          continue;
        }
        if (steady::now() - r.since > std::chrono::milliseconds(kStepBoundMs)) {
          ADD_FAILURE() << r.e.kind << " ran past its bound of " << kStepBoundMs << " ms";
          kill(r.pid, SIGKILL);
        }
      }
      if (!busy) break;
      for (auto &[victim, after_ms] : kills) {
        if (victim < 0 || steady::now() - burst_start < std::chrono::milliseconds(after_ms)) continue;
        running &r = burst[victim];
        if (r.pid > 0 && !killed_pids.count(r.pid)) {
          kill(r.pid, SIGKILL);
          killed_pids.insert(r.pid);
          killed++;
          // Killed while setting or committing: the value before or its own stands.
          if (!r.e.key.empty()) {
            if (!may_hold.count(r.e.key)) may_hold[r.e.key] = {""};
            may_hold[r.e.key].insert(r.e.value);
          }
        }
        victim = -1;
      }
      usleep(2000);
    }
    // Overlapping starts never leave a daemon twice. A kill may leave none;
    // a daemon going to the background shows twice for a moment.
    for (const char *name : {"dnsmasq", "process_monitor", "watchdog"}) {
      bool single = sandbox::wait_until([&] { return sandbox::pids_named(name).size() <= 1; }, 5000);
      EXPECT_TRUE(single) << sandbox::pids_named(name).size() << " of " << name << " after event " << n;
    }
  }
  double seconds = std::chrono::duration<double>(steady::now() - t0).count();
  std::printf("soak: %d events (%d handler runs) in %.1f s: %d ran to the end, %d killed by kill -9\n", events,
              steps, seconds, survived, killed);
  for (const auto &[k, c] : kinds) std::printf("soak:   %-9s %d\n", k.c_str(), c);

  // The last word: a lease as the client would report it, with no kill.
  // Its completion restarts DNS and loads the firewall.
  firmware({"/tmp/dhcpc", "bound"}, {"interface=ixp1", "ip=10.9.0.120", "subnet=255.255.255.0", "router=10.9.0.1",
                                     "dns=10.9.0.1", "lease=3600", "domain=isp.example"});
  quiet();

  // The uplink as the last lease gave it: one address, one default route,
  // its name server.
  std::string addrs = cmd({"ip", "-4", "-o", "addr", "show", "dev", "ixp1"});
  EXPECT_TRUE(has(addrs, "inet 10.9.0.120/24") && addrs.find("inet ") == addrs.rfind("inet ")) << addrs;
  EXPECT_EQ(cmd({"ip", "-4", "route", "show", "default"}), "default via 10.9.0.1 dev ixp1 \n");
  EXPECT_EQ(sandbox::read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 10.9.0.1\n");

  // One of each daemon, as after the boot.
  std::map<std::string, int> now = daemons();
  EXPECT_EQ(now, booted) << "after the boot: " << names_text(booted) << "\nnow: " << names_text(now);
  for (const auto &[name, count] : now) EXPECT_EQ(count, 1) << name;

  // Memory and descriptors of the processes that lived through it all.
  for (const auto &[name, was] : early) {
    std::vector<pid_t> p = sandbox::pids_named(name);
    usage late = p.size() == 1 ? settled_usage(p[0]) : usage{};
    bool same = p.size() == 1 && p[0] == was.first;
    std::printf("soak: %-16s pid %s, rss %ld -> %ld kB, fds %d -> %d\n", name.c_str(),
                same ? "kept" : "new", was.second.rss_kb, late.rss_kb, was.second.fds, late.fds);
    // A daemon started again is another process: only one that lived
    // through it all tells of a leak.
    if (!same) continue;
    EXPECT_EQ(late.fds, was.second.fds) << name << "\nearly: " << early_fds[name] << "\nlate: " << fd_targets(p[0]);
    EXPECT_LE(late.rss_kb, was.second.rss_kb + was.second.rss_kb / 4 + 256) << name;
  }

  // One ruleset: no chain or rule twice, and what a fresh load gives.
  std::string loaded = ruleset();
  std::vector<std::string> twice = duplicates(loaded);
  EXPECT_TRUE(twice.empty()) << twice.size() << " lines twice, first: " << twice.front() << "\n" << loaded;
  firmware({"service", "firewall", "start"});
  EXPECT_EQ(ruleset(), loaded);

  // The store: the commit on flash reads back whole and holds the values
  // last set; the working copy is the same.
  firmware({"nvram", "commit"});
  std::string work = getenv("NVRAM_WORK_DIR"), flash = getenv("NVRAM_FLASH_DIR");
  auto committed = store_file::decode_store(sandbox::read_file(flash + "/nvram.bin").value_or(""));
  auto working = store_file::decode_store(sandbox::read_file(work + "/nvram.bin").value_or(""));
  ASSERT_TRUE(committed) << "the commit does not read back";
  ASSERT_TRUE(working) << "the working copy does not read back";
  EXPECT_EQ(*committed, *working);
  for (const auto &[key, values] : may_hold) {
    std::string v = (*committed)[key];
    EXPECT_TRUE(values.count(v)) << key << " holds " << v;
  }
  EXPECT_EQ((*committed)["wan_ipaddr"], "10.9.0.120");
  for (const std::string &dir : {work, flash})
    for (const auto &e : fs::directory_iterator(dir))
      EXPECT_NE(e.path().extension(), ".damaged") << e.path() << ": a store file was found damaged";

  // Shut down. The WAN's client goes; the LAN's DNS server stays up to the
  // firmware's stopservices, a recorder here.
  firmware({"service", "init_stop", "start"});
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("udhcpc").empty(); }, 10000));
  std::map<std::string, int> after = daemons();
  std::printf("soak: after init_stop: %s\n", names_text(after).c_str());
  for (const auto &[name, count] : after) EXPECT_TRUE(booted.count(name)) << name << " appeared";
  EXPECT_LE(after["dnsmasq"], 1);

  // No lock left: no lock file held by anyone, none at a path whose holder
  // must remove it, and no process holding one open.
  for (const char *path : {"/tmp/.fw_lock"}) EXPECT_FALSE(fs::exists(path)) << path << " left behind";
  for (auto it = fs::recursive_directory_iterator("/tmp"); it != fs::recursive_directory_iterator(); ++it) {
    const fs::directory_entry &e = *it;
    std::string p = e.path();
    if (sandbox::in_checkout(p)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!e.is_regular_file() || !(has(p, "lock") || has(p, ".lck"))) continue;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << p << " is still held";
    close(fd);
  }
  for (const auto &proc : fs::directory_iterator("/proc")) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc.path() / "fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string target = fs::read_symlink(it->path(), ec).string();
      if (has(target, "lock") && !has(target, "/proc/"))
        ADD_FAILURE() << proc.path() << " holds " << target << " open";
    }
  }
  // No temporary file: the writer's (name.XXXXXX), the store's, *.tmp.
  for (const char *root : {"/tmp", "/jffs", "/etc"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename();
      if (it->path().string().starts_with("/tmp/soak")) continue;
      if (sandbox::in_checkout(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      size_t dot = name.rfind('.');
      std::string suffix = dot != std::string::npos && dot > 0 ? name.substr(dot + 1) : std::string();
      bool writer_temp = suffix.size() == 6 &&
                         std::all_of(suffix.begin(), suffix.end(), [](char c) { return isalnum(c); }) &&
                         fs::exists(it->path().parent_path() / name.substr(0, dot));
      EXPECT_FALSE(name.ends_with(".tmp") || writer_temp) << it->path() << " left behind";
    }
  }
}

}  // namespace
