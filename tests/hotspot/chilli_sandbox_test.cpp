// The hotspot gateway against a fake chilli that stays alive: the mode
// switch table, one daemon that is reloaded on a second start, the file
// chosen by the current mode after a dead provider-mode daemon, the
// registration made once; and the tunnel hooks run for real (they call
// back into the built service) over a loaded ruleset: ip-up adds the
// rules once, ip-down and a stop after a dead daemon leave iptables-save
// as it was, and values from the daemon that try to add rules add none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "services/hotspot/hotspot.h"
#include "support/check_log.h"
#include "support/sandbox.h"

namespace {

using settings = std::vector<std::pair<const char *, const char *>>;

// Changes only the listed keys. Settings made by SetUp or by an earlier table row stay until
// something writes over them or unsets them.
void set(const settings &kv) {
  for (const auto &[k, v] : kv) nvram_set(k, v);
}
bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }
// Keeps the permission bits along with setuid, setgid and sticky, so an extra special bit also
// fails a comparison. A missing path gives 0, which equals none of the modes expected here.
mode_t mode_of(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

// The firewall as a loaded ruleset leaves it (with the log chains the
// targets name).
constexpr const char kRuleset[] =
    "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n"
    "-A POSTROUTING -o eth1 -j MASQUERADE\nCOMMIT\n"
    "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n:logaccept - [0:0]\n:logdrop - [0:0]\n"
    "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -i br0 -j ACCEPT\n"
    "-A FORWARD -i br0 -o eth1 -j ACCEPT\n-A logaccept -j ACCEPT\n-A logdrop -j DROP\nCOMMIT\n";

// iptables-save less its time stamps and counters, one rule a line.
std::vector<std::string> saved() {
  std::vector<std::string> out;
  std::string text = sandbox::run({"iptables-save"}).out;
  for (size_t pos = 0; pos < text.size();) {
    // On a last line without a newline nl is npos: substr then takes all that is left, and pos
    // moves to the end of the text, which ends the loop.
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.starts_with("#")) continue;
    // Only chain lines are cut: ":INPUT DROP [12:840]" becomes ":INPUT DROP". The policy stays, so
    // a changed policy still shows. The lines keep their order, so comparing two results for
    // equality also checks the order of the rules.
    if (size_t c = line.find(" ["); line.starts_with(":") && c != std::string::npos) line.resize(c);
    out.push_back(line);
  }
  return out;
}
// The lines of now that before lacks (a multiset difference).
std::vector<std::string> added(std::vector<std::string> before, std::vector<std::string> now) {
  // set_difference needs both ranges sorted. The vectors are taken by value, so the caller's
  // copies keep the order of the ruleset.
  std::sort(before.begin(), before.end());
  std::sort(now.begin(), now.end());
  std::vector<std::string> out;
  // Duplicates count: a rule found twice now and not at all before comes out twice. That is how a
  // second ip-up which adds its rules again is caught.
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

const std::vector<std::string> kTunnel = {"DEV=tun0", "NET=10.1.0.0", "MASK=255.255.255.0"};

sandbox::run_result hook(const char *script, const std::vector<std::string> &env = kTunnel) {
  return sandbox::run({"sh", std::string("/tmp/chilli/") + script}, env);
}

class Chilli : public testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the steps after it replace programs under /usr and /sbin and load a
    // firewall, which must not happen on the host itself.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/modprobe"));
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/chilli", {.env = {"CHILLISTATEDIR"}, .daemon = true}));
    ASSERT_TRUE(sandbox::install_standin("/usr/bin/wget"));
    // symlink fails if the path already exists, so a link from an earlier test is removed first.
    // The hook scripts run /sbin/service, which has to be the built service here.
    unlink("/sbin/service");
    ASSERT_EQ(symlink(sandbox::service_bin().c_str(), "/sbin/service"), 0);
    std::optional<std::string> provider = sandbox::read_file(sandbox::source_dir() + "/data/hotspot/hotspotsystem.conf");
    ASSERT_TRUE(provider);
    ASSERT_TRUE(sandbox::write_file("/usr/share/service/hotspot/hotspotsystem.conf", *provider));
    // iptables-restore flushes the tables it loads, so rules left by an earlier test do not reach
    // this one.
    ASSERT_EQ(sandbox::run({"iptables-restore"}, {}, kRuleset).status, 0);
    // The served radio, so its rp_filter can be set.
    sandbox::run({"ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"});
    set({{"chilli_radius", "10.0.0.5"}, {"chilli_pass", "rad-s3cret"}, {"chilli_url", "https://portal.example/l"},
         {"chilli_interface", "wlan0"}, {"hotss_operatorid", "op1"}, {"hotss_locationid", "7"},
         {"wl0_hwaddr", "00:11:22:AA:BB:CC"}, {"et0macaddr", "00:11:22:33:44:55"}});
  }
  static size_t daemons() { return sandbox::pids_named("chilli").size(); }
  // SIGKILL leaves the daemon no chance to run ip-down or clean up, as in a crash. The wait is
  // needed because a process can still be listed just after the signal, and the next start might
  // take it for a running daemon.
  static void kill_daemon() {
    for (pid_t pid : sandbox::pids_named("chilli")) kill(pid, SIGKILL);
    ASSERT_TRUE(sandbox::wait_until([] { return daemons() == 0; }));
  }
};

TEST_F(Chilli, ModeSwitchTable) {
  // In each row chilli_def_enable "0" stands for a hotspot that was switched on by the provider
  // mode, and an empty string for a key that is not set. The first two rows differ only in that
  // mark: with it the hotspot goes off again, without it the hotspot runs.
  struct row {
    const char *chilli, *def, *hotss;   // before ("" unset)
    const char *chilli_after, *def_after;
    bool runs;
  } rows[] = {
      {"1", "0", "0", "0", "", false},  // switched on only by the provider mode: off again
      {"1", "", "0", "1", "", true},
      {"0", "", "1", "1", "0", true},   // the provider mode switches it on and says so
      {"1", "0", "1", "1", "0", true},
      {"0", "", "0", "0", "", false},
      {"0", "0", "0", "0", "", false},
  };
  nvram_set("hotss_remotekey", "012345678901");
  for (const row &r : rows) {
    const std::string name = std::string(r.chilli) + "/" + r.def + "/" + r.hotss;
    // start_chilli writes to chilli_enable and chilli_def_enable itself, so each row puts all
    // three keys in place again, and unsets those it gives as empty.
    for (const auto &[k, v] : settings{{"chilli_enable", r.chilli}, {"chilli_def_enable", r.def}, {"hotss_enable", r.hotss}})
      *v ? nvram_set(k, v) : nvram_unset(k);
    start_chilli();
    EXPECT_EQ(nvram_safe_get("chilli_enable"), r.chilli_after) << name;
    EXPECT_EQ(nvram_safe_get("chilli_def_enable"), r.def_after) << name;
    EXPECT_EQ(daemons(), r.runs ? 1u : 0u) << name;
    // The fifth row follows one that ran, so this also shows that stop_chilli took the script
    // away.
    EXPECT_EQ(f_exists("/tmp/chilli/ip-up.sh"), r.runs) << name << ": no files when off";
    // Each row counts processes from zero, so the daemon of this one has to be gone before the
    // next begins.
    stop_chilli();
    EXPECT_EQ(daemons(), 0u);
  }
}

TEST_F(Chilli, OneDaemonReloadedByASecondStart) {
  set({{"chilli_enable", "1"}, {"fon_userlist", "ann=pw1"}, {"chilli_additional", "uamport 3990\r\n"}});
  start_chilli();
  std::vector<sandbox::standin_record> calls = sandbox::standin_calls("chilli");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "--statedir=/var/run/chilli1 --pidfile=/var/run/chilli1/chilli.pid -c /tmp/chilli/chilli.conf");
  EXPECT_EQ(calls[0].getenv("CHILLISTATEDIR"), "/var/run/chilli1");
  EXPECT_EQ(nvram_safe_get("chilli_additional"), "uamport 3990\n") << "stored back without CR";
  // The newline on both sides makes this a whole line of its own, not the tail of another one.
  EXPECT_TRUE(has(sandbox::read_file("/tmp/chilli/chilli.conf").value_or(""), "\nuamport 3990\n"));
  for (const auto &[path, mode] : std::vector<std::pair<const char *, mode_t>>{
           {"/tmp/chilli", 0700}, {"/tmp/chilli/chilli.conf", 0600}, {"/tmp/chilli/fonusers.local", 0600},
           {"/tmp/chilli/hook.conf", 0600}, {"/tmp/chilli/ip-up.sh", 0700}, {"/tmp/chilli/ip-down.sh", 0700},
           {"/var/run/chilli1", 0700}})
    EXPECT_EQ(mode_of(path), mode) << path;
  // Nothing from the settings is in the hooks: they only call back.
  EXPECT_EQ(sandbox::read_file("/tmp/chilli/ip-up.sh"), "#!/bin/sh\nexec /sbin/service chilli main ip-up\n");
  const std::vector<pid_t> first = sandbox::pids_named("chilli");
  start_chilli();
  // Comparing process ids catches a daemon that was killed and started anew, which a count of one
  // would not show.
  EXPECT_EQ(sandbox::pids_named("chilli"), first) << "no second instance";
  EXPECT_EQ(sandbox::standin_calls("chilli").size(), 1u);
  EXPECT_TRUE(sandbox::wait_until([] { return !sandbox::standin_signals("chilli").empty(); }));
  EXPECT_EQ(sandbox::standin_signals("chilli"), std::vector<std::string>{"SIGHUP"});
  EXPECT_TRUE(sandbox::wait_for_log("chilli: config reloaded"));
  // The secrets reach the files only.
  EXPECT_FALSE(has(sandbox::syslog_text(), "rad-s3cret"));
}

TEST_F(Chilli, ProviderModeRegistersOnceAndADeadDaemonLeavesNoStaleFile) {
  set({{"hotss_enable", "1"}, {"hotss_interface", "wlan0"}});
  // Started twice on purpose: the second start must find the registration done and the daemon
  // running, so wget and chilli have one call each below.
  start_chilli();
  start_chilli();
  EXPECT_EQ(nvram_safe_get("wl0_ssid"), "HotSpotSystem.com-op1_7");
  EXPECT_EQ(nvram_safe_get("hotss_preconfig"), "1");
  const std::string key = nvram_safe_get("hotss_remotekey");
  EXPECT_EQ(key.size(), 12u);
  EXPECT_EQ(key.find_first_not_of("0123456789"), std::string::npos) << key;
  std::vector<sandbox::standin_record> wget = sandbox::standin_calls("wget");
  ASSERT_EQ(wget.size(), 1u) << "registered once";
  // The MAC in the URL is the radio's, wl0_hwaddr, with dashes for colons, and not et0macaddr,
  // which SetUp sets to another value to tell them apart.
  EXPECT_EQ(wget[0].argv.back(), "https://tech.hotspotsystem.com/up.php?mac=00-11-22-AA-BB-CC&operator=op1"
                                 "&location=7&remotekey=" + key);
  EXPECT_EQ(mode_of("/tmp/chilli/hotss.conf"), 0600u);
  EXPECT_TRUE(has(sandbox::read_file("/tmp/chilli/hotss.conf").value_or(""), "radiusnasid op1_7\n"));
  ASSERT_EQ(sandbox::standin_calls("chilli").size(), 1u);
  EXPECT_EQ(sandbox::standin_calls("chilli")[0].argv.back(), "/tmp/chilli/hotss.conf");

  // The daemon dies; the administrator switches to the plain mode.
  kill_daemon();
  nvram_set("hotss_enable", "0");
  // The provider mode left chilli_enable at 1 with this mark at 0. With the provider mode now off,
  // the next start would switch the hotspot off, as in the first row of the mode table. Without
  // the mark it counts as switched on by the administrator.
  nvram_unset("chilli_def_enable");
  start_chilli();
  // The records add up over the whole test: entry 0 is the provider mode's daemon and entry 1 the
  // new one.
  ASSERT_EQ(sandbox::standin_calls("chilli").size(), 2u);
  EXPECT_EQ(sandbox::standin_calls("chilli")[1].argv.back(), "/tmp/chilli/chilli.conf");
  EXPECT_FALSE(f_exists("/tmp/chilli/hotss.conf")) << "the provider's file is gone";
}

// The hooks over the loaded ruleset, for the targets of each log level,
// source NAT or MASQUERADE, and the LAN bridge (no drop rule).
TEST_F(Chilli, HooksAddTheirRulesOnceAndLeaveTheRulesetAsItWas) {
  struct row {
    const char *name;
    settings s;
    std::vector<std::string> rules;
  } rows[] = {
      {"plain, masquerade", {{"log_enable", "0"}, {"wan_proto", "disabled"}},
       {"-A FORWARD -i tun0 -j ACCEPT", "-A FORWARD -o tun0 -j ACCEPT", "-A INPUT -i tun0 -j ACCEPT",
        "-A INPUT ! -s 10.1.0.0/24 -i wlan0 -j DROP", "-A POSTROUTING -s 10.1.0.0/24 -j MASQUERADE"}},
      {"log level 1, source NAT", {{"log_enable", "1"}, {"log_level", "1"}, {"wan_proto", "dhcp"},
        {"wan_ifname", "eth1"}, {"wan_ipaddr", "203.0.113.7"}},
       {"-A FORWARD -i tun0 -j ACCEPT", "-A FORWARD -o tun0 -j ACCEPT", "-A INPUT -i tun0 -j ACCEPT",
        "-A INPUT ! -s 10.1.0.0/24 -i wlan0 -j logdrop",
        "-A POSTROUTING -s 10.1.0.0/24 -o eth1 -j SNAT --to-source 203.0.113.7"}},
      {"log level 2 on br0", {{"log_enable", "1"}, {"log_level", "2"}, {"wan_proto", "disabled"},
        {"chilli_interface", "br0"}},
       {"-A FORWARD -i tun0 -j logaccept", "-A FORWARD -o tun0 -j logaccept", "-A INPUT -i tun0 -j logaccept",
        "-A POSTROUTING -s 10.1.0.0/24 -j MASQUERADE"}},
  };
  nvram_set("chilli_enable", "1");
  for (row &r : rows) {
    set(r.s);
    start_chilli();
    // Taken after the start, so that the difference holds only what the hook adds.
    const std::vector<std::string> before = saved();
    sandbox::run_result up = hook("ip-up.sh");
    EXPECT_EQ(up.status, 0) << r.name << up.err;
    EXPECT_EQ(hook("ip-up.sh").status, 0) << "again";
    // The rows list their rules in a readable order, while added() returns them sorted, so the
    // wanted list is sorted as well.
    std::vector<std::string> want = r.rules;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(added(before, saved()), want) << r.name << ": each rule once";
    // In the br0 row the radio is not the served interface, so its rp_filter is not looked at.
    if (!has(r.name, "br0")) {
      EXPECT_EQ(sandbox::read_file("/proc/sys/net/ipv4/conf/wlan0/rp_filter"), "1\n") << r.name;
    }
    EXPECT_EQ(hook("ip-down.sh").status, 0) << r.name;
    EXPECT_EQ(saved(), before) << r.name;
    stop_chilli();
    // Undoes the br0 of the last row; the other rows do not name the interface and count on wlan0.
    nvram_set("chilli_interface", "wlan0");
  }
}

TEST_F(Chilli, TunnelValuesThatTryToAddRulesAddNone) {
  nvram_set("chilli_enable", "1");
  start_chilli();
  const std::vector<std::string> before = saved();
  check_log log;
  // If a script or the service passed the value through a shell, the first or third would create
  // /tmp/pwned. The second tries to slip extra words into a rule, and the last gives no device at
  // all.
  for (const char *dev : {"tun0;touch /tmp/pwned", "tun0 -j ACCEPT", "$(touch /tmp/pwned)", ""}) {
    sandbox::run_result r = hook("ip-up.sh", {std::string("DEV=") + dev, "NET=10.1.0.0", "MASK=255.255.255.0"});
    EXPECT_NE(r.status, 0) << dev;
    EXPECT_EQ(saved(), before) << dev;
  }
  EXPECT_FALSE(f_exists("/tmp/pwned"));
  EXPECT_TRUE(sandbox::wait_for_log("DEV: not an interface name"));
  // A network that is no address: only the rules without it.
  EXPECT_EQ(hook("ip-up.sh", {"DEV=tun0", "NET=0.0.0.0/0 -j ACCEPT", "MASK=0"}).status, 0);
  // The drop rule and the MASQUERADE rule match on the tunnel's network, so they are left out when
  // it is refused. The three accept rules need only the device.
  EXPECT_EQ(added(before, saved()), (std::vector<std::string>{"-A FORWARD -i tun0 -j ACCEPT",
                                                              "-A FORWARD -o tun0 -j ACCEPT",
                                                              "-A INPUT -i tun0 -j ACCEPT"}));
  // This call passes the good network from kTunnel, though ip-up was given a refused one. The
  // ruleset must come back to its old state all the same.
  EXPECT_EQ(hook("ip-down.sh").status, 0);
  EXPECT_EQ(saved(), before);
}

TEST_F(Chilli, StopAfterADeadDaemonRemovesItsRulesAndFiles) {
  nvram_set("chilli_enable", "1");
  // Taken before the start, so the final comparison covers whatever the start, the hook and the
  // stop do to the ruleset together.
  const std::vector<std::string> before = saved();
  start_chilli();
  ASSERT_EQ(hook("ip-up.sh").status, 0);
  // Proves that the hook did add rules; without this the last comparison could pass with nothing
  // to remove.
  ASSERT_NE(saved(), before);
  kill_daemon();
  // The killed daemon never called ip-down, so its rules are still loaded and stop_chilli has to
  // remove them itself.
  stop_chilli();
  EXPECT_EQ(saved(), before);
  for (const char *f : {"/tmp/chilli/chilli.conf", "/tmp/chilli/ip-up.sh", "/tmp/chilli/ip-down.sh",
                        "/tmp/chilli/hook.up", "/var/run/chilli1"})
    EXPECT_FALSE(f_exists(f)) << f;
}

}  // namespace
