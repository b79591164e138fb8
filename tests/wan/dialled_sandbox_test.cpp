// The dialled uplinks against their real peers: every pppd options file
// parses in Debian's pppd, values cannot add options, xl2tpd loads its file
// and takes a connect through its FIFO; and the handlers' own behaviour:
// modes, one redial daemon, the redial flag, the heartbeat server choice
// and checkwanip.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

#include "network/wan/ppp_files.h"
#include "network/wan/wan.h"
#include "support/check_log.h"
#include "wan/wan_support.h"

namespace {

using wantest::has;
using wantest::set;

// Options only the firmware's pppd knows, one named list shared with the
// VM lane's pppd: their lines are taken out before Debian's pppd reads the
// rest. Here the plugin lines go too (rp-pppoe needs kernel PPPoE to load,
// and its nic- and service/host-uniq words with it).
std::vector<std::string> firmware_only_options() {
  std::vector<std::string> words;
  // A list that cannot be read becomes an empty text and so an empty result, which
  // strip_firmware_only reports as a failure.
  std::string text = sandbox::read_file(sandbox::source_dir() + "/tests/wan/pppd_firmware_only.txt").value_or("");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The last line may lack its newline; pos then jumps to the end of the text so that the loop
    // stops.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line[0] != '#') words.push_back(line);
  }
  return words;
}

std::string strip_firmware_only(const std::string &text) {
  // Read once and kept for the whole process, since the tests strip dozens of texts.
  static const std::vector<std::string> firmware_only = firmware_only_options();
  EXPECT_FALSE(firmware_only.empty());
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // For an option without arguments find gives npos, and substr then returns the whole line.
    std::string first = line.substr(0, line.find(' '));
    bool strip = first == "plugin" || line.starts_with(" ") || line.starts_with("nic-");
    // The whole first word must match, so a listed option does not take out a longer one that
    // merely begins with it.
    for (const std::string &o : firmware_only) strip = strip || first == o;
    if (!strip) out += line + "\n";
  }
  return out;
}

// Debian's pppd over the file: exit 4 (no /dev/ppp here) or 0 means every
// option parsed; 2 with "unrecognized option" means one did not.
sandbox::run_result pppd_parse(const std::string &text) {
  sandbox::write_file("/tmp/check.opt", strip_firmware_only(text));
  return sandbox::run({"pppd", "file", "/tmp/check.opt", "dryrun"});
}

void expect_parses(const std::string &text, const std::string &what) {
  sandbox::run_result r = pppd_parse(text);
  EXPECT_TRUE(r.status == 4 || r.status == 0) << what << ": exit " << r.status << "\n" << r.err << "\n" << text;
  EXPECT_FALSE(has(r.err, "unrecognized")) << what << "\n" << r.err;
}

// Returns 0 when the path does not exist, so a missing file fails a comparison with 0600 just as a
// wrong mode does. lstat reports a symbolic link itself, not its target, and the mask keeps the
// setuid, setgid and sticky bits in the result.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Dialled : public wantest::WanSandbox {
 protected:
  void SetUp() override {
    WanSandbox::SetUp();
    for (const char *p : {"/usr/sbin/pppd", "/sbin/redial", "/usr/sbin/bpalogin",
                          "/usr/sbin/vconfig", "/usr/bin/comgt", "/usr/sbin/udhcpc"})
      ASSERT_TRUE(sandbox::install_standin(p));
    set({{"ppp_username", "alice"}, {"ppp_passwd", "secret"}, {"wan_ipaddr", "10.9.0.2"},
         {"wan_netmask", "255.255.255.0"}, {"pptp_server_name", "10.9.0.1"}, {"pptp_server_ip", "10.9.0.1"},
         {"l2tp_server_name", "lns.example"}, {"l2tp_server_ip", "10.9.0.1"}, {"3gcontrol", "/dev/tty"},
         {"3gdata", "/dev/tty"}, {"wan_dial", "1"}});
  }
};

// ---- The files against pppd ------------------------------------------------

TEST_F(Dialled, EveryOptionFileParsesInPppd) {
  // Three switches give 8 combinations, and with five texts each that makes 40 parses. The
  // encryption, synchronous and compression keys borrow the same loop variables, so both of their
  // values are covered without more loops.
  for (const char *demand : {"0", "1"})
    for (const char *ipv6 : {"0", "1"})
      for (const char *mtu : {"0", "1"}) {
        set({{"ppp_demand", demand}, {"ipv6_enable", ipv6}, {"mtu_enable", mtu}, {"wan_mtu", "1400"},
             {"ppp_idletime", "5"}, {"pppoe_service", "isp svc"}, {"pppoe_host_uniq", "ab'cd"},
             {"pppoe_ppp_mtu", "1480"}, {"ppp_mlppp", "1"}, {"ppp_debug", "1"}, {"ppp_mppe", ""},
             {"pptp_encrypt", demand}, {"l2tp_encrypt", ipv6}, {"pptp_synchronous", mtu},
             {"pptp_reorder", "0"}, {"ppp_compression", ipv6}});
        const std::string what = std::string("demand ") + demand + " ipv6 " + ipv6 + " mtu " + mtu;
        expect_parses(pppoe_options(pppoe_kind::single, "eth1"), "pppoe " + what);
        expect_parses(pppoe_options(pppoe_kind::dual, "eth1"), "pppoe_dual " + what);
        expect_parses(pptp_options("10.9.0.1"), "pptp " + what);
        expect_parses(l2tp_options(), "l2tp " + what);
        expect_parses(modem_options(modem_dial_string(1), mtu[0] == '1'), "3g " + what);
      }
  // The demand numbers: minutes become seconds, the echo interval twice that.
  set({{"ppp_demand", "1"}, {"ppp_idletime", "5"}});
  const std::string o = pppoe_options(pppoe_kind::single, "eth1");
  EXPECT_TRUE(has(o, "idle 300\n") && has(o, "lcp-echo-interval 600\n")) << o;
}

// Puts the same awkward value in the user and the password and runs it through each generator. If
// the quoting let the value end early, zzinjected would stand as an option of its own, which pppd
// rejects as unrecognized, and expect_parses would fail.
TEST_F(Dialled, UserAndPasswordStayOneWordEach) {
  struct payload {
    const char *name, *value;
  };
  // Each would add the option "zzinjected" if it escaped its word.
  const payload payloads[] = {{"quote", "a' zzinjected '"},
                              {"double quote", "a\" zzinjected \""},
                              {"backslash", "a\\' zzinjected \\"},
                              {"blank", "a zzinjected"},
                              {"trailing backslash", "pass\\"}};
  for (const payload &p : payloads) {
    set({{"ppp_username", p.value}, {"ppp_passwd", p.value}, {"ppp_demand", "0"}});
    for (const std::string &text : {pppoe_options(pppoe_kind::single, "eth1"), pptp_options("10.9.0.1"),
                                    l2tp_options(), modem_options("ATD*99#", true)})
      expect_parses(text, p.name);
    std::optional<std::string> secrets = ppp_secrets();
    ASSERT_TRUE(secrets) << p.name;
    // One account is one line, so exactly one newline shows that the value did not break the entry
    // in two.
    EXPECT_EQ(std::count(secrets->begin(), secrets->end(), '\n'), 1) << *secrets;
  }
  // A newline cannot be written as a pppd word at all: the line is left out
  // and the key named.
  check_log log;
  set({{"ppp_username", "bob"}, {"ppp_passwd", "x\nplugin /tmp/evil.so"}});
  const std::string o = pppoe_options(pppoe_kind::single, "eth1");
  EXPECT_FALSE(has(o, "password")) << o;
  EXPECT_FALSE(has(o, "evil")) << o;
  EXPECT_TRUE(has(o, "user 'bob'\n")) << o;
  EXPECT_FALSE(log.about("ppp_passwd").empty());
  // User and password share one line in the secrets, so an unwritable password leaves no entry at
  // all, whereas the options file loses just its password line and keeps the user.
  EXPECT_FALSE(ppp_secrets());
}

// ---- The handlers, with every program recorded ---------------------------

TEST_F(Dialled, HandlersWriteRootOnlyFilesAndNoSettingReachesAShell) {
  // pppd_file is the options file the handler must pass to pppd. It is null for l2tp, where the
  // handler is not expected to run pppd itself; 3g shares the file name of PPPoE.
  struct proto_case {
    const char *proto, *pppd_file;
  };
  const proto_case cases[] = {{"pppoe", "/tmp/ppp/options.pppoe"},
                              {"pppoe_dual", "/tmp/ppp/options.pppoe"},
                              {"pptp", "/tmp/ppp/options.pptp"},
                              {"l2tp", nullptr},
                              {"3g", "/tmp/ppp/options.pppoe"}};
  // A marker in every value a shell could see.
  set({{"ppp_username", "MARK;u"}, {"ppp_passwd", "MARK$(p)"}, {"pppoe_service", "MARK s"},
       {"wan_apn", "MARK`apn`"}, {"wan_pin", "1234"}, {"3gnmvariant", "2"}, {"wan_conmode", "5"},
       {"pptp_use_dhcp", "0"}, {"l2tp_use_dhcp", "0"}, {"wan_ipaddr_static", "10.9.0.2"},
       {"wan_netmask_static", "255.255.255.0"}, {"ppp_demand", "0"}, {"usb_enable", "1"}});
  mkdir("/tmp/ppp", 0777);
  // mkdir's mode is reduced by the umask and mkdir changes nothing on an existing directory, so
  // chmod is what really opens it to 0777. Each handler must bring it back to 0700.
  chmod("/tmp/ppp", 0777);  // what an older firmware left
  // Static because the hook below captures nothing and could not reach an ordinary local. It is
  // cleared before each protocol, so a command is counted for the right one.
  static std::vector<argv_t> ran;
  // Records the command and reports success without starting anything. The caller may pass no
  // place for the pid; if it does, it gets 0, as no process exists.
  platform_hooks().run = [](const argv_t &argv, const char *, int, pid_t *ppid) {
    ran.push_back(argv);
    if (ppid) *ppid = 0;
    return 0;
  };
  for (const proto_case &c : cases) {
    ran.clear();
    nvram_set("wan_proto", c.proto);
    start_wan_dialled(c.proto, 0);
    bool pppd = false;
    for (const argv_t &argv : ran) {
      for (const std::string &word : argv)
        if (argv[0] == "/bin/sh" || argv[0] == "sh") {
          EXPECT_FALSE(has(word, "MARK")) << c.proto << ": " << word;
        }
      // The comparison is exact, so pppd gets nothing but its file; an account on the command line
      // would make this fail.
      if (c.pppd_file && argv == argv_t{"pppd", "file", c.pppd_file}) pppd = true;
    }
    if (c.pppd_file) {
      EXPECT_TRUE(pppd) << c.proto;
      EXPECT_EQ(mode_of(c.pppd_file), 0600u) << c.proto;
    }
    EXPECT_EQ(mode_of("/tmp/ppp"), 0700u) << c.proto;
  }
  // The hook is global and would go on swallowing commands after this test if it stayed set.
  platform_hooks().run = nullptr;
  // The L2TP files and the secrets are in no row of the table above, so their modes are checked
  // here, after all the handlers have run.
  for (const char *f : {"/tmp/ppp/options.l2tp", "/tmp/xl2tpd/xl2tpd.conf", "/tmp/ppp/pap-secrets",
                        "/tmp/ppp/chap-secrets"})
    EXPECT_EQ(mode_of(f), 0600u) << f;
  for (const char *d : {"/var/run/xl2tpd", "/tmp/xl2tpd"}) EXPECT_EQ(mode_of(d), 0700u) << d;
}
TEST_F(Dialled, ComgtTakesItsValuesFromTheEnvironment) {
  sandbox::configure_standin("comgt", {.env = {"COMGTAPN", "COMGTPIN", "COMGTNM"}});
  set({{"wan_proto", "3g"}, {"usb_enable", "1"}, {"wan_select", "2"}, {"wan_apn_2", "inter net\"x"},
       {"wan_pin_2", "12a4"}, {"wan_dial_2", "7"}, {"3gnmvariant", "3"}, {"wan_conmode_2", "5"}});
  check_log log;
  start_wan_dialled("3g", 0);
  // The second start is needed to see the alternating mode. Both read the keys ending in _2,
  // because wan_select is 2.
  start_wan_dialled("3g", 0);
  std::vector<std::string> apns, modes;
  for (const sandbox::standin_record &r : sandbox::standin_calls("comgt")) {
    if (r.args().ends_with(" APN")) apns.push_back(r.getenv("COMGTAPN").value_or(""));
    if (r.args().ends_with("netmode.comgt")) modes.push_back(r.getenv("COMGTNM").value_or(""));
    EXPECT_FALSE(r.args().ends_with(" PIN")) << "a PIN with a letter is refused";
  }
  // One APN for each start, with its blank and double quote unchanged, which shows that the value
  // was not split or unquoted on the way.
  EXPECT_EQ(apns, (std::vector<std::string>{"inter net\"x", "inter net\"x"}));
  // Mode 5 alternates: 0 (after the attach mode 4), then 2.
  EXPECT_EQ(modes, (std::vector<std::string>{"4", "0", "2"}));
  EXPECT_FALSE(log.about("wan_pin_2").empty());
  EXPECT_TRUE(has(wantest::WanSandbox::file("/tmp/ppp/options.pppoe"), "COMGTDIAL='*99***1#'"));
}

TEST_F(Dialled, RedialFlagKeepsTheTunnelFiles) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/xl2tpd"));
  set({{"pptp_use_dhcp", "0"}, {"l2tp_use_dhcp", "0"}, {"ppp_demand", "0"}});
  for (const char *proto : {"pptp", "l2tp"}) {
    nvram_set("wan_proto", proto);
    // The first runs, with the redial flag at 0, write the files whose times are compared below;
    // the flag is 1 in the later pptp run.
    start_wan_dialled(proto, 0);
    if (std::string(proto) == "l2tp") start_l2tp_boot();
  }
  const std::vector<std::string> files = {"/tmp/ppp/options.pptp", "/tmp/ppp/options.l2tp",
                                          "/tmp/xl2tpd/xl2tpd.conf", "/tmp/ppp/chap-secrets"};
  std::vector<timespec> before;
  for (const std::string &f : files) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    before.push_back(st.st_mtim);
  }
  // Puts the redial at least a second after the first writes, so that a rewritten file gets a
  // different time even where file times are coarse.
  sleep(1);
  // Drops the calls of the first starts, so the checks at the end see just what the redial runs
  // started.
  sandbox::clear_standin_log();
  set({{"ppp_username", "changed"}});
  nvram_set("wan_proto", "pptp");
  start_wan_dialled("pptp", 1);
  nvram_set("wan_proto", "l2tp");
  start_l2tp_redial();
  for (size_t i = 0; i < files.size(); i++) {
    struct stat st {};
    stat(files[i].c_str(), &st);
    // The modification time is compared, not the content, so even a rewrite with identical text
    // would be noticed.
    EXPECT_EQ(st.st_mtim.tv_sec, before[i].tv_sec) << files[i];
    EXPECT_EQ(st.st_mtim.tv_nsec, before[i].tv_nsec) << files[i];
  }
  // The daemons restart, the redial daemon is left as it is.
  EXPECT_FALSE(sandbox::standin_calls("pppd").empty());
  EXPECT_FALSE(sandbox::standin_calls("xl2tpd").empty());
  EXPECT_TRUE(sandbox::standin_calls("redial").empty());
}

// ---- Redial ---------------------------------------------------------------

TEST_F(Dialled, OneRedialDaemonHoweverManyStarts) {
  struct kind {
    const char *name;
    sandbox::standin_config config;
  };
  // A daemon that forks and one that never returns need different handling by the starter, so both
  // kinds go through the same four starts.
  const kind kinds[] = {{"goes to the background", {.daemon = true}}, {"stays in front", {.stay = true}}};
  for (const kind &k : kinds) {
    sandbox::configure_standin("redial", k.config);
    for (int i = 0; i < 4; i++) {
      long long t0 = now_ms();
      sandbox::run_result r = sandbox::run({sandbox::service_bin(), "redial", "start"}, {}, {}, 20000);
      EXPECT_EQ(r.status, 0) << k.name;
      // The kind that stays in front does not exit by itself; a start that waited for its end
      // would run past this bound.
      EXPECT_LT(now_ms() - t0, 15000) << k.name << ": the start must not hold its caller";
    }
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("redial").size() == 1; }, 5000))
        << k.name << ": " << sandbox::pids_named("redial").size();
    sandbox::run_service({"redial", "stop"});
    // All must be gone before the next kind is tried, or a leftover process would be counted with
    // it.
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("redial").empty(); }, 5000)) << k.name;
  }
  // The daemon runs from a copy under /tmp/ppp, which must equal the installed program byte for
  // byte.
  EXPECT_EQ(wantest::WanSandbox::file("/tmp/ppp/redial"), wantest::WanSandbox::file("/sbin/redial"));
}

// ---- xl2tpd ---------------------------------------------------------------

TEST_F(Dialled, Xl2tpdLoadsTheFileAndTakesTheConnect) {
  if (access("/usr/sbin/xl2tpd", X_OK) != 0) GTEST_SKIP() << "xl2tpd is not installed";
  set({{"l2tp_server_name", "127.0.0.1"}, {"l2tp_server_ip", "127.0.0.1"}, {"wan_proto", "l2tp"},
       {"l2tp_req_chap", "0"}});
  // The test writes the configuration itself without going through the handler, so it also has to
  // create the directories.
  for (const char *d : {"/var/run/xl2tpd", "/tmp/xl2tpd"}) mkdir(d, 0700);
  ASSERT_TRUE(sandbox::write_file("/tmp/xl2tpd/xl2tpd.conf", xl2tpd_conf()));
  EXPECT_TRUE(has(xl2tpd_conf(), "require chap = no\nrefuse pap = yes\n"));
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/tmp/xl2tpd.out", "w", stderr);
    freopen("/tmp/xl2tpd.out", "a", stdout);
    // With -D the daemon stays in the foreground, so the pid from fork is its own and the kill at
    // the end reaches it.
    execlp("xl2tpd", "xl2tpd", "-D", "-c", "/tmp/xl2tpd/xl2tpd.conf", "-p", "/var/run/xl2tpd.pid", nullptr);
    // If exec fails the child must leave at once, or it would carry on as a second copy of the
    // test program.
    _exit(127);
  }
  // The connect is sent only after the daemon reports that it is listening; sent earlier, it could
  // find nobody to take it.
  EXPECT_TRUE(sandbox::wait_until([] { return has(wantest::WanSandbox::file("/tmp/xl2tpd.out"), "Listening on"); },
                                  5000))
      << wantest::WanSandbox::file("/tmp/xl2tpd.out");
  sandbox::run_service({"force_to_dial", "start"});
  EXPECT_TRUE(sandbox::wait_until(
      [] { return has(wantest::WanSandbox::file("/tmp/xl2tpd.out"), "Connecting to host 127.0.0.1"); }, 5000))
      << wantest::WanSandbox::file("/tmp/xl2tpd.out");
  kill(pid, SIGKILL);
  // Reaps the killed child so that no zombie is left to the following tests.
  waitpid(pid, nullptr, 0);
}

// ---- Heartbeat --------------------------------------------------------------

TEST_F(Dialled, HeartbeatChoosesItsServer) {
  struct hb_case {
    const char *server_ip, *domain, *name, *authdomain;
  };
  const hb_case cases[] = {
      {"10.9.0.7", "vic.bigpond.net.au", "10.9.0.7", nullptr},
      {"0.0.0.0", "vic.bigpond.net.au", "sm-server.vic.bigpond.net.au", "vic.bigpond.net.au"},
      {"", "qld.bigpond.net.au", "sm-server.qld.bigpond.net.au", "qld.bigpond.net.au"},
      {"0.0.0.0", "example.net", "10.9.0.1", nullptr},
      {"", "", "10.9.0.1", nullptr},
  };
  set({{"wan_proto", "heartbeat"}, {"wan_gateway", "10.9.0.1"}, {"ppp_demand", "1"}});
  for (const hb_case &c : cases) {
    set({{"hb_server_ip", c.server_ip}, {"wan_get_domain", c.domain}});
    start_heartbeat_boot();
    EXPECT_EQ(nvram_safe_get("hb_server_name"), c.name) << c.server_ip << " " << c.domain;
    const std::string conf = wantest::WanSandbox::file("/tmp/bpalogin.conf");
    // nvram holds the full server name, but the file splits it: authserver gets sm-server alone
    // and authdomain the rest. Without a domain the name stands whole and no authdomain line is
    // written.
    EXPECT_TRUE(has(conf, std::string("authserver ") + (c.authdomain ? "sm-server" : c.name) + "\n")) << conf;
    EXPECT_EQ(has(conf, "authdomain"), c.authdomain != nullptr) << conf;
    EXPECT_EQ(mode_of("/tmp/bpalogin.conf"), 0600u);
  }
  EXPECT_EQ(sandbox::standin_calls("bpalogin").back().args(), "-c /tmp/bpalogin.conf");
  // A newline would add a directive the client runs: the line is left out.
  check_log log;
  set({{"ppp_passwd", "pw\nconnectedprog /tmp/evil"}});
  start_heartbeat_redial();
  const std::string conf = wantest::WanSandbox::file("/tmp/bpalogin.conf");
  EXPECT_FALSE(has(conf, "evil")) << conf;
  EXPECT_FALSE(has(conf, "password")) << conf;
  EXPECT_FALSE(log.about("ppp_passwd").empty());
  EXPECT_TRUE(sandbox::standin_calls("redial").empty()) << "demand and redial runs start no redial daemon";
}

// ---- checkwanip -------------------------------------------------------------

const char *fake_env_v6(const char *name) { return std::string_view(name) == "INADYN_PROVIDER" ? "ipv6@he.net" : nullptr; }
// Plays an environment in which no variable is set, which selects the IPv4 address; the function
// above names an ipv6@ provider instead.
const char *fake_env_v4(const char *) { return nullptr; }

TEST_F(Dialled, CheckwanipReportsTheAddressOfTheType) {
  wantest::cmd({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "u0"});
  wantest::cmd({"ip", "link", "set", "eth1", "up"});
  // nodad skips duplicate address detection, so the address is usable at once instead of staying
  // tentative for a while.
  wantest::cmd({"ip", "-6", "addr", "add", "2001:db8::5/64", "dev", "eth1", "nodad"});
  struct ip_case {
    const char *proto;
    bool link_up, v6;
    const char *typ;
    std::optional<std::string> expected;
  };
  // Each key holds a different address, so the result tells which one was read: wan_ipaddr for
  // pppoe and static, and pptp_get_ip or l2tp_get_ip for the tunnels. With ipv6to4 the IPv4
  // address is expected even though an IPv6 provider asks.
  const ip_case cases[] = {
      {"pppoe", true, false, "", "10.9.0.2"},
      {"pppoe", false, false, "", std::nullopt},
      {"pptp", true, false, "", "10.64.0.9"},
      {"l2tp", true, false, "", "10.65.0.9"},
      {"dhcp", true, true, "ipv6native", "2001:db8::5"},
      {"static", true, false, "", "10.9.0.2"},
      {"static", false, false, "", std::nullopt},
      {"dhcp", true, true, "ipv6in4", "2001:db8::5"},  // no ip6tun: the WAN face's
      {"dhcp", true, true, "ipv6to4", "10.9.0.2"},
      {"disabled", true, false, "", std::nullopt},
  };
  set({{"wan_ipaddr", "10.9.0.2"}, {"pptp_get_ip", "10.64.0.9"}, {"l2tp_get_ip", "10.65.0.9"},
       {"wan_ifname", "eth1"}});
  mkdir("/tmp/ppp", 0700);
  for (const ip_case &c : cases) {
    set({{"wan_proto", c.proto}, {"ipv6_typ", c.typ}, {"wanup", c.link_up ? "1" : "0"}});
    // One flag drives both signs of a live link, the wanup key and the link file, so it serves
    // dialled and plain types alike. The file has to be removed when the link is down, or the one
    // from the previous case would remain.
    if (c.link_up)
      sandbox::write_file("/tmp/ppp/link", "ppp0\n");
    else
      unlink("/tmp/ppp/link");
    EXPECT_EQ(checkwanip_address(c.v6 ? fake_env_v6 : fake_env_v4), c.expected) << c.proto << " " << c.typ;
  }
  nvram_set("wan_proto", "static");
  nvram_set("wan_ipaddr", "0.0.0.0");
  nvram_set("wanup", "1");
  sandbox::run_result r = sandbox::run_service({"checkwanip", "main"});
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.status, 0);
}

}  // namespace

namespace {

TEST_F(Dialled, VdslPppoeRunsOnVlan7AndIptvOnVlan8) {
  static std::vector<argv_t> ran;
  platform_hooks().run = [](const argv_t &argv, const char *, int, pid_t *ppid) {
    ran.push_back(argv);
    if (ppid) *ppid = 0;
    return 0;
  };
  // Compares the whole command word for word, so an extra or missing argument counts as not
  // called.
  auto called = [](const argv_t &want) { return std::find(ran.begin(), ran.end(), want) != ran.end(); };
  set({{"wan_proto", "pppoe"}, {"wan_ifname", "vlan2"}, {"wan_vdsl", "1"}, {"dtag_vlan8", "1"},
       {"dtag_bng", "0"}, {"ppp_demand", "0"}});
  start_wan_dialled("pppoe", 1);
  platform_hooks().run = nullptr;
  // The VLAN number is padded to four digits in the interface name, 7 giving eth0.0007, while
  // vconfig gets the plain number. The newlines on both sides make it a whole line of the file.
  EXPECT_TRUE(has(wantest::WanSandbox::file("/tmp/ppp/options.pppoe"), "\nnic-eth0.0007\n"));
  EXPECT_TRUE(called({"vconfig", "add", "eth0", "7"}));
  EXPECT_TRUE(called({"vconfig", "add", "eth0", "8"}));
  EXPECT_EQ(nvram_safe_get("tvnicfrom"), "eth0.0008");
  bool iptv_client = false;
  for (const argv_t &a : ran)
    iptv_client = iptv_client || (a.size() > 4 && a[0] == "udhcpc" && a[2] == "eth0.0008" &&
                                  a[4] == "/var/run/udhcpc_tv.pid");
  EXPECT_TRUE(iptv_client);
  // The redial run starts no second redial daemon.
  EXPECT_FALSE(std::any_of(ran.begin(), ran.end(), [](const argv_t &a) { return a[0] == "/tmp/ppp/redial"; }));
}

}  // namespace
