// The PPPoE and PPTP servers against Debian's pppd, pptpd and tc: the
// option files parse, values cannot add lines or users, the hooks keep
// exact per-peer totals under concurrent disconnects, both rate limits
// hold, and the stops clean up after a dead daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/nvram.h"
#include "services/vpn/vpn.h"
#include "support/check_log.h"
#include "support/sandbox.h"

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }
// An unreadable file gives the text <missing>, so a failed comparison shows what went wrong.
std::string file(const std::string &path) { return sandbox::read_file(path).value_or("<missing>"); }
// Uses lstat, so a symlink is judged by itself and not by its target. The mask keeps the setuid,
// setgid and sticky bits, so a check for 0700 also fails when one of those is set. A missing path
// gives 0, which matches none of the modes expected below.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
  for (const auto &[k, v] : kv) nvram_set(k, v);
}
// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". With "\n" as the needle the result is the number of lines.
size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The named list of options only the firmware's pppd knows (shared with
// the WAN tests): their lines go before Debian's pppd reads the file.
std::string strip_firmware_only(const std::string &text) {
  std::vector<std::string> words;
  std::string list = file(sandbox::source_dir() + "/tests/wan/pppd_firmware_only.txt"), out, line;
  for (size_t pos = 0; pos < list.size();) {
    size_t nl = list.find('\n', pos);
    // On a last line without a line end, nl is npos and nl - pos is still larger than what
    // remains, so substr cuts at the end of the text.
    line = list.substr(pos, nl - pos);
    pos = nl == std::string::npos ? list.size() : nl + 1;
    if (!line.empty() && line[0] != '#') words.push_back(line);
  }
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    bool strip = false;
    // The whole first word must match, so a listed option does not strip a longer one that merely
    // begins with it. A line without a blank is compared in full.
    for (const std::string &w : words) strip = strip || line.substr(0, line.find(' ')) == w;
    if (!strip) out += line + "\n";
  }
  return out;
}

// A server's options name no device: the pty stands in for the one
// pppoe-server or pptpd gives. Exit 4 is the missing /dev/ppp here.
void expect_pppd_parses(const std::string &path) {
  // The stripped text goes to a copy, so the server's own file stays as written for the checks
  // that follow.
  sandbox::write_file("/tmp/check.opt", strip_firmware_only(file(path)));
  // With dryrun pppd reads and checks its options and exits without opening a connection.
  sandbox::run_result r = sandbox::run({"pppd", "file", "/tmp/check.opt", "pty", "/bin/true", "dryrun"});
  EXPECT_TRUE(r.status == 0 || r.status == 4) << path << ": exit " << r.status << "\n" << r.err << file(path);
  // Exit 4 is accepted above, so the error text is searched as well for an option pppd does not
  // know.
  EXPECT_FALSE(has(r.err, "unrecognized")) << r.err;
}

// A hook run as pppd runs it: interface, tty, speed, local, remote, param.
sandbox::run_result hook(const std::string &script, const std::string &ifname, const std::string &peer,
                         const std::vector<std::string> &env = {}) {
  // PEERNAME comes first and the caller's variables follow, such as PPPD_PID and the byte counts
  // that the accounting tests set for each session.
  std::vector<std::string> e = {"PEERNAME=" + peer};
  e.insert(e.end(), env.begin(), env.end());
  return sandbox::run({script, ifname, "/dev/pts/1", "0", "10.0.0.1", "10.0.0.9", "param"}, e);
}

class PppServers : public testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the steps below replace /sbin/service and programs under /usr/sbin, which
    // must not happen on the host.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    // symlink fails if the name already exists, for instance from the test before, so the old link
    // goes first.
    unlink("/sbin/service");
    ASSERT_EQ(symlink(sandbox::service_bin().c_str(), "/sbin/service"), 0);
    ASSERT_TRUE(sandbox::install_firmware_standins());
    for (const char *p : {"/usr/sbin/pppoe-server", "/usr/sbin/pppoe-relay", "/usr/sbin/modprobe"})
      ASSERT_TRUE(sandbox::install_standin(p));
    set({{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
         {"wan_proto", "dhcp"}, {"wan_get_dns", "10.9.0.53"}, {"filter", "on"}});
  }
  // A valid baseline that tests override key by key. Calling it again restores the keys it names,
  // but pppoeserver_chaps and wan_wins are not among them, so a test that sets those must clear
  // them itself.
  void pppoe_settings() {
    set({{"pppoeserver_enabled", "1"}, {"pppoeserver_interface", "br0"}, {"pppoeserver_mtu", "1492"},
         {"pppoeserver_mru", "1492"}, {"pppoeserver_lcpechoint", "10"}, {"pppoeserver_lcpechofail", "5"},
         {"pppoeserver_idle", "0"}, {"pppoeserver_sessionlimit", "2"}, {"pppoeserver_clcount", "16"},
         {"pppoeserver_pool", "192.168.1.100"}, {"pppoeserver_deflate", "1"}, {"pppoeserver_encryption", "1"}});
  }
  static std::string iptables_save() { return sandbox::run({"iptables-save"}).out; }
};

TEST_F(PppServers, PppoeServerFilesParseAndKeepValuesInTheirPlace) {
  pppoe_settings();
  set({{"pppoeserver_chaps",
        "alice:secret:0.0.0.0:on bob:pw:192.168.1.50:on off:pw:0.0.0.0:off short:pw:0.0.0.0 "
        "q\"x:p\\w#x:0.0.0.0:on bad:pw:1.2.3:on"}});
  // Started twice on purpose: the checks below expect two daemon calls but no doubled firewall
  // rules.
  start_pppoeserver();
  start_pppoeserver();
  expect_pppd_parses("/tmp/pppoeserver/pppoe-server-options");
  EXPECT_EQ(file("/tmp/pppoeserver/chap-secrets"),
            "\"alice\" * \"secret\" *\n\"bob\" * \"pw\" 192.168.1.50\n\"q\\\"x\" * \"p\\\\w#x\" *\n");
  // The DNS server expected here is wan_get_dns from SetUp. The proxyarp and ktune pair is matched
  // as one string, so the two lines must be adjacent and in that order.
  const std::string opts = file("/tmp/pppoeserver/pppoe-server-options");
  for (const char *line : {"deflate 12\n", "nobsdcomp\n", "require-mppe-128\n", "mtu 1492\n", "idle 0\n",
                           "proxyarp\nktune\n", "ms-dns 10.9.0.53\n", "chap-secrets /tmp/pppoeserver/chap-secrets\n"})
    EXPECT_TRUE(has(opts, line)) << line << opts;
  EXPECT_EQ(mode_of("/tmp/pppoeserver"), 0700u);
  EXPECT_EQ(mode_of("/tmp/pppoeserver/chap-secrets"), 0600u);
  EXPECT_EQ(mode_of("/tmp/pppoeserver/ip-up.sh"), 0700u);
  auto calls = sandbox::standin_calls("pppoe-server");
  // ASSERT rather than EXPECT, because calls[0] is read next and would be out of range on an empty
  // list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args(),
            "-k -I br0 -L 192.168.1.1 -i -x 2 -N 16 -R 192.168.1.100 -O /tmp/pppoeserver/pppoe-server-options "
            "-X /var/run/pppoeserver.pid");
  // Two starts, one pair of ppp+ rules; the stop of a dead daemon removes it.
  EXPECT_EQ(count(iptables_save(), "-A FORWARD -i ppp+ -j ACCEPT"), 1u) << iptables_save();
  EXPECT_EQ(count(iptables_save(), "-A FORWARD -o ppp+ -j ACCEPT"), 1u);
  // A totals line holds the seconds, bytes sent, bytes received and the peer name, parted by two
  // tabs.
  sandbox::write_file("/tmp/pppoe_peer.db", "5\t\t6\t\t7\t\tbob\n");
  // The storage settings must be in place before the stop, because it is the stop that copies the
  // totals to /jffs.
  nvram_set("jffs_mounted", "1");
  set({{"usb_enable", "1"}, {"usb_storage", "1"}, {"usb_automnt", "1"}, {"usb_mntpoint", "jffs"}});
  stop_pppoeserver();
  EXPECT_FALSE(has(iptables_save(), "ppp+")) << iptables_save();
  EXPECT_EQ(file("/jffs/etc/pppoeserver/pppoe_peer.db"), "5\t\t6\t\t7\t\tbob\n");
  EXPECT_EQ(mode_of("/jffs/etc/pppoeserver"), 0700u);
  // The stop also removes the generated hook from /tmp.
  EXPECT_FALSE(sandbox::read_file("/tmp/pppoeserver/ip-up.sh"));
}

// A value with a line end, a quote or blanks adds no option, user or
// server line; the bad key is named in the log.
TEST_F(PppServers, RefusedValuesLeaveOutTheirLine) {
  // Each row holds a key, a hostile value, and the text that would show up in a generated file if
  // the value were copied unchecked.
  struct row {
    const char *key, *value, *absent;
  } rows[] = {
      {"pppoeserver_mtu", "1492\nplugin /tmp/evil.so", "evil"},
      {"pppoeserver_idle", "0 plugin x", "plugin x"},
      {"wan_wins", "1.2.3.4\nrun x", "run x"},
      {"pppoeserver_chaps", "eve:pw\nroot:0.0.0.0:on", "root"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.key);
    pppoe_settings();
    nvram_set(r.key, r.value);
    // Made anew for each row and before the start, so the message looked up below belongs to this
    // key.
    check_log log;
    start_pppoeserver();
    // Both files are searched as one text, since a value could end up in the options or among the
    // users.
    EXPECT_FALSE(has(file("/tmp/pppoeserver/pppoe-server-options") + file("/tmp/pppoeserver/chap-secrets"), r.absent));
    EXPECT_FALSE(check_log::about(r.key).empty());
    // Refusing the value must still leave a file that pppd accepts.
    expect_pppd_parses("/tmp/pppoeserver/pppoe-server-options");
    // Without this, the bad wan_wins would stay set for the next row, as pppoe_settings does not
    // reset it.
    nvram_unset(r.key);
  }
  // A pool that is no address: nothing is started at all.
  pppoe_settings();
  // Passed on unchecked, the part after the blank could become an argument of its own on the
  // server's command line.
  nvram_set("pppoeserver_pool", "192.168.1.100 -F");
  // The rows above have recorded starts of their own; they must go before the check for no call at
  // all.
  sandbox::clear_standin_log();
  start_pppoeserver();
  EXPECT_TRUE(sandbox::standin_calls("pppoe-server").empty());
}

TEST_F(PppServers, PppoeRadiusServersAndTheirBackup) {
  struct row {
    const char *backup, *auth, *servers;
  } rows[] = {
      {"", "authserver 10.1.1.1:1812\nacctserver 10.1.1.1:1813\n", "10.1.1.1 s3cret\n"},
      {"0.0.0.0", "authserver 10.1.1.1:1812\nacctserver 10.1.1.1:1813\n", "10.1.1.1 s3cret\n"},
      {"10.1.1.2", "authserver 10.1.1.1:1812, 10.1.1.2:1912\nacctserver 10.1.1.1:1813, 10.1.1.2:1913\n",
       "10.1.1.1 s3cret\n10.1.1.2 other\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.backup);
    pppoe_settings();
    set({{"pppoeradius_enabled", "1"}, {"pppoeserver_authserverip", "10.1.1.1"},
         {"pppoeserver_authserverport", "1812"}, {"pppoeserver_acctserverport", "1813"},
         {"pppoeserver_sharedkey", "s3cret"}, {"pppoeserver_authserverip_backup", r.backup},
         {"pppoeserver_authserverport_backup", "1912"}, {"pppoeserver_acctserverport_backup", "1913"},
         {"pppoeserver_sharedkey_backup", "other"}});
    start_pppoeserver();
    std::string conf = file("/tmp/pppoeserver/radius/radiusclient.conf");
    // Only the end of the file is compared, so the server lines must be its last two and nothing
    // may follow them.
    EXPECT_TRUE(conf.ends_with(r.auth)) << conf;
    EXPECT_EQ(file("/tmp/pppoeserver/radius/servers"), r.servers);
    EXPECT_EQ(mode_of("/tmp/pppoeserver/radius/servers"), 0600u);
    EXPECT_EQ(mode_of("/tmp/pppoeserver/radius"), 0700u);
    expect_pppd_parses("/tmp/pppoeserver/pppoe-server-options");
  }
  // A secret with a blank would be two words in the servers file.
  nvram_set("pppoeserver_sharedkey", "two words");
  // The last row's file goes first, so whatever is read below was written by this start.
  unlink("/tmp/pppoeserver/radius/servers");
  start_pppoeserver();
  EXPECT_FALSE(has(file("/tmp/pppoeserver/radius/servers"), "two"));
}

// The hooks with pppd's environment: whole-field matching, odd names
// written as plain text, and 20 disconnects at once lose nothing.
TEST_F(PppServers, PppoeAccountingIsExact) {
  pppoe_settings();
  start_pppoeserver();
  const std::string up = "/tmp/pppoeserver/ip-up.sh", down = "/tmp/pppoeserver/ip-down.sh";
  // The names are chosen to break careless matching: bob is the start of bobby, one holds a blank,
  // one holds both kinds of quotes, and the last would create a file if a shell ever expanded it.
  const std::vector<std::string> peers = {"bob", "bobby", "an na", "q'\"x", "$(touch /tmp/pwned)"};
  // The process numbers come out as 123, 1234, 2345, 3456 and 4567, so the first is also the start
  // of the second.
  for (size_t i = 0; i < peers.size(); ++i)
    EXPECT_EQ(hook(up, "ppp" + std::to_string(i), peers[i], {"PPPD_PID=" + std::to_string(123 + i * 1111)}).status, 0);
  EXPECT_EQ(count(file("/tmp/pppoe_connected"), "\n"), peers.size());
  EXPECT_TRUE(has(file("/tmp/pppoe_connected"), "1234\tppp1\t10.0.0.9\tbobby\n"));
  // Session 123 (bob) ends: 1234 (bobby) stays.
  hook(down, "ppp0", "bob", {"PPPD_PID=123", "CONNECT_TIME=10", "BYTES_SENT=100", "BYTES_RCVD=1000"});
  // The tab is part of the needle: "1234\t" does not contain "123\t", so bobby's line cannot be
  // mistaken for bob's.
  EXPECT_FALSE(has(file("/tmp/pppoe_connected"), "123\t"));
  EXPECT_TRUE(has(file("/tmp/pppoe_connected"), "1234\t"));
  // Twenty hooks run at once over five names, four for each name. The peer is picked by i modulo
  // 5, and i is captured by value because the loop goes on changing it.
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      const std::string &peer = peers[static_cast<size_t>(i) % peers.size()];
      hook(down, "ppp9", peer, {"PPPD_PID=" + std::to_string(5000 + i), "CONNECT_TIME=1", "BYTES_SENT=2", "BYTES_RCVD=3"});
    });
  // All hooks must be done before the file is read; the threads also hold references to peers and
  // down.
  for (std::thread &t : threads) t.join();
  const std::string db = file("/tmp/pppoe_peer.db");
  // One line for each name shows that repeated sessions are added to a line instead of appended as
  // new ones.
  EXPECT_EQ(count(db, "\n"), peers.size()) << db;
  // Bob had one session of 10 seconds, 100 and 1000 bytes, then four of 1, 2 and 3: 10 + 4 = 14,
  // 100 + 8 = 108, 1000 + 12 = 1012.
  EXPECT_TRUE(has(db, "14\t\t108\t\t1012\t\tbob\n")) << db;
  // Starts at 1 because bob has the extra session. The others have four sessions each: 4 seconds,
  // 8 bytes sent and 12 received.
  for (size_t i = 1; i < peers.size(); ++i) EXPECT_TRUE(has(db, "4\t\t8\t\t12\t\t" + peers[i] + "\n")) << peers[i] << db;
  EXPECT_FALSE(sandbox::read_file("/tmp/pwned"));
}

TEST_F(PppServers, PptpdRunsOnItsFilesAndKeepsTotalsInKiB) {
  set({{"pptpd_enable", "1"}, {"pptpd_mtu", "1436"}, {"pptpd_mru", "1436"}, {"pptpd_conn", "8"},
       {"pptpd_lip", "192.168.1.1"}, {"pptpd_rip", "192.168.1.200-210"}, {"pptpd_dns1", "9.9.9.9"},
       {"pptpd_wins1", "10.0.0.2\nplugin x"}, {"pptpd_auth", "alice * pw *"}, {"pptpd_forcemppe", "1"},
       {"dnsmasq_enable", "1"}});
  sandbox::run({"ip", "link", "set", "lo", "up"});
  start_pptpd();
  expect_pppd_parses("/tmp/pptpd/options.pptpd");
  const std::string opts = file("/tmp/pptpd/options.pptpd");
  EXPECT_TRUE(has(opts, "ms-dns 192.168.1.1\nms-dns 9.9.9.9\n")) << opts;
  // The WINS value has a line end followed by "plugin x", so it must be dropped and not split into
  // two options.
  EXPECT_FALSE(has(opts, "plugin"));
  EXPECT_EQ(file("/tmp/pptpd/pptpd.conf"), "connections 8\nlocalip 192.168.1.1\nremoteip 192.168.1.200-210\n");
  EXPECT_EQ(mode_of("/tmp/pptpd/chap-secrets"), 0600u);
  EXPECT_EQ(mode_of("/tmp/pptpd"), 0700u);
  // The daemon needs a moment before it listens, so the port is polled. 1723 is the TCP port of
  // PPTP's control connection.
  EXPECT_TRUE(sandbox::wait_until([] { return has(sandbox::run({"ss", "-ltn"}).out, ":1723"); }))
      << sandbox::run({"ss", "-ltn"}).out;
  // Totals: KiB by integer division, names with blanks read from the right.
  const std::vector<std::string> peers = {"bob", "bobby", "an na 1 2", "$(touch /tmp/pwned)"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      hook("/tmp/pptpd/ip-down", "ppp3", peers[static_cast<size_t>(i) % peers.size()],
           {"PPPD_PID=" + std::to_string(700 + i), "CONNECT_TIME=3", "BYTES_SENT=2047", "BYTES_RCVD=4096"});
    });
  for (std::thread &t : threads) t.join();
  const std::string db = file("/tmp/pptp_peer.db");
  EXPECT_EQ(count(db, "\n"), peers.size()) << db;
  // Each name has 20 / 4 = 5 sessions of 3 seconds, 2047 bytes sent and 4096 received. Every
  // session is divided before it is added: 2047 / 1024 is 1, five times gives 5, where dividing
  // the sum of 10235 would give 9. Received is 5 times 4, or 20.
  for (const std::string &p : peers) EXPECT_TRUE(has(db, p + " 15 5 20\n")) << p << "\n" << db;
  EXPECT_FALSE(sandbox::read_file("/tmp/pwned"));
  stop_pptpd();
  // The process may outlive the return of the stop for a moment, so its end is waited for.
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("pptpd").empty(); }));
}

// Both limits from RADIUS stay: the ingress policer and the root tbf.
TEST_F(PppServers, PptpRateLimitsKeepBothDirections) {
  set({{"pptpd_enable", "1"}, {"pptpd_radius", "1"}, {"pptpd_radserver", "10.1.1.1"}, {"pptpd_radpass", "k"},
       {"pptpd_acctport", "1813"}});
  // The hooks are run by hand here, so only the files that the start writes are needed and not a
  // running daemon.
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/pptpd"));
  start_pptpd();
  EXPECT_EQ(file("/tmp/pptpd/radius/servers"), "10.1.1.1\tk\n");
  // No authentication port is set, so the service name "radius" stands in its place, while the
  // accounting port is the one from the settings.
  EXPECT_TRUE(has(file("/tmp/pptpd/radius/radiusclient.conf"), "authserver 10.1.1.1:radius\nacctserver 10.1.1.1:1813\n"));
  expect_pppd_parses("/tmp/pptpd/options.pptpd");
  // tc needs a real interface to work on. One end of a veth pair takes the name ppp7, which spares
  // the test a PPP session.
  sandbox::run({"ip", "link", "add", "ppp7", "type", "veth", "peer", "name", "ppp7p"});
  sandbox::run({"ip", "link", "set", "ppp7", "up"});
  // The upstream limit becomes the ingress policer and the downstream limit the tbf. In the second
  // row "5;reboot" is no number, so only that limit is left out and the other still applies.
  struct row {
    const char *attrs;
    bool ingress, tbf;
  } rows[] = {
      {"RP-Upstream-Speed-Limit 512\nRP-Downstream-Speed-Limit 2048\n", true, true},
      {"RP-Upstream-Speed-Limit 5;reboot\nRP-Downstream-Speed-Limit 1024\n", false, true},
      {"RP-Upstream-Speed-Limit 256\n", true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.attrs);
    // The hook finds the limits by interface name, so the file must be there before ip-up runs.
    sandbox::write_file("/var/run/radattr.ppp7", r.attrs);
    hook("/tmp/pptpd/ip-up", "ppp7", "bob");
    std::string q = sandbox::run({"tc", "qdisc", "show", "dev", "ppp7"}).out;
    EXPECT_EQ(has(q, "ingress ffff:"), r.ingress) << q;
    EXPECT_EQ(has(q, "tbf"), r.tbf) << q;
    hook("/tmp/pptpd/ip-down", "ppp7", "bob");
    q = sandbox::run({"tc", "qdisc", "show", "dev", "ppp7"}).out;
    // ip-down has to remove both, or the next row would see limits left over from this one.
    EXPECT_FALSE(has(q, "tbf") || has(q, "ingress")) << q;
  }
}

TEST_F(PppServers, PptpdMainAndPassThroughModules) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/pptpd"));
  nvram_set("pptpd_enable", "1");
  // An unknown word and a missing one both return 22 and start nothing; "restart" starts the
  // daemon exactly once.
  struct row {
    std::vector<std::string> args;
    int status;
    bool starts;
  } rows[] = {{{"pptpd", "start"}, 0, true},  {{"pptpd", "restart"}, 0, true}, {{"pptpd", "stop"}, 0, false},
              {{"pptpd", "status"}, 22, false}, {{"pptpd"}, 22, false}};
  for (const row &r : rows) {
    sandbox::clear_standin_log();
    std::vector<char *> argv;
    // main-style functions take char *, hence the cast. The pointers refer to strings owned by
    // r.args, which outlive the call.
    for (const std::string &a : r.args) argv.push_back(const_cast<char *>(a.c_str()));
    EXPECT_EQ(pptpd_main(static_cast<int>(argv.size()), argv.data()), r.status) << r.args.back();
    EXPECT_EQ(sandbox::standin_calls("pptpd").size(), r.starts ? 1u : 0u) << r.args.back();
  }
  for (const char *pass : {"0", "1"}) {
    sandbox::clear_standin_log();
    nvram_set("pptp_pass", pass);
    start_vpn_modules();
    // Calls with -r unload modules and are skipped. The rest are joined in order, so a module that
    // is missing, added or moved changes the string. With pptp_pass at 0 nothing may be loaded.
    std::string loads;
    for (const auto &c : sandbox::standin_calls("modprobe"))
      if (c.args().find(" -r ") == std::string::npos) loads += c.args() + ";";
    EXPECT_EQ(loads, std::string(pass) == "1" ? "-q nf_conntrack_proto_gre;-q ip_conntrack_proto_gre;-q nf_nat_proto_gre;"
                                                "-q ip_nat_proto_gre;-q nf_conntrack_pptp;-q ip_conntrack_pptp;"
                                                "-q nf_nat_pptp;-q ip_nat_pptp;"
                                              : "")
        << pass;
  }
  sandbox::clear_standin_log();
  nvram_set("pppoerelay_enable", "1");
  nvram_set("wan_ifname", "eth1");
  start_pppoerelay();
  auto relay = sandbox::standin_calls("pppoe-relay");
  ASSERT_EQ(relay.size(), 1u);
  // eth1 is the WAN interface set above, and br0 is lan_ifname from SetUp.
  EXPECT_EQ(relay[0].args(), "-S eth1 -C br0");
}

}  // namespace
