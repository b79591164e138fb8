// The captive portals' files for the settings tables, with values that
// try to add lines left out; wifidog's hole towards its authentication
// server opened once and closed also after the daemon died; two starts
// leave one daemon.
#include <gtest/gtest.h>

#include <string>

#include "platform/nvram.h"
#include "services/hotspot/hotspot.h"
#include "support/check_log.h"
#include "support/sandbox.h"

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }
size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
  for (const auto &[k, v] : kv) nvram_set(k, v);
}

// A static string holds the caught lines because the log hook is a plain function pointer and its
// lambda can't capture anything. It outlives each log_catch, so a test must clear it before it
// starts catching.
std::string &started() {
  static std::string lines;
  return lines;
}
// The "successfully started" lines of any tag, for one scope.
struct log_catch {
  // This initializer runs before the constructor body, so it saves the hook that was in place
  // before the body replaces it.
  void (*previous)(const char *, const char *) = platform_hooks().log;
  log_catch() {
    // While this hook is installed, messages are not passed on to the previous one, and those
    // without the searched words are dropped.
    platform_hooks().log = [](const char *tag, const char *text) {
      if (has(text, "successfully started")) started() += std::string(tag) + ": " + text + "\n";
    };
  }
  ~log_catch() { platform_hooks().log = previous; }
};

class Portals : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The sandbox check comes first because
  // the later steps replace programs under /usr/sbin.
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/modprobe"));
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/wifidog", {.daemon = true}));
    ASSERT_TRUE(sandbox::install_standin("/usr/sbin/nodogsplash"));
  }
  // Returns the rule once for each time it is in the filter table, so one string comparison tells
  // a closed hole (empty), an open one (one line) and a doubled one (two lines).
  static std::string hole_rules() {
    std::string out;
    // The rule is spelled the way iptables-save prints it, with /32 on a single host. The line end
    // in the text keeps a rule with further options after ACCEPT from matching.
    const std::string rule = "-A FORWARD -d 10.2.2.2/32 -i br0 -j ACCEPT\n";
    const std::string saved = sandbox::run({"iptables-save", "-t", "filter"}).out;
    for (size_t n = count(saved, rule); n > 0; --n) out += rule;
    return out;
  }
};

// Follows one daemon through a double start, a kill, a stop, a failing start and a start while
// disabled. The steps build on each other, so their order matters.
TEST_F(Portals, WifidogFileHoleAndOneDaemon) {
  set({{"wd_enable", "1"}, {"wd_gwid", ""}, {"router_name", "gw1"}, {"wan_proto", "disabled"},
       {"wd_extiface", "eth1"}, {"wd_iface", "br0"}, {"wd_gwport", "2060"}, {"wd_httpdcon", "10"},
       {"wd_httpdname", "WiFiDog"}, {"wd_interval", "60"}, {"wd_timeout", "5"},
       {"wd_maclist", "00:11:22:33:44:55 66:77:88:99:aa:bb"}, {"wd_hostname", "10.2.2.2"},
       {"wd_sslavailable", "1"}, {"wd_sslport", "443"}, {"wd_httpport", "80"}, {"wd_auth", "1"},
       {"wd_realm", ""}, {"wd_username", "op"}, {"wd_password", "pw\nHostname evil"}, {"wd_path", "/wifidog/"}});
  check_log log;
  start_wifidog();
  start_wifidog();
  // wd_gwid is empty, so the GatewayID is the router_name, gw1. The space between the two MAC
  // addresses becomes a comma. The empty wd_realm gives no line, and neither does wd_password,
  // whose line break would otherwise add a second Hostname.
  EXPECT_EQ(sandbox::read_file("/tmp/wifidog/wifidog.conf").value_or(""),
            "GatewayID gw1\nExternalInterface eth1\nGatewayInterface br0\nGatewayPort 2060\nHTTPDMaxConn 10\n"
            "HTTPDName WiFiDog\nCheckInterval 60\nClientTimeout 5\nTrustedMACList 00:11:22:33:44:55,66:77:88:99:aa:bb\n"
            "AuthServer {\nHostname 10.2.2.2\nSSLAvailable yes\nSSLPort 443\nHTTPPort 80\nHTTPDUserName op\n"
            "Path /wifidog/\n}\nFirewallRuleSet validating-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
            "FirewallRuleSet known-users {\nFirewallRule allow to 0.0.0.0/0\n}\nFirewallRuleSet unknown-users {\n"
            "FirewallRule allow udp port 53\nFirewallRule allow tcp port 53\nFirewallRule allow udp port 67\n"
            "FirewallRule allow tcp port 67\n}\nFirewallRuleSet locked-users {\nFirewallRule block to 0.0.0.0/0\n}\n");
  EXPECT_FALSE(check_log::about("wd_password").empty());
  EXPECT_EQ(sandbox::pids_named("wifidog").size(), 1u);
  // Both starts ran, yet the rule may be there only once; a second copy would make hole_rules()
  // return two lines.
  EXPECT_EQ(hole_rules(), "-A FORWARD -d 10.2.2.2/32 -i br0 -j ACCEPT\n");
  // The daemon dies; the stop still closes the hole.
  sandbox::run({"pkill", "-KILL", "-x", "wifidog"});
  // The stop has to run with no daemon left, so wait until the killed process is gone from the
  // process list.
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("wifidog").empty(); }));
  stop_wifidog();
  EXPECT_EQ(hole_rules(), "");
  // A daemon that does not start is not reported as started.
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/wifidog", {.exit_status = 1}));
  sandbox::clear_standin_log();
  start_wifidog();
  // Empties the string that outlives log_catch, so that only the start in the block below can fill
  // it.
  started().clear();
  {
    log_catch catch_log;
    start_wifidog();
  }
  EXPECT_EQ(started(), "") << "a failed start is not logged as started";
  nvram_set("wd_enable", "0");
  // Calls recorded by the earlier starts would hide the result; after this, any recorded call
  // comes from the start with wd_enable at 0.
  sandbox::clear_standin_log();
  start_wifidog();
  EXPECT_TRUE(sandbox::standin_calls("wifidog").empty());
}

TEST_F(Portals, NodogsplashFile) {
  set({{"ND_enable", "1"}, {"lan_ifname", "br0"}, {"ND_ExcludePorts", "8080 25 x;y"}, {"ND_GatewayName", "Cafe"},
       {"ND_GatewayIPRange", "192.168.1.0"}, {"ND_GatewayIPRange_mask", "24"}, {"ND_DocumentRoot", "/www"},
       {"ND_HomePage", "http://example.com/\nFirewallRule allow all"}, {"ND_ForcedRedirect", "1"},
       {"ND_MACWhiteList", "00:11:22:33:44:55"}});
  start_splashd();
  EXPECT_EQ(nvram_safe_get("ND_GatewayAddr"), "0.0.0.0");
  EXPECT_EQ(sandbox::read_file("/tmp/nodogsplash.conf").value_or(""),
            "#\nGatewayInterface\tbr0\nFirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n"
            "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n"
            "\tFirewallRule allow tcp port 8080\n\tFirewallRule allow udp port 8080\n\tFirewallRule allow tcp port 25\n"
            "\tFirewallRule allow udp port 25\n}\nFirewallRuleSet users-to-router {\n\tFirewallRule allow udp port 53\n"
            "\tFirewallRule allow tcp port 53\n\tFirewallRule allow udp port 67\n\tFirewallRule allow tcp port 22\n"
            "\tFirewallRule allow tcp port 80\n\tFirewallRule allow tcp port 443\n}\nGatewayName\tCafe\n"
            "GatewayIPRange\t192.168.1.0/24\nWebRoot\t/www\nStatusPage\tstatus.html\nSplashPage\tsplash.html\n"
            "GatewayPort\t2050\nMaxClients\t250\nPreAuthIdleTimeout\t30\nAuthIdleTimeout\t120\nCheckInterval\t600\n"
            "TrafficControl yes\nDownloadLimit\t0\nUploadLimit\t0\nAllowedMACList\t00:11:22:33:44:55\n");
  auto calls = sandbox::standin_calls("nodogsplash");
  // This must be an ASSERT, because the next line reads calls[0], which does not exist if the
  // program was not called.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "-c /tmp/nodogsplash.conf");
}

}  // namespace
