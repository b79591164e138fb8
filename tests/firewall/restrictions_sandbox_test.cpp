// Access restrictions on a loaded ruleset: filter add|del and filtersync
// against the live lan2wan chain and /tmp/.rule, and real traffic from LAN
// client namespaces to a web server on the provider's side, blocked only
// for the group's clients and only while their window is open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/fw_fixture.h"
#include "platform/nvram.h"
#include "support/check_log.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

using namespace fwtest;

// Wednesday 2026-01-07, UTC.
constexpr long long kWed1200 = 1767787200, kWed1400 = kWed1200 + 2LL * 3600;
long long clock_now = kWed1200;

void must(const std::vector<std::string> &argv) {
  sandbox::run_result r = sandbox::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 2 ? argv[2] : "") << ": " << r.err;
}

// The jumps of lan2wan, in order.
std::vector<std::string> linked() {
  std::vector<std::string> out;
  std::istringstream in(sandbox::run({"iptables", "-S", "lan2wan"}).out);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with("-A lan2wan -j ")) out.push_back(l.substr(14));
  return out;
}

std::string rule_state() { return sandbox::read_file(RULE_STATE_FILE).value_or("<missing>"); }

int filter(std::vector<std::string> args) {
  args.insert(args.begin(), "filter");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return filter_main(static_cast<int>(args.size()), argv.data());
}

class Restrictions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    clock_now = kWed1200;
    platform_hooks().wall_time = [] { return clock_now; };
    set_all(base);
    set_all({{"wan_ipaddr", "10.9.0.2"}});
  }
  void TearDown() override { platform_hooks().wall_time = nullptr; }

  // br0 with the LAN address, the uplink eth1 to the namespace "up".
  static void make_links() {
    must({"ip", "link", "add", "br0", "type", "bridge"});
    must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    must({"ip", "link", "set", "br0", "up"});
    must({"ip", "netns", "add", "up"});
    must({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "u0", "netns", "up"});
    must({"ip", "addr", "add", "10.9.0.2/24", "dev", "eth1"});
    must({"ip", "link", "set", "eth1", "up"});
    must({"ip", "netns", "exec", "up", "ip", "addr", "add", "10.9.0.1/24", "dev", "u0"});
    must({"ip", "netns", "exec", "up", "ip", "link", "set", "u0", "up"});
    must({"ip", "netns", "exec", "up", "ip", "link", "set", "lo", "up"});
  }
};

TEST_F(Restrictions, SwitchesKeepTheChainAndTheStateInStep) {
  make_links();
  set_all({{"filter_rule1", "$STAT:1$"}, {"filter_tod1", "11:00 13:00 3"}, {"filter_ip_grp1", "11"},
           {"filter_rule3", "$STAT:1$"}, {"filter_tod3", "13:30 15:00 1-5"}, {"filter_ip_grp3", "13"},
           {"filter_rule5", "$STAT:1$"}, {"filter_tod5", "22:00 12:30 2"}, {"filter_ip_grp5", "15"}});
  start_firewall();
  ASSERT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos) << sandbox::syslog_text();
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_1", "grp_5"}));
  EXPECT_EQ(rule_state(), "1,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");

  // Debian's crontab reads the lines (the user field as the command's start).
  std::string cron = sandbox::read_file(FILTER_CRONTAB).value_or("");
  EXPECT_NE(cron.find("30 12 * * 3 root /sbin/filter del 5\n"), std::string::npos) << cron;
  ASSERT_TRUE(sandbox::write_file("/tmp/crontab-check", cron));
  sandbox::run_result r = sandbox::run({"crontab", "-n", "/tmp/crontab-check"});
  EXPECT_EQ(r.status, 0) << cron << r.err;

  EXPECT_EQ(filter({"add", "3"}), 0);
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_1", "grp_3", "grp_5"}));
  EXPECT_EQ(rule_state(), "1,0,1,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  EXPECT_EQ(filter({"add", "3"}), 0);  // twice: still one jump
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_1", "grp_3", "grp_5"}));
  EXPECT_EQ(filter({"del", "3"}), 0);
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_1", "grp_5"}));
  EXPECT_EQ(rule_state(), "1,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");

  // Out of range, not a number, an unknown word, too few arguments.
  {
    check_log log;
    for (const char *n : {"0", "21", "25", "-1", "3x", "3\n"}) EXPECT_EQ(filter({"add", n}), 0) << n;
    EXPECT_FALSE(check_log::about("filter").empty());
  }
  EXPECT_EQ(filter({"toggle", "3"}), 0);
  EXPECT_EQ(filter({"add"}), -1);
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_1", "grp_5"}));
  EXPECT_EQ(rule_state(), "1,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");

  // Two hours later: 1 and 5 have closed, 3 is open.
  clock_now = kWed1400;
  EXPECT_EQ(filtersync_main(1, nullptr), 0);
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_3"}));
  EXPECT_EQ(rule_state(), "0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  EXPECT_EQ(nvram_safe_get("tod3_enabled"), "1");
  EXPECT_FALSE(nvram_get("tod1_enabled"));
  // Back again.
  clock_now = kWed1200;
  EXPECT_EQ(filtersync_main(1, nullptr), 0);
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_1", "grp_5"}));

  // Without a ruleset in place the switches change nothing.
  stop_firewall();
  EXPECT_EQ(rule_state(), "<missing>");
  EXPECT_EQ(filter({"add", "3"}), 0);
  EXPECT_EQ(filtersync_main(1, nullptr), 0);
  EXPECT_EQ(rule_state(), "<missing>");
}

TEST_F(Restrictions, GroupsStayWhenTheStateFilesCannotBeWritten) {
  make_links();
  set_all({{"filter_rule2", "$STAT:1$"}, {"filter_ip_grp2", "12"}});
  // A folder in the way of each file.
  ASSERT_EQ(mkdir(RULE_STATE_FILE, 0755), 0);
  ASSERT_EQ(mkdir(FILTER_CRONTAB, 0755), 0);
  start_firewall();
  std::string log = sandbox::syslog_text();
  EXPECT_EQ(log.find("did not load"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot write /tmp/crontab"), std::string::npos) << log;
  EXPECT_EQ(linked(), (std::vector<std::string>{"grp_2"}));
  EXPECT_NE(sandbox::run({"iptables", "-S", "grp_2"}).out.find("-A grp_2 -s 192.168.1.12/32 -j DROP"),
            std::string::npos);
}

// ---- real traffic --------------------------------------------------------------

// Accepts and closes connections on the ports given.
constexpr const char *LISTENER =
    "import socket, sys, threading\n"
    "def serve(port):\n"
    "    s = socket.socket()\n"
    "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "    s.bind(('0.0.0.0', port))\n"
    "    s.listen(16)\n"
    "    while True:\n"
    "        c, _ = s.accept()\n"
    "        c.close()\n"
    "for p in sys.argv[1:]:\n"
    "    threading.Thread(target=serve, args=(int(p),)).start()\n";

// A TCP connect from a namespace within one second.
bool reaches(const std::string &ns, const std::string &port) {
  sandbox::run_result r = sandbox::run(
      {"ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
       "import socket, sys\nsocket.create_connection(('10.9.0.1', int(sys.argv[1])), timeout=1).close()\n", port},
      {}, {}, 5000);
  return r.status == 0;
}

class Clients : public Restrictions {
 protected:
  // A LAN client namespace on its own port of br0.
  static void client(const std::string &ns, const std::string &ip, const std::string &mac) {
    std::string port = "v" + ns;
    must({"ip", "netns", "add", ns});
    must({"ip", "link", "add", port, "type", "veth", "peer", "name", "c0", "netns", ns});
    must({"ip", "link", "set", port, "master", "br0"});
    must({"ip", "link", "set", port, "up"});
    must({"ip", "netns", "exec", ns, "ip", "link", "set", "c0", "address", mac});
    must({"ip", "netns", "exec", ns, "ip", "addr", "add", ip + "/24", "dev", "c0"});
    must({"ip", "netns", "exec", ns, "ip", "link", "set", "c0", "up"});
    must({"ip", "netns", "exec", ns, "ip", "route", "add", "default", "via", "192.168.1.1"});
  }
  void SetUp() override {
    Restrictions::SetUp();
    make_links();
    client("ca", "192.168.1.10", "02:00:00:00:00:0a");
    client("cb", "192.168.1.11", "02:00:00:00:00:0b");
    client("cc", "192.168.1.12", "02:00:00:00:00:0c");
    ASSERT_TRUE(sandbox::write_file("/var/fwtest/listener.py", LISTENER));
    if (fork() == 0) {
      execlp("ip", "ip", "netns", "exec", "up", "/usr/bin/python3", "/var/fwtest/listener.py", "80",
            "8080", static_cast<char *>(nullptr));
      _exit(127);
    }
    std::optional<std::string> list = sandbox::read_file(sandbox::source_dir() + "/data/filter/services.list");
    ASSERT_TRUE(list);
    ASSERT_TRUE(sandbox::write_file("/usr/share/service/filter/services.list", *list));
  }
};

TEST_F(Clients, AGroupBlocksItsClientsOnlyInsideItsWindow) {
  // ca by address, in a window open at 12:00 and closed at 14:00; cb by
  // MAC address with its web port blocked always and 8080 left open; cc in
  // no group.
  set_all({{"filter_rule1", "$STAT:1$NAME:a$IF:Any$"}, {"filter_tod1", "11:00 13:00 3"},
           {"filter_ip_grp1", "10"},
           {"filter_rule2", "$STAT:2$NAME:b$IF:br0$"}, {"filter_mac_grp2", "02:00:00:00:00:0b"},
           {"filter_port_grp2", "http"}});
  start_firewall();
  ASSERT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos) << sandbox::syslog_text();
  ASSERT_TRUE(sandbox::wait_until([] { return reaches("cc", "80"); }, 5000)) << "no web server upstream";
  struct {
    const char *ns, *port;
    bool open_at_12, open_at_14;
  } table[] = {
      {"ca", "80", false, true}, {"ca", "8080", false, true}, {"cb", "80", false, false},
      {"cb", "8080", true, true}, {"cc", "80", true, true},   {"cc", "8080", true, true},
  };
  for (const auto &t : table) EXPECT_EQ(reaches(t.ns, t.port), t.open_at_12) << t.ns << ":" << t.port << " at 12:00";
  clock_now = kWed1400;
  filtersync_main(1, nullptr);
  for (const auto &t : table) EXPECT_EQ(reaches(t.ns, t.port), t.open_at_14) << t.ns << ":" << t.port << " at 14:00";
  // And the window opens again by the switch that cron runs.
  filter({"add", "1"});
  EXPECT_FALSE(reaches("ca", "80"));
  EXPECT_TRUE(reaches("cc", "80"));
}

}  // namespace

#ifndef SANDBOX_RC_BIN
#define SANDBOX_RC_BIN "rc"
#endif

namespace {

// Debian's cron with /etc/cron.d pointing at the router's folder, where
// /tmp/crontab is linked in: a window that opens at the next minute links
// its group through /sbin/filter, the project's rc.
TEST_F(Restrictions, TheRealCronSwitchesAWindow) {
  platform_hooks().wall_time = nullptr;
  for (const auto &[link, target] : std::vector<std::pair<std::string, std::string>>{
           {"/sbin/service", sandbox::service_bin()}, {"/sbin/filter", SANDBOX_RC_BIN}}) {
    unlink(link.c_str());
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  }
  ASSERT_EQ(sandbox::run({"rm", "-rf", "/etc/cron.d"}).status, 0);
  ASSERT_EQ(symlink("/tmp/cron.d", "/etc/cron.d"), 0);
  make_links();
  nvram_set("cron_enable", "1");
  start_cron();
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("cron").empty(); }));

  time_t t = time(nullptr);
  tm now{};
  localtime_r(&t, &now);
  // Far enough from the minute's edge that the build sees it closed.
  int ahead = now.tm_sec > 50 ? 2 : 1;
  int start = (now.tm_hour * 60 + now.tm_min + ahead) % 1440, end = (start + 30) % 1440;
  set_all({{"filter_rule4", "$STAT:1$"}, {"filter_ip_grp4", "44"},
           {"filter_tod4", strprintf("%d:%d %d:%d %d", start / 60, start % 60, end / 60, end % 60,
                                     start < now.tm_hour * 60 + now.tm_min ? (now.tm_wday + 1) % 7 : now.tm_wday)}});
  start_firewall();
  ASSERT_TRUE(linked().empty()) << sandbox::read_file(FILTER_CRONTAB).value_or("");
  EXPECT_TRUE(sandbox::wait_until([] { return linked() == std::vector<std::string>{"grp_4"}; }, 150000))
      << sandbox::read_file(FILTER_CRONTAB).value_or("") << sandbox::syslog_text();
  EXPECT_EQ(rule_state(), "0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n");
  stop_cron();
}

}  // namespace
