// start_firewall and stop_firewall in the sandbox: kernel settings, hostile
// settings against the real loader, the fail-closed fallback, the lock and
// the rc_firewall script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "firewall/fw_fixture.h"
#include "platform/dry_run.h"
#include "support/sandbox.h"

namespace {

using namespace fwtest;

void must(const std::vector<std::string> &argv) {
  sandbox::run_result r = sandbox::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string proc(const std::string &path) { return trim(sandbox::read_file(path).value_or("<missing>")); }

std::string saved() { return sandbox::run({"iptables-save"}).out; }

void write_script(const std::string &path, const std::string &text) {
  ASSERT_TRUE(sandbox::write_file(path, text));
  chmod(path.c_str(), 0755);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Firewall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    must({"ip", "link", "set", "br0", "up"});
    for (const char *port : {"eth0", "eth1", "eth2", "eth3"}) {
      must({"ip", "link", "add", port, "type", "veth", "peer", "name", std::string("p") + port});
      must({"ip", "link", "set", port, "up"});
    }
    must({"ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"});
    set_all(base);
  }
};

TEST_F(Firewall, KernelSettingsAreWrittenAndReadBack) {
  set_all({{"net.ipv4.tcp_fin_timeout", "33"}, {"net.ipv4.tcp_syn_retries", "4\n"}});
  writeprocsys("net/ipv4/ip_forward", "0");
  start_firewall();
  EXPECT_EQ(proc("/proc/sys/net/ipv4/tcp_fin_timeout"), "33");
  EXPECT_EQ(proc("/proc/sys/net/ipv4/tcp_keepalive_time"), "120");
  EXPECT_EQ(proc("/proc/sys/net/ipv4/tcp_keepalive_intvl"), "30");
  EXPECT_EQ(proc("/proc/sys/net/ipv4/tcp_rfc1337"), "1");
  EXPECT_EQ(proc("/proc/sys/net/ipv4/conf/all/arp_ignore"), "1");
  EXPECT_EQ(proc("/proc/sys/net/ipv4/ip_forward"), "1");
  // A malformed value is refused, and the key named in the log.
  EXPECT_TRUE(sandbox::wait_for_log("net.ipv4.tcp_syn_retries")) << sandbox::syslog_text();
  // The defaults read are stored.
  EXPECT_EQ(nvram_safe_get("net.ipv4.tcp_keepalive_probes"), "5");
  EXPECT_TRUE(sandbox::wait_for_log("firewall: successfully started")) << sandbox::syslog_text();
}

std::vector<argv_t> g_runs;

// Records each program and runs it for real.
int record_and_run(const argv_t &argv, const char *out, int timeout, pid_t *ppid) {
  g_runs.push_back(argv);
  platform_hooks().run = nullptr;
  int rc = _evalpid(argv, out, timeout, ppid);
  platform_hooks().run = record_and_run;
  return rc;
}

int probes_in(const std::vector<argv_t> &runs) {
  int n = 0;
  for (const argv_t &a : runs) n += a.size() > 1 && a[0] == "iptables-restore" && a[1] == "--noflush";
  return n;
}

// An extension is asked for once; the answer holds until the kernel, its
// modules or the iptables tools change, and a cache anyone could have
// written is not believed.
TEST_F(Firewall, ExtensionAnswersAreKeptUntilTheToolsChange) {
  platform_hooks().run = record_and_run;
  auto start = [] {
    g_runs.clear();
    start_firewall();
    return probes_in(g_runs);
  };
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(start(), 0);
  // Still left out, and still said so.
  EXPECT_EQ(saved().find("TRIGGER"), std::string::npos);
  std::string log = sandbox::syslog_text();
  size_t said = 0;
  for (size_t at = 0; (at = log.find("extension TRIGGER is not available", at)) != std::string::npos; at++) said++;
  EXPECT_EQ(said, 2u) << log;

  ASSERT_EQ(chmod("/tmp/.fw_extensions", 0666), 0);
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(start(), 0);
  must({"touch", "-d", "2001-01-01", "/usr/sbin/iptables-restore"});
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(start(), 0);
  platform_hooks().run = nullptr;
  EXPECT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos);
}

// One modprobe at the start brings the table modules and what this run's
// rules (the packet-type match of NAT loopback) and shaper (the default
// discipline) ask for later: those are then answered from what it said.
TEST_F(Firewall, OneModprobeBringsWhatTheRulesAndTheShaperAskFor) {
  struct case_t {
    settings changes;
    bool pkttype;
    const char *qdisc;
  } cases[] = {
      {{}, true, "sch_sfq"},
      {{{"block_loopback", "1"}}, false, "sch_sfq"},
      {{{"block_loopback", "1"}, {"filter", "off"}}, true, "sch_sfq"},
      {{{"wk_mode", "router"}}, false, "sch_sfq"},            // no NAT table rules
      {{{"wan_proto", "disabled"}}, false, "sch_sfq"},       // no WAN
      {{{"svqos_aqd", "fq_codel"}}, true, "sch_fq_codel"},
  };
  platform_hooks().run = record_and_run;
  platform_hooks().proc_modules = [] { return std::optional<std::string>(""); };
  for (const case_t &c : cases) {
    sandbox::fresh_nvram_dirs();
    set_all(base);
    set_all(c.changes);
    forget_loaded_modules();
    g_runs.clear();
    start_firewall();
    std::vector<std::string> loads;
    for (const argv_t &a : g_runs)
      if (!a.empty() && a[0] == "modprobe" && (a.size() < 3 || a[2] != "-r")) {
        std::string line;
        for (size_t i = 1; i < a.size(); i++) line += (i > 1 ? " " : "") + a[i];
        loads.push_back(line);
      }
    std::string what = c.changes.empty() ? "base" : c.changes[0].first + "=" + c.changes[0].second;
    ASSERT_FALSE(loads.empty()) << what;
    EXPECT_TRUE(loads[0].starts_with("-q -a iptable_raw ")) << what << ": " << loads[0];
    std::string batch = loads[0] + " ";
    EXPECT_EQ(batch.find(" xt_pkttype ") != std::string::npos, c.pkttype) << what << ": " << batch;
    EXPECT_NE(batch.find(std::string(" ") + c.qdisc + " "), std::string::npos) << what << ": " << batch;
    for (size_t i = 1; i < loads.size(); i++) {
      EXPECT_EQ(loads[i].find("xt_pkttype"), std::string::npos) << what << ": " << loads[i];
      EXPECT_EQ(loads[i].find("sch_"), std::string::npos) << what << ": " << loads[i];
    }
  }
  platform_hooks().run = nullptr;
  platform_hooks().proc_modules = nullptr;
}

// The raw table's NOTRACK rule comes with a WAN that is down (no engine
// that needs tracking) and goes when it is up; the mark saying it may be
// in spares a gateway's start the iptables process that would find nothing.
TEST_F(Firewall, TheNotrackRuleComesAndGoesWithItsMark) {
  auto raw = [] { return sandbox::run({"iptables", "-t", "raw", "-S", "PREROUTING"}).out; };
  auto deletes = [] {
    int n = 0;
    for (const argv_t &a : g_runs) n += a.size() > 4 && a[0] == "iptables" && a[2] == "raw" && a[3] == "-D";
    return n;
  };
  auto start = [] {
    g_runs.clear();
    start_firewall();
  };
  platform_hooks().run = record_and_run;
  nvram_set("sfe", "0");

  start();  // WAN up, no mark: nothing asked
  EXPECT_EQ(deletes(), 0);
  EXPECT_EQ(raw().find("NOTRACK"), std::string::npos);

  nvram_set("wan_ipaddr", "0.0.0.0");
  must({"ip", "addr", "flush", "dev", "eth1"});
  start();
  EXPECT_NE(raw().find("-A PREROUTING -j NOTRACK"), std::string::npos) << raw();
  EXPECT_TRUE(sandbox::read_file(NOTRACK_MARK_FILE).has_value());
  start();  // still down: taken away and put in again, never twice
  std::string twice = raw();
  EXPECT_EQ(twice.find("NOTRACK"), twice.rfind("NOTRACK")) << twice;

  nvram_set("wan_ipaddr", "10.0.0.2");
  must({"ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"});
  start();  // up again: gone, and so is the mark
  EXPECT_EQ(raw().find("NOTRACK"), std::string::npos) << raw();
  EXPECT_FALSE(sandbox::read_file(NOTRACK_MARK_FILE).has_value());
  start();
  EXPECT_EQ(deletes(), 0);

  // A mark without the rule (the table flushed by hand): one look, then none.
  ASSERT_TRUE(sandbox::write_file(NOTRACK_MARK_FILE, ""));
  start();
  EXPECT_EQ(deletes(), 1);
  EXPECT_FALSE(sandbox::read_file(NOTRACK_MARK_FILE).has_value());

  // The rule twice (put in again by hand): both go.
  ASSERT_TRUE(sandbox::write_file(NOTRACK_MARK_FILE, ""));
  must({"iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK"});
  must({"iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK"});
  start();
  EXPECT_EQ(raw().find("NOTRACK"), std::string::npos) << raw();

  // A stop flushes the raw table, and the mark with it.
  ASSERT_TRUE(sandbox::write_file(NOTRACK_MARK_FILE, ""));
  stop_firewall();
  EXPECT_FALSE(sandbox::read_file(NOTRACK_MARK_FILE).has_value());
  platform_hooks().run = nullptr;

  // A mark that cannot be written (a folder planted at its name): no rule
  // that nothing would take away again.
  ASSERT_EQ(mkdir(NOTRACK_MARK_FILE, 0755), 0);
  set_raw_notrack(true);
  EXPECT_EQ(raw().find("NOTRACK"), std::string::npos) << raw();
  ASSERT_EQ(rmdir(NOTRACK_MARK_FILE), 0);

  // A dry run plans one delete, not one per answer it cannot have.
  ASSERT_TRUE(sandbox::write_file(NOTRACK_MARK_FILE, ""));
  dry_run_begin();
  set_raw_notrack(false);
  int planned = 0;
  for (const std::string &line : dry_run_end())
    planned += line.find("iptables -t raw -D PREROUTING -j NOTRACK") != std::string::npos;
  EXPECT_EQ(planned, 1);
  EXPECT_TRUE(sandbox::read_file(NOTRACK_MARK_FILE).has_value());
}

TEST_F(Firewall, HostileSettingsNeverBreakTheLoad) {
  for (const hostile &h : hostiles) {
    sandbox::fresh_nvram_dirs();
    set_all(base);
    set_all(featured);
    nvram_set(h.key, h.value);
    start_firewall();
    std::string live = saved();
    EXPECT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos) << h.key << "=" << h.value;
    EXPECT_NE(live.find(":INPUT ACCEPT"), std::string::npos) << h.key;
    EXPECT_NE(live.find("-A INPUT -j DROP"), std::string::npos) << h.key;
    EXPECT_EQ(live.find("-A INPUT -j ACCEPT"), std::string::npos) << h.key;
  }
}

TEST_F(Firewall, AFailedLoadLeavesTheFailClosedSet) {
  // A loader that refuses the generated file and passes everything else on.
  write_script("/usr/local/sbin/iptables-restore",
               "#!/bin/sh\n"
               "if [ \"$1\" = /tmp/.ipt ]; then echo 'iptables-restore: line 7 failed' >&2; exit 2; fi\n"
               "exec /usr/sbin/iptables-restore \"$@\"\n");
  setenv("PATH", ("/usr/local/sbin:" + std::string(getenv("PATH"))).c_str(), 1);
  start_firewall();

  std::string log = sandbox::syslog_text();
  EXPECT_NE(log.find("iptables-restore /tmp/.ipt failed (status 2): iptables-restore: line 7 failed"),
            std::string::npos)
      << log;
  std::vector<std::string> file = lines(sandbox::read_file(IPT_FILE).value_or(""));
  ASSERT_GE(file.size(), 7u);
  EXPECT_NE(log.find("line 7: " + file[6]), std::string::npos) << log;
  EXPECT_NE(log.find("loading the fail-closed ruleset"), std::string::npos);
  EXPECT_EQ(log.find("did not load either"), std::string::npos) << log;
  EXPECT_EQ(log.find("firewall: successfully started"), std::string::npos) << log;

  std::string live = saved();
  for (const char *line : {":INPUT DROP", ":FORWARD DROP", "-A INPUT -i br0 -j ACCEPT", "-A INPUT -i lo -j ACCEPT",
                           "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT",
                           "-A FORWARD -i br0 -o eth1 -j ACCEPT", "-A POSTROUTING -o eth1 -j MASQUERADE"})
    EXPECT_NE(live.find(line), std::string::npos) << line << "\n" << live;
  EXPECT_EQ(live.find("-j NOTRACK"), std::string::npos) << live;
  // The lock went with the failed step.
  EXPECT_FALSE(sandbox::read_file(FW_LOCK_FILE).has_value());
}

TEST_F(Firewall, TheRealLoaderNamesTheFailingLine) {
  // Refusals of the parser and of the kernel, each reported in its own words.
  const char *bad_rules[] = {
      "-A INPUT -p tcp --dport 6010:6000 -j ACCEPT",
      "-A INPUT -j REJECT --reject-with tcp-reset",
      "-A INPUT -j TRIGGER --trigger-type in",
      "-A INPUT -s 192.168.1.xx -j ACCEPT",
  };
  for (const char *rule : bad_rules) {
    std::string text = std::string("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -i lo -j ACCEPT\n") + rule + "\nCOMMIT\n";
    ASSERT_TRUE(sandbox::write_file("/tmp/bad.ipt", text));
    EXPECT_NE(load_ruleset("/tmp/bad.ipt"), 0) << rule;
    EXPECT_TRUE(sandbox::wait_for_log(std::string("firewall: line 4: ") + rule)) << rule << "\n" << sandbox::syslog_text();
  }
}

TEST_F(Firewall, AStopWhoseFailClosedSetFailsIsNotReportedAsStopped) {
  write_script("/usr/local/sbin/iptables-restore",
               "#!/bin/sh\n"
               "if [ \"$1\" = /tmp/.ipt_failclosed ]; then echo 'iptables-restore: line 2 failed' >&2; exit 1; fi\n"
               "exec /usr/sbin/iptables-restore \"$@\"\n");
  setenv("PATH", ("/usr/local/sbin:" + std::string(getenv("PATH"))).c_str(), 1);
  start_firewall();
  ASSERT_NE(saved().find("-A INPUT -j DROP"), std::string::npos);
  stop_firewall();
  kv_loginfo("firewall", "stop returned");
  ASSERT_TRUE(sandbox::wait_for_log("firewall: stop returned"));
  std::string log = sandbox::syslog_text();
  EXPECT_NE(log.find("the fail-closed ruleset did not load; the old rules stay"), std::string::npos) << log;
  EXPECT_EQ(log.find("firewall: successfully stopped"), std::string::npos) << log;
  // The old rules are still in force, not flushed.
  EXPECT_NE(saved().find("-A INPUT -j DROP"), std::string::npos);
  EXPECT_FALSE(sandbox::read_file(FW_LOCK_FILE).has_value());
}

TEST_F(Firewall, ABadSegmentAddressIsLoggedOnce) {
  set_all({{"eth2_bridged", "0"}, {"eth2_ipaddr", "192.168.2.300"}, {"eth2_netmask", "255.255.255.0"},
           {"eth2_bloop", "0"}});
  start_firewall();
  kv_loginfo("firewall", "start returned");
  ASSERT_TRUE(sandbox::wait_for_log("firewall: start returned"));
  std::string log = sandbox::syslog_text();
  size_t first = log.find("eth2_ipaddr: not");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("eth2_ipaddr: not", first + 1), std::string::npos) << log;
  EXPECT_EQ(saved().find("192.168.2."), std::string::npos);
}

// Without its netmask the LAN loses source NAT and NAT loopback, so it
// loses the internet: the log must say which setting did it, once.
TEST_F(Firewall, AMalformedLanNetmaskIsNamedInTheLog) {
  set_all({{"lan_netmask", "255.255.0.255"}});
  start_firewall();
  kv_loginfo("firewall", "start returned");
  ASSERT_TRUE(sandbox::wait_for_log("firewall: start returned"));
  std::string log = sandbox::syslog_text();
  size_t first = log.find("lan_netmask: not an IPv4 netmask: `255.255.0.255'");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("lan_netmask: not", first + 1), std::string::npos) << log;
  EXPECT_EQ(saved().find("-s 192.168.1.1/"), std::string::npos) << saved();
}

// The level is read by thresholds: a number too large for any integer is
// still "2 or more", never a reason to stop logging. What is no number at
// all falls back to 0 and is named in the log.
TEST_F(Firewall, LogLevelKeepsItsMeaningForAnyNumber) {
  const struct {
    const char *level;
    bool logs_accepts, logs_drops, refused;
  } cases[] = {
      {"99999999999999999999", true, true, false},
      {"-99999999999999999999", false, false, false},
      {"1", false, true, false},
      {"2x", false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.level);
    sandbox::fresh_nvram_dirs();
    set_all(base);
    set_all({{"log_enable", "1"}, {"log_level", c.level}, {"remote_management", "1"}});
    start_firewall();
    std::string live = saved();
    EXPECT_EQ(live.find("-j logaccept") != std::string::npos, c.logs_accepts) << live;
    EXPECT_EQ(live.find("-j logdrop") != std::string::npos, c.logs_drops) << live;
    kv_loginfo("firewall", "checked %s", c.level);
    ASSERT_TRUE(sandbox::wait_for_log(std::string("firewall: checked ") + c.level));
    EXPECT_EQ(sandbox::syslog_text().find(std::string("log_level: not a decimal number: `") + c.level + "'") !=
                  std::string::npos,
              c.refused);
  }
}

TEST_F(Firewall, OverlappingRunsNeverInterleave) {
  // Each run notes its start (first step after the lock) and its end (a
  // late step); a run that overlapped another would interleave the notes.
  write_script("/tmp/etc/config/note.prewall", "echo \"begin $PPID\" >> /tmp/order; sleep 0.3\n");
  write_script("/tmp/etc/config/note.firewall", "echo \"end $PPID\" >> /tmp/order\n");
  std::vector<pid_t> kids;
  for (int i = 0; i < 3; i++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(sandbox::service_bin().c_str(), "service", "firewall", "start", nullptr);
      _exit(127);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> order = lines(sandbox::read_file("/tmp/order").value_or(""));
  ASSERT_EQ(order.size(), 6u) << sandbox::read_file("/tmp/order").value_or("");
  for (size_t i = 0; i < order.size(); i += 2) {
    ASSERT_TRUE(order[i].starts_with("begin ")) << order[i];
    EXPECT_EQ(order[i + 1], "end " + order[i].substr(6));
  }
  EXPECT_FALSE(sandbox::read_file(FW_LOCK_FILE).has_value());
  EXPECT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos);
}

TEST_F(Firewall, ALiveHolderIsWaitedFor) {
  write_script("/tmp/etc/config/note.prewall", "echo begin >> /tmp/order\n");
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    execlp("flock", "flock", FW_LOCK_FILE, "sh", "-c", "sleep 1; echo holder-done >> /tmp/order", nullptr);
    _exit(127);
  }
  ASSERT_TRUE(sandbox::wait_until([] { return access(FW_LOCK_FILE, F_OK) == 0; }));
  start_firewall();
  int status = 0;
  waitpid(holder, &status, 0);
  EXPECT_EQ(sandbox::read_file("/tmp/order").value_or(""), "holder-done\nbegin\n");
}

TEST_F(Firewall, AnEmptiedRcFirewallNoLongerRuns) {
  nvram_set("rc_firewall", "echo ran >> /tmp/rc_ran");
  start_firewall();
  EXPECT_EQ(sandbox::read_file("/tmp/rc_ran").value_or(""), "ran\n");
  nvram_set("rc_firewall", "");
  start_firewall();
  EXPECT_FALSE(sandbox::read_file("/tmp/.rc_firewall").has_value());
  EXPECT_EQ(sandbox::read_file("/tmp/rc_ran").value_or(""), "ran\n");
}

TEST_F(Firewall, StopLeavesTheFailClosedSetAndTakesDownAliases) {
  set_all({{"forward_ip", "a:on:10.0.0.9:192.168.1.40 b:off:10.0.0.10:192.168.1.41"}});
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/ifconfig"));
  setenv("PATH", ("/usr/local/sbin:" + std::string(getenv("PATH"))).c_str(), 1);
  start_firewall();
  ASSERT_NE(saved().find("-A INPUT -j DROP"), std::string::npos);
  auto calls = sandbox::standin_calls("ifconfig");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "eth1:0 10.0.0.9 netmask 255.255.255.255 up");
  sandbox::clear_standin_log();

  stop_firewall();
  std::string live = saved();
  // Closed to the WAN, open to the LAN, and nothing of the full ruleset left.
  EXPECT_NE(live.find(":INPUT DROP"), std::string::npos) << live;
  EXPECT_NE(live.find(":FORWARD DROP"), std::string::npos) << live;
  EXPECT_NE(live.find("-A INPUT -i br0 -j ACCEPT"), std::string::npos) << live;
  EXPECT_EQ(live.find("-A INPUT -j DROP"), std::string::npos) << live;
  EXPECT_EQ(live.find("192.168.1.4"), std::string::npos) << live;
  calls = sandbox::standin_calls("ifconfig");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args(), "eth1:0 0.0.0.0");
  EXPECT_EQ(calls[1].args(), "eth1:1 0.0.0.0");
  EXPECT_FALSE(sandbox::read_file(FW_LOCK_FILE).has_value());
}

}  // namespace
