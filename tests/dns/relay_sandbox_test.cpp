// The relay, UPnP, IGMP proxy and IPTV address handlers, with stand-ins for
// the firmware's daemons, and Debian's igmpproxy parsing our file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dns/relay_igmp_cases.h"
#include "network/dns/dns.h"
#include "platform/nvram.h"
#include "support/sandbox.h"

namespace {

using sandbox::run;

// Stores an empty value as it is, where dnscases::apply would unset the key. Keys not named keep
// their earlier value, so a test stores the common settings first and its own after them.
void set_all(const dnscases::kv &s) {
  for (const auto &[k, v] : s) nvram_set(k, v);
}

class Sandboxed : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise start
    // daemons and write to system paths outside the sandbox.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

// A stand-in that detaches and keeps running, as the daemons do.
sandbox::standin_config daemon_config() {
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  return cfg;
}

// Returns the permission bits without the file type, so a directory with st_mode 040700 gives
// 0700. A path that stat cannot read gives 0, which makes a missing directory fail the comparison
// with 0700.
mode_t mode_of(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// ---- igmpproxy.conf through Debian's igmpproxy ----------------------------

class IgmpproxyParses : public testing::TestWithParam<dnscases::igmp_case> {
 protected:
  // Repeats the steps of Sandboxed, because this fixture derives from TestWithParam instead.
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

TEST_P(IgmpproxyParses, TheGeneratedFile) {
  const dnscases::igmp_case &c = GetParam();
  // The same three keys that the IgmpConf tests store before a row: both suites share the table,
  // and its expected text depends on them.
  set_all({{"lan_ifname", "br0"}, {"block_multicast", "0"}, {"wan_proto", "dhcp"}});
  set_all(c.set);
  igmp_conf conf = make_igmpproxy_conf(c.facts);
  // Fatal, so that igmpproxy is run only on the text the table expects and a parse error below
  // speaks about that text.
  ASSERT_EQ(conf.text, c.expected);
  ASSERT_TRUE(sandbox::write_file("/tmp/check.conf", conf.text));
  // It parses the whole file first; this kernel then lacks multicast
  // routing, which it reports as MRT_INIT failing.
  sandbox::run_result r = run({"igmpproxy", "-n", "-d", "/tmp/check.conf"}, {}, {}, 10000);
  EXPECT_EQ(r.err.find("Unknown token"), std::string::npos) << r.err << conf.text;
  EXPECT_EQ(r.err.find("Unable to load config"), std::string::npos) << r.err << conf.text;
  // The two checks above would also pass if igmpproxy had printed nothing at all. Reaching
  // MRT_INIT shows that it ran and accepted the file.
  EXPECT_NE(r.err.find("MRT_INIT"), std::string::npos) << "did not get past the parse: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, IgmpproxyParses, testing::ValuesIn(dnscases::igmp_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The counterpart of the table test: the misspelt "upstrem" has to produce the message whose
// absence is checked there, or that check would prove nothing.
TEST(IgmpproxyRefuses, ABadLine) {
  ASSERT_TRUE(sandbox::in_sandbox());
  ASSERT_TRUE(sandbox::write_file("/tmp/bad.conf", "quickleave\nphyint eth1 upstrem\n"));
  sandbox::run_result r = run({"igmpproxy", "-n", "-d", "/tmp/bad.conf"}, {}, {}, 10000);
  EXPECT_NE(r.err.find("Unable to load config"), std::string::npos) << r.err;
}

// ---- start_igmprt ------------------------------------------------------------

class Igmprt : public Sandboxed {
 protected:
  void SetUp() override {
    Sandboxed::SetUp();
    // Settings under which br0 is a downstream and the proxy starts. The tests below change one
    // key from here.
    set_all({{"lan_ifname", "br0"}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"},
             {"block_multicast", "0"}});
  }
};

TEST_F(Igmprt, StartsOnceWhenThereIsADownstream) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/igmprt", daemon_config()));
  start_igmprt();
  std::vector<sandbox::standin_record> calls = sandbox::standin_calls("igmprt");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "/tmp/igmpproxy.conf");
  EXPECT_NE(sandbox::read_file("/tmp/igmpproxy.conf").value_or("").find(
                "phyint br0 downstream  ratelimit 0  threshold 1\n"),
            std::string::npos);
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("igmprt").empty(); }));
  start_igmprt();
  EXPECT_EQ(sandbox::standin_calls("igmprt").size(), 1u) << "a running proxy is not started again";
  stop_igmprt();
  // Checked without waiting, so stop_igmprt has to have ended the process by the time it returns.
  EXPECT_TRUE(sandbox::pids_named("igmprt").empty());
}

// Blocking multicast turns the br0 line into "disabled", which leaves the proxy no network to
// serve. The file still has to show that state.
TEST_F(Igmprt, WithoutDownstreamTheFileIsWrittenButNothingStarts) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/igmprt"));
  nvram_set("block_multicast", "1");
  start_igmprt();
  EXPECT_TRUE(sandbox::standin_calls("igmprt").empty());
  EXPECT_NE(sandbox::read_file("/tmp/igmpproxy.conf").value_or("").find("phyint br0 disabled\n"),
            std::string::npos);
}

TEST_F(Igmprt, NothingWithTheWanDisabled) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/igmprt"));
  nvram_set("wan_proto", "disabled");
  start_igmprt();
  EXPECT_TRUE(sandbox::standin_calls("igmprt").empty());
  // Unlike the case without a downstream, a disabled WAN ends the start before the configuration
  // is written.
  EXPECT_FALSE(sandbox::read_file("/tmp/igmpproxy.conf").has_value());
}

// The WAN-up sequence waits for this start before it loads the firewall.
TEST_F(Igmprt, AProxyThatStaysInTheForegroundDoesNotHoldTheCaller) {
  sandbox::standin_config cfg;
  cfg.stay = true;  // no fork: it never returns on its own
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/igmprt", cfg));
  start_igmprt();
  EXPECT_FALSE(sandbox::pids_named("igmprt").empty()) << "left running as the daemon";
  EXPECT_TRUE(sandbox::wait_for_log("left running"));
}

// ---- start_dhcpfwd -------------------------------------------------------------

class Dhcpfwd : public Sandboxed {
 protected:
  void SetUp() override {
    Sandboxed::SetUp();
    set_all(dnscases::relay_base());
    // Starts from a LAN with its own DHCP server, so that a switch to "static" by start_dhcpfwd
    // can be seen.
    nvram_set("lan_proto", "dhcp");
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/dhcpfwd"));
  }
};

TEST_F(Dhcpfwd, RelayingOnlyAPoolLeavesTheLanServed) {
  // The LAN relay is off and the one extra pool, on br1, is of the fwd kind. The file must then
  // name br1 and eth1 but not the LAN bridge, and lan_proto must stay as it was.
  set_all({{"dhcpfwd_enable", "0"}, {"mdhcpd", "br1>fwd>100>20>60"}, {"mdhcpd_count", "1"}});
  start_dhcpfwd();
  EXPECT_EQ(nvram_safe_get("lan_proto"), "dhcp");
  std::vector<sandbox::standin_record> calls = sandbox::standin_calls("dhcpfwd");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "-c /tmp/dhcp-fwd/dhcp-fwd.conf");
  EXPECT_EQ(sandbox::read_file("/tmp/dhcp-fwd/dhcp-fwd.conf"),
            dnscases::kRelayHeader +
                "if\tbr1\ttrue\tfalse\ttrue\nif\teth1\tfalse\ttrue\ttrue\nname\tbr1\tws-c\n"
                "server\tip\t10.0.0.1\n");
  // An exact match, so any bit for group or others fails it.
  EXPECT_EQ(mode_of("/tmp/dhcp-fwd"), 0700u);
  EXPECT_EQ(mode_of("/var/run/dhcp-fwd"), 0700u);
}

// A LAN whose requests are relayed must not also be answered by the router's own server, so the
// handler itself changes lan_proto to "static".
TEST_F(Dhcpfwd, RelayingTheLanTurnsItsServerOff) {
  start_dhcpfwd();
  EXPECT_EQ(nvram_safe_get("lan_proto"), "static");
  EXPECT_EQ(sandbox::standin_calls("dhcpfwd").size(), 1u);
}

// A relay that cannot have a server would leave the LAN with no DHCP at
// all: it is not started, the LAN keeps its server, and the log says why.
TEST_F(Dhcpfwd, ARelayWithoutAServerIsNotStarted) {
  // One bad value per round: 300 is above the 255 an address part can hold, and "eth1 x" contains
  // a space. The base settings are stored again each time so that the previous round's bad value
  // does not remain.
  for (const auto &[key, value] : {std::pair{"dhcpfwd_ip", "10.0.0.300"}, std::pair{"dhcpfwd_ifname", "eth1 x"}}) {
    SCOPED_TRACE(key);
    set_all(dnscases::relay_base());
    nvram_set(key, value);
    start_dhcpfwd();
    EXPECT_EQ(nvram_safe_get("lan_proto"), "dhcp");
    EXPECT_TRUE(sandbox::standin_calls("dhcpfwd").empty());
    EXPECT_FALSE(sandbox::read_file("/tmp/dhcp-fwd/dhcp-fwd.conf").has_value());
    // The message starts with the key, for example "dhcpfwd_ip: not an", so the log tells which
    // setting was refused.
    EXPECT_TRUE(sandbox::wait_for_log(std::string(key) + ": not an"));
    EXPECT_TRUE(sandbox::wait_for_log("dhcpfwd: not started"));
  }
}

TEST_F(Dhcpfwd, NothingToRelay) {
  nvram_set("dhcpfwd_enable", "0");
  start_dhcpfwd();
  EXPECT_EQ(nvram_safe_get("lan_proto"), "dhcp");
  EXPECT_TRUE(sandbox::standin_calls("dhcpfwd").empty());
}

// The settings are those that start the relay in RelayingTheLanTurnsItsServerOff. With wlan0_mode
// at "wet" the LAN server is still turned off, but no relay takes its place.
TEST_F(Dhcpfwd, AClientBridgeOnlyStopsTheLanServer) {
  nvram_set("wlan0_mode", "wet");
  start_dhcpfwd();
  EXPECT_EQ(nvram_safe_get("lan_proto"), "static");
  EXPECT_TRUE(sandbox::standin_calls("dhcpfwd").empty());
}

// ---- start_upnp ------------------------------------------------------------------

class Upnp : public Sandboxed {
 protected:
  void SetUp() override {
    Sandboxed::SetUp();
    set_all({{"wan_proto", "dhcp"}, {"wan_ifname", "eth1"}, {"upnp_enable", "1"}});
    sandbox::standin_config cfg = daemon_config();
    // Written once its signal handling is set up.
    cfg.pidfile = "/tmp/upnp.ready";
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/upnp", cfg));
  }
};

TEST_F(Upnp, StartedWhenNoneRunsElseSignalled) {
  start_upnp();
  std::vector<sandbox::standin_record> calls = sandbox::standin_calls("upnp");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "-D -W eth1");
  ASSERT_TRUE(sandbox::wait_until([] { return sandbox::read_file("/tmp/upnp.ready").has_value(); }));

  start_upnp();
  EXPECT_EQ(sandbox::standin_calls("upnp").size(), 1u) << "never a second daemon";
  // The signal is recorded by another process, at a time of its own, so the record is polled for.
  EXPECT_TRUE(sandbox::wait_until([] {
    auto s = sandbox::standin_signals("upnp");
    return std::find(s.begin(), s.end(), "SIGUSR1") != s.end();
  }));
  EXPECT_EQ(sandbox::pids_named("upnp").size(), 1u);
}

TEST_F(Upnp, DisabledStopsTheDaemon) {
  start_upnp();
  // The daemon has to be seen running first, or finding none after the stop would prove nothing.
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("upnp").empty(); }));
  ASSERT_TRUE(sandbox::write_file("/tmp/bcmupnp.pid", "1\n"));
  nvram_set("upnp_enable", "0");
  // With upnp_enable at 0 the start function does the stopping, so a changed setting takes effect
  // through the same call.
  start_upnp();
  EXPECT_TRUE(sandbox::pids_named("upnp").empty());
  EXPECT_FALSE(sandbox::read_file("/tmp/bcmupnp.pid").has_value());
}

TEST_F(Upnp, NothingWithTheWanDisabled) {
  nvram_set("wan_proto", "disabled");
  start_upnp();
  EXPECT_TRUE(sandbox::standin_calls("upnp").empty());
}

// ---- dhcpc_tv --------------------------------------------------------------------

struct tv_case {
  const char *name;
  std::vector<std::string> args;  // after argv[0]
  // Whether /tmp/.action names a live process when the handler is called.
  bool action_running;
  int expected;
};

class DhcpcTv : public testing::TestWithParam<tv_case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    ASSERT_TRUE(sandbox::install_standin("/etc/cidrroute.sh"));
    // A veth pair gives the handler a real interface to put an address on; tv1 is just the other
    // end.
    ASSERT_EQ(run({"ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1"}).status, 0);
    // The handler takes the lease from the environment. These variables belong to the test process
    // and outlive a test, so they are set anew each time.
    setenv("interface", "tv0", 1);
    setenv("ip", "10.1.2.3", 1);
    setenv("subnet", "255.255.255.0", 1);
  }
  // Builds argc and argv as main would get them: {"bound"} gives argc 2 and a closing null pointer
  // that is not counted. The pointers lead into the strings of args, so args must not change once
  // they are collected.
  int call(std::vector<std::string> args) {
    args.insert(args.begin(), "dhcpc_tv");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return dhcpc_tv_main(static_cast<int>(args.size()), argv.data());
  }
  static std::string tv_addr() { return run({"ip", "-4", "-o", "addr", "show", "tv0"}).out; }
};

TEST_P(DhcpcTv, ReturnCodeAndAddress) {
  const tv_case &c = GetParam();
  if (c.action_running) {
    // The test's own process id is certain to be alive, which makes the marker count as an action
    // in progress.
    ASSERT_TRUE(sandbox::write_file("/tmp/.action", std::to_string(getpid()) + "\n"));
  }
  EXPECT_EQ(call(c.args), c.expected);
  // True for the Bound and Renew rows. Deconfig also returns 0 but must leave no address, and the
  // size check keeps args[0] from being read for NoEvent.
  bool bound = c.expected == 0 && c.args.size() == 1 && c.args[0] != "deconfig";
  if (bound) {
    EXPECT_NE(tv_addr().find("inet 10.1.2.3/24 brd 10.1.2.255"), std::string::npos) << tv_addr();
    EXPECT_EQ(nvram_safe_get("tvnicaddr"), "10.1.2.3");
    std::vector<sandbox::standin_record> calls = sandbox::standin_calls("cidrroute.sh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args(), "/tmp/tvrouting");
  } else {
    EXPECT_EQ(tv_addr().find("10.1.2.3"), std::string::npos);
    EXPECT_FALSE(nvram_exists("tvnicaddr"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DhcpcTv,
                         testing::Values(tv_case{"NoEvent", {}, false, 22},
                                         tv_case{"UnknownEvent", {"leasefail"}, false, 22},
                                         tv_case{"Deconfig", {"deconfig"}, false, 0},
                                         tv_case{"Bound", {"bound"}, false, 0},
                                         tv_case{"Renew", {"renew"}, false, 0},
                                         tv_case{"ActionInProgress", {"bound"}, true, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Reuses the set-up and helpers of DhcpcTv with TEST_F. These tests have no parameter, so they
// must not call GetParam().
class DhcpcTvValues : public DhcpcTv {};

// The lease comes from the IPTV provider's server: nothing unchecked is
// stored or set on the interface.
TEST_F(DhcpcTvValues, BadLeaseValuesChangeNothing) {
  // Each row spoils one variable of a good lease: trailing text after the address, no address, a
  // mask whose one bits are not contiguous, and an interface name that a command could take for an
  // option.
  for (const auto &[var, value] : std::vector<std::pair<const char *, const char *>>{
           {"ip", "10.1.2.3;reboot"}, {"ip", ""}, {"subnet", "255.0.255.0"}, {"interface", "-x"}}) {
    setenv("interface", "tv0", 1);
    setenv("ip", "10.1.2.3", 1);
    setenv("subnet", "255.255.255.0", 1);
    setenv(var, value, 1);
    // A refused lease still returns 0, so the checks that follow are what tells it from an
    // accepted one.
    EXPECT_EQ(call({"bound"}), 0) << var << "=" << value;
    EXPECT_FALSE(nvram_exists("tvnicaddr")) << var << "=" << value;
    EXPECT_EQ(tv_addr().find("inet "), std::string::npos) << var << "=" << value;
  }
  EXPECT_TRUE(sandbox::standin_calls("cidrroute.sh").empty());
}

TEST_F(DhcpcTvValues, AStaleActionMarkerIsRemoved) {
  // Stands for a process that no longer runs. Unlike the live id in ActionInProgress, it must not
  // block the event, and the marker must be gone afterwards.
  ASSERT_TRUE(sandbox::write_file("/tmp/.action", "999999\n"));
  EXPECT_EQ(call({"deconfig"}), 0);
  EXPECT_FALSE(sandbox::read_file("/tmp/.action").has_value());
}

}  // namespace
