// Confirmed apply on the three-namespace router: a commit with --confirm
// that moves the LAN to another subnet or closes the router's management
// port to the LAN, applied, then confirmed or left to run out. The rollback
// is the real one: the built nvram's watcher puts the settings back and runs
// the built service program, which restarts the LAN, DNS/DHCP and firewall.
#include "firewall/router_support.h"

namespace {

using namespace routertest;

class ConfirmedApply : public Router {
 protected:
  void SetUp() override {
    Router::SetUp();
    // start_lan takes the WAN port from here, so a LAN restart leaves eth1
    // to the WAN and bridges eth0.
    set({{"wan_ifname2", "eth1"}, {"pptpd_enable", "1"}, {"pptpd_lockdown", "0"}});
  }

  // Up, with the client's lease, and those settings committed: what the
  // rollback goes back to.
  void up_and_committed() {
    bring_up();
    old_lease_ = client_lease();
    ASSERT_TRUE(old_lease_.starts_with("192.168.1.")) << old_lease_;
    ASSERT_EQ(nvram_commit(), 0);
  }

  // The change committed with --confirm, then applied as the web interface
  // does: the services on it restarted.
  static void commit_and_apply(std::initializer_list<std::pair<const char *, const char *>> change,
                               int seconds, const std::vector<const char *> &services) {
    set(change);
    sandbox::run_result r = sandbox::run_nvram({"commit", "--confirm", std::to_string(seconds)});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *s : services) {
      sandbox::run_result a =
          sandbox::run_service({s, std::string(s) == "firewall" ? "start" : "restart"});
      ASSERT_EQ(a.status, 0) << s << ": " << a.err;
    }
  }

  // A new lease for the client, as it asks again: its address, or "".
  std::string lease_again() {
    sandbox::run({"ip", "netns", "exec", "client", "ip", "addr", "flush", "dev", "c0"});
    unlink("/tmp/client.ip");
    return client_lease_quiet();
  }

  std::string client_lease_quiet() {
    sandbox::run({"ip", "netns", "exec", "client", "busybox", "udhcpc", "-i", "c0", "-f", "-q",
                  "-n", "-t", "2", "-T", "1", "-s", "/tmp/client.sh"});
    std::string ip = sandbox::read_file("/tmp/client.ip").value_or("");
    while (!ip.empty() && ip.back() == '\n') ip.pop_back();
    return ip;
  }

  bool reaches_upstream() {
    return http_get("client", "http://10.9.0.1/") == "upstream " + wan_ip_;
  }

  std::string old_lease_;
};

constexpr std::initializer_list<std::pair<const char *, const char *>> kMovedLan = {
    {"lan_ipaddr", "192.168.7.1"}, {"dhcp_start", "192.168.7.100"}};

TEST_F(ConfirmedApply, AMovedLanThatIsConfirmedStays) {
  up_and_committed();
  commit_and_apply(kMovedLan, 3, {"lan", "dnsmasq", "firewall"});
  ASSERT_EQ(sandbox::run_nvram({"confirm"}).status, 0);
  std::string lease;
  ASSERT_TRUE(
      sandbox::wait_until([&] { return (lease = lease_again()).starts_with("192.168.7."); }, 10000))
      << lease << sandbox::syslog_text();
  ASSERT_TRUE(reaches_upstream()) << saved_rules();

  // Well past the three seconds: nothing came back.
  sandbox::wait_until([] { return false; }, 3500);
  EXPECT_EQ(sandbox::syslog_text().find("no confirmation within"), std::string::npos);
  EXPECT_NE(addr("br0").find("192.168.7.1/24"), std::string::npos) << addr("br0");
  EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "192.168.7.1");
  EXPECT_TRUE(reaches_upstream());
}

TEST_F(ConfirmedApply, AMovedLanThatIsNotConfirmedGivesTheClientItsOldLeaseBack) {
  up_and_committed();
  // Time enough for the client to move over first.
  constexpr int seconds = 6;
  commit_and_apply(kMovedLan, seconds, {"lan", "dnsmasq", "firewall"});
  ASSERT_TRUE(sandbox::wait_until([&] { return lease_again().starts_with("192.168.7."); }, 10000))
      << sandbox::syslog_text();
  ASSERT_TRUE(reaches_upstream()) << saved_rules();

  // The client keeps asking, as a PC whose router went away does. Bound:
  // the time given, plus the LAN, DHCP and firewall restarts under load.
  std::string lease;
  bool back = sandbox::wait_until(
      [&] {
        lease = lease_again();
        return lease == old_lease_ && reaches_upstream();
      },
      (seconds + 30) * 1000);
  ASSERT_TRUE(back) << lease << "\n" << sandbox::syslog_text();
  EXPECT_TRUE(
      sandbox::wait_for_log("no confirmation within 6 s: brought back the previous settings"));
  for (const char *step :
       {"rollback: restart lan (", "rollback: restart dnsmasq (", "rollback: start firewall ("})
    EXPECT_TRUE(sandbox::wait_for_log(step)) << step << "\n" << sandbox::syslog_text();
  // The uplink's own lease values are no reason to dial again.
  EXPECT_EQ(sandbox::syslog_text().find("rollback: stop wan"), std::string::npos)
      << sandbox::syslog_text();
  EXPECT_NE(addr("br0").find("192.168.1.1/24"), std::string::npos) << addr("br0");
  EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1");
}

// The lock-down drops everything from the LAN to the router but DHCP: the
// web port on the router, closed by the change, opens again.
TEST_F(ConfirmedApply, AClosedManagementPortOpensAgainAfterTheRollback) {
  start_echo("", "80", "router");
  up_and_committed();
  ASSERT_TRUE(sandbox::wait_until(
      [&] { return http_get("client", "http://192.168.1.1/") == "router " + old_lease_; }));
  commit_and_apply({{"pptpd_lockdown", "1"}}, 3, {"firewall"});
  ASSERT_EQ(http_get("client", "http://192.168.1.1/"), "") << saved_rules();

  ASSERT_TRUE(sandbox::wait_until(
      [&] { return http_get("client", "http://192.168.1.1/") == "router " + old_lease_; },
      (3 + 20) * 1000))
      << sandbox::syslog_text() << saved_rules();
  EXPECT_TRUE(sandbox::wait_for_log("rollback: start firewall (")) << sandbox::syslog_text();
  EXPECT_EQ(nvram_safe_get("pptpd_lockdown"), "0");
}

}  // namespace
