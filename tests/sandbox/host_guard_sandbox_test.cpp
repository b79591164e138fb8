// The host guard must notice each kind of change a test could leave on the
// host. Tried here, where the "host" is this sandbox.
#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"

using namespace sandbox;

namespace {

struct change_case {
  const char *name;
  std::vector<std::string> command;  // makes the change
  const char *shows;                 // a text the diff must show
};

// Both actions use the same snapshot file, so "check" compares with the latest "snapshot" and
// needs one to have been taken before.
run_result guard(const std::string &action) {
  return run({source_dir() + "/tests/host_guard.sh", action, "/tmp/guard.snap"}, {"HOST_GUARD_TRIES=1"});
}

}  // namespace

class HostGuard : public testing::TestWithParam<change_case> {};

TEST_P(HostGuard, NoticesTheChange) {
  const auto &c = GetParam();
  ASSERT_TRUE(install_standin("/usr/local/sbin/dnsmasq", standin_config{.daemon = true}));
  ASSERT_EQ(guard("snapshot").status, 0);
  auto same = guard("check");
  // An unchanged system must pass first; only then can the later status 1 be put down to the
  // command.
  ASSERT_EQ(same.status, 0) << same.err;
  auto made = run(c.command);
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = guard("check");
  // Exactly 1 is asked for, since a script that could not be run would also give a status other
  // than 0, such as 127.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(c.shows), std::string::npos) << r.err;
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, HostGuard,
    testing::Values(
        change_case{"interface", {"ip", "link", "add", "br0", "type", "bridge"}, "+br0:"},
        change_case{"address", {"ip", "addr", "add", "10.9.8.7/24", "dev", "lo"}, "10.9.8.7"},
        change_case{"firewall", {"iptables", "-A", "INPUT", "-p", "tcp", "--dport", "4711", "-j", "DROP"}, "4711"},
        change_case{"process", {"/usr/local/sbin/dnsmasq"}, "dnsmasq"},
        change_case{"hostname", {"hostname", "elsewhere"}, "+elsewhere"},
        change_case{"sysctl", {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}, "ip_forward = 1"},
        change_case{"store", {"mkdir", "-p", "/tmp/nvram"}, "/tmp/nvram dir"},
        change_case{"ruleset", {"touch", "/tmp/.ipt"}, "/tmp/.ipt file"},
        change_case{"program", {"cp", "/bin/true", "/usr/sbin/hostapd"}, "/usr/sbin/hostapd"},
        change_case{"mount", {"mount", "-t", "tmpfs", "x", "/mnt"}, "/mnt tmpfs"},
        change_case{"qdisc", {"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb"}, "qdisc htb 1:"}),
    [](const auto &info) { return std::string(info.param.name); });
