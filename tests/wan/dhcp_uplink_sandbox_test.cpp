// A real DHCP uplink: Debian's dnsmasq serves leases in an upstream
// namespace, the router's busybox udhcpc gets one, and its events reach
// dhcpc_main through /tmp/dhcpc -> /sbin/rc -> service.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "network/wan/wan.h"
#include "wan/wan_support.h"

namespace {

using namespace wantest;

class DhcpUplink : public WanSandbox {
 protected:
  void SetUp() override {
    WanSandbox::SetUp();
    // udhcpc is a busybox applet here; the router has it under its name.
    unlink("/usr/sbin/udhcpc");
    ASSERT_EQ(symlink("/usr/bin/busybox", "/usr/sbin/udhcpc"), 0);
    make_uplink();
    // Under its own name: the router's handlers stop every "dnsmasq".
    std::filesystem::copy_file("/usr/sbin/dnsmasq", "/tmp/upstream-dhcpd");
    cmd({"ip", "netns", "exec", "up", "/tmp/upstream-dhcpd", "--conf-file=/dev/null", "--port=0",
         "--interface=u0", "--bind-interfaces", "--dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0,1h",
         "--dhcp-option=option:router,10.9.0.1", "--dhcp-option=option:dns-server,10.9.0.53",
         "--dhcp-option=option:domain-name,isp.example", "--dhcp-leasefile=/tmp/up.leases",
         "--pid-file=/tmp/up.pid", "--log-dhcp", "--log-facility=/tmp/up.log", "-u", "root", "-g", "root"});
    set({{"wan_proto", "dhcp"}, {"wan_hostname", "rtr1"}, {"dhcpc_vendorclass", "myvendor"}});
  }

  // Brings the WAN up and waits for the lease to have gone all the way.
  void bring_up() {
    start_wan_boot();
    ASSERT_TRUE(sandbox::wait_until([] { return nvram_match("wanup", "1"); }, 20000))
        << file("/tmp/up.log") << sandbox::syslog_text();
  }
};

TEST_F(DhcpUplink, BoundLeaseEndsInWanDone) {
  bring_up();
  std::string ip = nvram_safe_get("wan_ipaddr");
  ASSERT_TRUE(ip.starts_with("10.9.0.")) << ip;
  EXPECT_EQ(nvram_safe_get("wan_netmask"), "255.255.255.0");
  EXPECT_EQ(nvram_safe_get("wan_gateway"), "10.9.0.1");
  EXPECT_EQ(nvram_safe_get("wan_get_dns"), "10.9.0.53");
  EXPECT_EQ(nvram_safe_get("wan_get_domain"), "isp.example");
  EXPECT_EQ(nvram_safe_get("wan_lease"), "3600");
  EXPECT_EQ(nvram_safe_get("dhcpc_done"), "1");
  EXPECT_EQ(nvram_safe_get("wan_iface"), "eth1");

  EXPECT_TRUE(has(addr("eth1"), "inet " + ip + "/24")) << addr("eth1");
  EXPECT_TRUE(has(default_route(), "default via 10.9.0.1 dev eth1")) << default_route();
  EXPECT_EQ(file("/tmp/resolv.dnsmasq"), "nameserver 10.9.0.53\n");
  EXPECT_EQ(file("/tmp/resolv.conf"), "search isp.example\nnameserver 10.9.0.53\n");
  EXPECT_TRUE(sandbox::read_file("/tmp/.wanuptime").has_value());
  EXPECT_TRUE(sandbox::read_file("/tmp/udhcpc.expires").has_value());

  // The server saw the command line's options.
  std::string log = file("/tmp/up.log");
  EXPECT_TRUE(has(log, "vendor class: myvendor")) << log;
  EXPECT_TRUE(has(log, "client provides name: rtr1")) << log;
  // The router's MAC is the system address plus one.
  EXPECT_EQ(nvram_safe_get("wan_hwaddr"), "02:00:00:00:10:01");
}

TEST_F(DhcpUplink, AuthenticatedTypeSendsItsOptions) {
  set({{"wan_proto", "dhcp_auth"}, {"dhcp_userclass", "ABC"}, {"dhcp_authentication", "0102ab"},
       {"dhcp_clientid", "01020000001001"}, {"dhcpc_vendorclass", "authvendor"}});
  bring_up();
  std::string log = file("/tmp/up.log");
  EXPECT_TRUE(has(log, "user class: ABC")) << log;
  EXPECT_TRUE(has(log, "vendor class: authvendor")) << log;
  EXPECT_TRUE(has(log, "client provides name: rtr1")) << log;
  // The secret reaches the server, never the log.
  EXPECT_FALSE(has(sandbox::syslog_text(), "0102ab"));
}

// udhcpc exits with "malformed hex string" for an option longer than 255
// bytes, and the WAN would never come up: such values are left out, each
// logged by its key, and the client still gets its lease.
TEST_F(DhcpUplink, OverlongAuthenticationOptionsAreLeftOutAndTheLeaseComes) {
  const std::string uclass(256, 'u'), secret(512, 'a'), id(512, '1');
  set({{"wan_proto", "dhcp_auth"}, {"dhcp_userclass", uclass.c_str()}, {"dhcp_authentication", secret.c_str()},
       {"dhcp_clientid", id.c_str()}, {"dhcpc_vendorclass", "authvendor"}});
  bring_up();
  EXPECT_TRUE(nvram_safe_get("wan_ipaddr").starts_with("10.9.0.")) << nvram_safe_get("wan_ipaddr");
  std::string log = file("/tmp/up.log");
  EXPECT_TRUE(has(log, "vendor class: authvendor")) << log;
  EXPECT_FALSE(has(log, "user class:")) << log;
  std::string sys = sandbox::syslog_text();
  EXPECT_TRUE(has(sys, "dhcp_userclass: not a user class of at most 255 bytes")) << sys;
  EXPECT_TRUE(has(sys, "dhcp_clientid: not a hexadecimal string of at most 255 bytes")) << sys;
  EXPECT_TRUE(has(sys, "dhcp_authentication: not a hexadecimal string of at most 255 bytes: `(hidden)'")) << sys;
  EXPECT_FALSE(has(sys, std::string(64, 'a'))) << "the secret reached the log";
}

// Whether some process is a child of pid (its event script, still running).
bool has_child(pid_t pid) {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
    std::optional<std::string> stat = sandbox::read_file(e.path().string() + "/stat");
    if (!stat) continue;
    size_t end = stat->rfind(')');  // the name may hold blanks
    if (end == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat->c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == pid) return true;
  }
  return false;
}

// udhcpc forks for each run of its event script, and the fork carries its
// name until the script starts. The client takes a signal only once the
// script has ended, which under a heavy load can be many seconds after the
// WAN is up: wait (bounded) until the client is alone and idle.
// Every process with its parent, state, name and where it sleeps: for the
// message of a client that did not answer a signal.
std::string processes() {
  std::string out;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
    std::optional<std::string> stat = sandbox::read_file(e.path().string() + "/stat");
    if (!stat) continue;
    std::string line = stat->substr(0, stat->find(' ', stat->rfind(')') + 4));  // pid (name) state ppid
    std::string wchan = sandbox::read_file(e.path().string() + "/wchan").value_or("?");
    std::string pending;
    std::optional<std::string> status = sandbox::read_file(e.path().string() + "/status");
    for (const char *field : {"SigPnd:", "ShdPnd:", "SigBlk:"}) {
      size_t at = status ? status->find(field) : std::string::npos;
      if (at != std::string::npos) pending += " " + status->substr(at, status->find('\n', at) - at);
    }
    out += line + " wchan " + wchan + pending + "\n";
  }
  return out;
}

std::vector<pid_t> the_client() {
  std::vector<pid_t> pids;
  sandbox::wait_until(
      [&] { return (pids = sandbox::pids_named("udhcpc")).size() == 1 && !has_child(pids[0]); }, 30000);
  return pids;
}

TEST_F(DhcpUplink, RenewWithoutChangeDoesNothingAndStopLeavesNothing) {
  bring_up();
  unlink("/tmp/.wanuptime");
  nvram_unset("dhcpc_done");
  std::vector<pid_t> clients = the_client();
  ASSERT_EQ(clients.size(), 1u);
  // Renew now. As with the release below, a client under a heavy load has
  // been seen to miss the signal: it is sent again, a bounded number of times.
  bool renewed = false;
  for (int i = 0; i < 3 && !renewed; i++) {
    kill(clients[0], SIGUSR1);
    renewed = sandbox::wait_until([] { return nvram_match("dhcpc_done", "1"); }, 10000);
  }
  ASSERT_TRUE(renewed) << sandbox::syslog_text() << processes() << "the server's log:\n" << file("/tmp/up.log");
  EXPECT_FALSE(sandbox::read_file("/tmp/.wanuptime").has_value()) << "wan_done ran again";

  stop_wan();
  EXPECT_TRUE(sandbox::pids_named("udhcpc").empty());
  EXPECT_FALSE(has(addr("eth1"), "inet ")) << addr("eth1");
  EXPECT_EQ(nvram_safe_get("wanup"), "0");
  EXPECT_FALSE(sandbox::read_file("/tmp/.wanuptime").has_value());
  EXPECT_TRUE(has(sandbox::syslog_text(), "udhcp client process successfully stopped"));
}

TEST_F(DhcpUplink, DeconfigClearsTheKeysAndTheAddress) {
  bring_up();
  std::vector<pid_t> clients = the_client();
  ASSERT_EQ(clients.size(), 1u);
  // Release: the client deconfigures. Under a heavy load the client has
  // been seen to miss the signal, or to answer after more than 5 s, so it
  // is sent again, a bounded number of times, 10 s apart. The event handler writes the keys one after another in its own
  // process: wait for the last of them before looking at the rest.
  bool released = false;
  for (int i = 0; i < 3 && !released; i++) {
    kill(clients[0], SIGUSR2);
    released = sandbox::wait_until([] { return nvram_match("wan_lease", "0"); }, 10000);
  }
  ASSERT_TRUE(released) << sandbox::syslog_text() << processes() << "the server's log:\n" << file("/tmp/up.log");
  EXPECT_EQ(nvram_safe_get("wan_ipaddr"), "0.0.0.0");
  EXPECT_EQ(nvram_safe_get("wan_netmask"), "0.0.0.0");
  EXPECT_EQ(nvram_safe_get("wan_gateway"), "0.0.0.0");
  EXPECT_EQ(nvram_safe_get("wan_get_dns"), "");
  EXPECT_EQ(nvram_safe_get("wan_lease"), "0");
  EXPECT_TRUE(sandbox::wait_until([] { return !has(addr("eth1"), "inet "); }, 5000)) << addr("eth1");
}

}  // namespace
