// SNMP with the real agent (answers, refusals, reload without restart),
// the VNC repeater's rules with the real iptables, and the small daemons'
// enable keys and double starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "services/misc/misc.h"
#include "support/check_log.h"
#include "support/sandbox.h"

namespace {

// A fatal failure in SetUp makes gtest skip the test body, so outside the sandbox no test gets as
// far as touching nvram, the firewall or the daemons.
class SmallServices : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

// sysLocation.0, as the agent answers it to that community; nullopt when
// it does not answer.
std::optional<std::string> snmp_location(const std::string &community) {
  // One request with a one-second wait and no retry keeps a refused community cheap, since the
  // agent's refusal shows up as a timeout. With no MIBs loaded the OID has to be numeric, and -Oqv
  // prints the value alone, quotes and line end included.
  auto r = sandbox::run({"snmpget", "-m", "", "-v2c", "-c", community, "-t", "1", "-r", "0", "-Oqv", "127.0.0.1",
                         ".1.3.6.1.2.1.1.6.0"});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// Counts occurrences, not whole lines: two matches on one line count twice. The search resumes one
// byte after each hit, so overlapping matches count too.
size_t count_lines(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(SmallServices, SnmpAnswersWithItsCommunityAndReloads) {
  ASSERT_EQ(access("/usr/sbin/snmpd", X_OK), 0) << "snmpd is not installed";
  // The expected configuration names this script in its pass_persist line, so the real agent needs
  // something there that it can run.
  ASSERT_TRUE(sandbox::write_file("/etc/wl_snmpd.sh", "#!/bin/sh\nexit 0\n"));
  nvram_set("snmpd_enable", "1");
  nvram_set("snmpd_syslocation", "Attic");
  nvram_set("snmpd_syscontact", "ops@example.org");
  nvram_set("snmpd_rocommunity", "s3cret");
  // An empty community must give no rwcommunity line at all, which the whole-file comparison below
  // proves.
  nvram_set("snmpd_rwcommunity", "");
  // Each would add a line that runs a command or widens access.
  nvram_set("snmpd_sysname", "gw\nextend evil /bin/sh -c id");
  {
    check_log log;
    start_snmp();
    EXPECT_EQ(log.about("snmpd_sysname").size(), 1u);
  }
  std::string conf = sandbox::read_file("/tmp/snmpd.conf").value_or("");
  // The whole file is compared, so a stray line fails as surely as a missing one. The refused
  // sysname leaves no trace, neither its first half "gw" nor the line after it.
  EXPECT_EQ(conf,
            "syslocation Attic\nsyscontact ops@example.org\nrocommunity s3cret\nsysservices 9\n"
            "pass_persist .1.3.6.1.4.1.2021.255 /etc/wl_snmpd.sh\n");
  struct stat st;
  ASSERT_EQ(stat("/tmp/snmpd.conf", &st), 0);
  // The file holds the community in plain text, so its owner alone may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The agent needs a moment after the start before it answers, so the first query is polled. The
  // refusals are asked only once it is known to be up; otherwise silence would prove nothing.
  ASSERT_TRUE(sandbox::wait_until([] { return snmp_location("s3cret").has_value(); }));
  EXPECT_EQ(snmp_location("s3cret").value_or(""), "\"Attic\"\n");
  EXPECT_FALSE(snmp_location("public"));
  // A prefix of the real community must fail like any other wrong one.
  EXPECT_FALSE(snmp_location("s3cre"));
  auto pids = sandbox::pids_named("snmpd");
  ASSERT_EQ(pids.size(), 1u);

  // A second start rereads the file in the same agent.
  nvram_set("snmpd_syslocation", "Cellar");
  // A space would end the community's field in snmpd.conf, so this value is refused with one log
  // line.
  nvram_set("snmpd_rocommunity", "two words");
  {
    check_log log;
    start_snmp();
    EXPECT_EQ(log.about("snmpd_rocommunity").size(), 1u);
  }
  nvram_set("snmpd_rocommunity", "n3w");
  start_snmp();
  // The new community and the new location must arrive together, which shows that the agent has
  // read the latest file. Only then does the refusal of the old community mean anything.
  ASSERT_TRUE(sandbox::wait_until([] { return snmp_location("n3w") == std::optional<std::string>("\"Cellar\"\n"); }));
  // The same process id as before shows a reload; a restart would have changed it.
  EXPECT_EQ(sandbox::pids_named("snmpd"), pids);
  EXPECT_FALSE(snmp_location("s3cret"));
  EXPECT_TRUE(sandbox::wait_for_log("snmpd: config reloaded"));

  nvram_set("snmpd_enable", "0");
  start_snmp();
  EXPECT_TRUE(sandbox::pids_named("snmpd").empty());
}

TEST_F(SmallServices, VncRulesOncePerStartAndRemovedOnTheirWan) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/repeater", {.stay = true}));
  nvram_set("vncr_enable", "1");
  nvram_set("wan_proto", "dhcp");
  nvram_set("wan_ifname", "eth1");
  // iptables -S prints rules in its own normal form, which is why the expected lines spell out "-m
  // tcp".
  auto rules = [] { return sandbox::run({"iptables", "-S", "INPUT"}).out; };
  start_vncrepeater();
  start_vncrepeater();
  std::string r = rules();
  EXPECT_EQ(count_lines(r, "-A INPUT -i eth1 -p tcp -m tcp --dport 5900 -j ACCEPT"), 1u) << r;
  EXPECT_EQ(count_lines(r, "-A INPUT -i eth1 -p tcp -m tcp --dport 5500 -j ACCEPT"), 1u) << r;
  ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("repeater").size() == 1; }));
  EXPECT_TRUE(sandbox::wait_for_log("vncrepeater: daemon successfully started"));
  // The 26 bytes are "[general]" and its line end (10) plus "viewerport=5900" and its line end
  // (16); the rest of the file is left open.
  EXPECT_EQ(sandbox::read_file("/tmp/vncrepeater.ini").value_or("").substr(0, 26), "[general]\nviewerport=5900\n");

  // The WAN moved before the stop: the rules still go.
  nvram_set("wan_ifname", "eth2");
  stop_vncrepeater();
  r = rules();
  // "--dport 5" is a prefix of both 5900 and 5500, so one search covers both rules on whatever
  // interface they name.
  EXPECT_EQ(r.find("--dport 5"), std::string::npos) << r;
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("repeater").empty(); }));

  // No WAN interface: no rule with an empty name, the repeater still runs.
  nvram_set("wan_ifname", "");
  start_vncrepeater();
  EXPECT_EQ(rules().find("--dport 5"), std::string::npos);
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("repeater").size() == 1; }));
}

TEST_F(SmallServices, EnableKeysAndDoubleStarts) {
  struct row {
    const char *daemon, *key;
    int (*start)();
    bool forks;  // daemonises, as wol and nstxd do; the repeater stays in front
  };
  const row rows[] = {
      {"wol", "wol_enable", start_wol, true},
      {"nstxd", "nstxd_enable", start_nstxd, true},
      {"repeater", "vncr_enable", start_vncrepeater, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.daemon);
    sandbox::standin_config c;
    c.stay = !r.forks;
    c.daemon = r.forks;
    ASSERT_TRUE(sandbox::install_standin(std::string("/usr/sbin/") + r.daemon, c));
    // The empty string stands for an unset key, so a missing key and "0" must both count as off.
    for (const char *off : {"", "0"}) {
      if (*off)
        nvram_set(r.key, off);
      else
        nvram_unset(r.key);
      r.start();
      EXPECT_TRUE(sandbox::pids_named(r.daemon).empty()) << "off: '" << off << "'";
    }
    nvram_set(r.key, "1");
    r.start();
    // The second start must not leave a second process, hence the exact count of one below.
    r.start();
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::pids_named(r.daemon).size() == 1; }));
    // Switched off, a start takes the running daemon down.
    nvram_set(r.key, "0");
    r.start();
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::pids_named(r.daemon).empty(); }));
  }
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/ntpclient", {.stay = true}));
  // The test launches this process itself, so stop_ntpc has to stop a client that no start
  // function has launched. The ampersand lets the shell return while the client runs on.
  sandbox::run({"sh", "-c", "ntpclient &"});
  ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("ntpclient").size() == 1; }));
  stop_ntpc();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("ntpclient").empty(); }));
}

}  // namespace
