// The router end to end, with real traffic between three namespaces:
// "client" on the LAN behind br0, the router itself, and "up" on the WAN
// with a DHCP and DNS server and a web server. The router's WAN gets its
// lease from upstream, which ends in wan_done and start_firewall; the
// client gets its lease and its names from the router's dnsmasq.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "firewall/firewall.h"
#include "network/dns/dns.h"
#include "network/wan/wan.h"
#include "wan/wan_support.h"

namespace {

using namespace wantest;

// Answers every GET with the address the connection came from.
constexpr const char *ECHO_SERVER =
    "import http.server, socketserver, sys\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        body = (sys.argv[2] + ' ' + self.client_address[0]).encode()\n"
    "        self.send_response(200)\n"
    "        self.send_header('Content-Length', str(len(body)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(body)\n"
    "    def log_message(self, *a):\n"
    "        pass\n"
    "class S(http.server.HTTPServer):\n"
    "    def server_bind(self):\n"  // without the name lookup of the stock one
    "        socketserver.TCPServer.server_bind(self)\n"
    "        self.server_name, self.server_port = 'echo', self.server_address[1]\n"
    "S(('0.0.0.0', int(sys.argv[1])), H).serve_forever()\n";

pid_t spawn(const std::vector<std::string> &argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// An HTTP GET from a namespace ("" for the router itself); the body, or ""
// when no connection was made within two seconds.
std::string http_get(const std::string &ns, const std::string &url) {
  std::vector<std::string> argv;
  if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
  // busybox wget, static, crashes here; Python's client does the job.
  for (const char *a : {"/usr/bin/python3", "-c",
                        "import sys, urllib.request\n"
                        "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=2).read().decode())\n"})
    argv.push_back(a);
  argv.push_back(url);
  sandbox::run_result r = sandbox::run(argv, {}, {}, 10000);
  return r.status == 0 ? r.out : std::string();
}

std::string saved_rules() { return sandbox::run({"iptables-save"}).out; }

// The echo server in a namespace ("" for the router itself).
void start_echo(const std::string &ns, const std::string &port, const std::string &name) {
  ASSERT_TRUE(sandbox::write_file("/var/fwtest/echo_server.py", ECHO_SERVER));
  std::vector<std::string> argv;
  if (!ns.empty()) argv = {"ip", "netns", "exec", ns};
  for (const std::string &a : {std::string("/usr/bin/python3"), std::string("/var/fwtest/echo_server.py"), port, name})
    argv.push_back(a);
  spawn(argv);
}

class Router : public WanSandbox {
 protected:
  void SetUp() override {
    WanSandbox::SetUp();
    unlink("/usr/sbin/udhcpc");
    ASSERT_EQ(symlink("/usr/bin/busybox", "/usr/sbin/udhcpc"), 0);
    ASSERT_TRUE(sandbox::write_file("/etc/rfc6761.conf", ""));
    unlink("/etc/hosts");
    ASSERT_EQ(symlink("/tmp/hosts", "/etc/hosts"), 0);

    // Upstream: DHCP and DNS (web.example is 10.9.0.1) and the web server.
    make_uplink();
    std::filesystem::copy_file("/usr/sbin/dnsmasq", "/tmp/upstream-dhcpd");
    cmd({"ip", "netns", "exec", "up", "/tmp/upstream-dhcpd", "--conf-file=/dev/null", "--no-resolv",
         "--no-hosts", "--interface=u0", "--bind-interfaces", "--address=/web.example/10.9.0.1",
         "--dhcp-range=10.9.0.100,10.9.0.150,255.255.255.0,1h", "--dhcp-option=option:router,10.9.0.1",
         "--dhcp-option=option:dns-server,10.9.0.1", "--dhcp-leasefile=/tmp/up.leases",
         "--pid-file=/tmp/up.pid", "-u", "root", "-g", "root"});
    start_echo("up", "80", "upstream");

    // The LAN: br0 with a port to the client.
    cmd({"ip", "link", "set", "lo", "up"});
    cmd({"ip", "netns", "add", "client"});
    // What the client's programs read as their resolver in its namespace.
    ASSERT_TRUE(sandbox::write_file("/etc/netns/client/resolv.conf", "nameserver 192.168.1.1\n"));
    cmd({"ip", "link", "add", "br0", "type", "bridge"});
    cmd({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "c0", "netns", "client"});
    cmd({"ip", "link", "set", "eth0", "master", "br0"});
    cmd({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    cmd({"ip", "link", "set", "eth0", "up"});
    cmd({"ip", "link", "set", "br0", "up"});
    cmd({"ip", "netns", "exec", "client", "ip", "link", "set", "lo", "up"});
    cmd({"ip", "netns", "exec", "client", "ip", "link", "set", "c0", "up"});

    set({{"wk_mode", "gateway"}, {"wan_proto", "dhcp"}, {"lan_proto", "dhcp"}, {"dnsmasq_enable", "1"},
         {"dhcpfwd_enable", "0"}, {"dhcp_start", "192.168.1.100"}, {"dhcp_num", "50"},
         {"dhcp_lease", "1440"}, {"dns_dnsmasq", "1"}, {"lan_domain", "home.lan"},
         {"wan_hostname", "rtr1"}, {"filter", "on"}, {"log_enable", "0"}, {"http_lanport", "80"},
         {"remote_management", "0"}, {"http_wanport", "8080"}, {"sshd_port", "22"}, {"sfe", "1"},
         {"block_wan", "1"}, {"block_loopback", "0"}});
  }

  void bring_up() {
    start_dnsmasq();
    start_wan_boot();
    ASSERT_TRUE(sandbox::wait_until([] { return nvram_match("wanup", "1"); }, 20000)) << sandbox::syslog_text();
    wan_ip_ = nvram_safe_get("wan_ipaddr");
    ASSERT_TRUE(wan_ip_.starts_with("10.9.0.")) << wan_ip_;
    ASSERT_TRUE(sandbox::read_file(IPT_FILE).has_value()) << "no firewall run";
  }

  // The client's lease through its own udhcpc; its address.
  std::string client_lease() {
    EXPECT_TRUE(sandbox::write_file("/tmp/client.sh",
                                    "#!/bin/sh\n"
                                    "[ \"$1\" = bound ] || exit 0\n"
                                    "ip addr add \"$ip/$mask\" dev \"$interface\"\n"
                                    "ip route add default via \"$router\"\n"
                                    "echo \"nameserver $dns\" > /tmp/client.resolv\n"
                                    "echo \"$ip\" > /tmp/client.ip\n"));
    chmod("/tmp/client.sh", 0755);
    sandbox::run_result r = sandbox::run({"ip", "netns", "exec", "client", "busybox", "udhcpc", "-i", "c0", "-f",
                                          "-q", "-n", "-t", "5", "-T", "1", "-s", "/tmp/client.sh"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string ip = sandbox::read_file("/tmp/client.ip").value_or("");
    while (!ip.empty() && ip.back() == '\n') ip.pop_back();
    return ip;
  }

  std::string wan_ip_;
};

TEST_F(Router, ClientReachesUpstreamThroughNatAndUpstreamOnlyWhatIsOpened) {
  bring_up();
  std::string client = client_lease();
  ASSERT_TRUE(client.starts_with("192.168.1.1")) << client;
  EXPECT_EQ(sandbox::read_file("/tmp/client.resolv").value_or(""), "nameserver 192.168.1.1\n");

  // A name resolved through the router's dnsmasq, which asks upstream.
  sandbox::run_result q =
      sandbox::run({"ip", "netns", "exec", "client", "busybox", "nslookup", "-type=a", "web.example", "192.168.1.1"});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(has(q.out, "Address: 10.9.0.1")) << q.out;

  // The client reaches the web server; upstream sees the router's WAN address.
  EXPECT_EQ(http_get("client", "http://web.example/"), "upstream " + wan_ip_) << saved_rules();

  // A management port on the router: closed to upstream.
  start_echo("", "80", "router");
  ASSERT_TRUE(sandbox::wait_until([] { return !http_get("", "http://127.0.0.1/").empty(); }));
  EXPECT_EQ(http_get("client", "http://192.168.1.1/"), "router " + client);
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + "/"), "");
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":8080/"), "");
  // Also straight to the LAN address, which upstream can route to.
  cmd({"ip", "netns", "exec", "up", "ip", "route", "add", "192.168.1.0/24", "via", wan_ip_});
  EXPECT_EQ(http_get("up", "http://192.168.1.1/"), "");

  // A port forward to a server on the client.
  start_echo("client", "8000", "client");
  ASSERT_TRUE(sandbox::wait_until(
      [&] { return !http_get("client", "http://127.0.0.1:8000/").empty(); }));
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":9000/"), "");
  nvram_set("forward_spec", "srv:on:tcp:9000>" + client + ":8000");
  // Remote management from upstream's address only.
  set({{"remote_management", "1"}, {"remote_ip_any", "0"}, {"remote_ip", "10.9.0.1 1"}});
  start_firewall();
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":9000/"), "client 10.9.0.1") << saved_rules();
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":8080/"), "router 10.9.0.1") << saved_rules();
  // The translation is the only way in: straight to the LAN address stays closed.
  EXPECT_EQ(http_get("up", "http://192.168.1.1/"), "");

  // Another source than the one allowed gets nothing.
  set({{"remote_ip", "10.9.0.200 200"}});
  start_firewall();
  EXPECT_EQ(http_get("up", "http://" + wan_ip_ + ":8080/"), "");
  EXPECT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos) << sandbox::syslog_text();
}

// The WAN down (its static address does not parse) while the WAN port still
// has an address on the provider's segment: a host there that routes the
// LAN's subnet via the router reaches neither the LAN nor the router, while
// the LAN still reaches the router.
TEST_F(Router, WithTheWanDownTheWanSideOpensNoConnection) {
  set({{"wan_proto", "static"}, {"wan_ipaddr", "10.9.0.300"}, {"wan_netmask", "255.255.255.0"}});
  cmd({"ip", "addr", "add", "10.9.0.2/24", "dev", "eth1"});
  cmd({"ip", "link", "set", "eth1", "up"});
  cmd({"ip", "netns", "exec", "client", "ip", "addr", "add", "192.168.1.100/24", "dev", "c0"});
  cmd({"ip", "netns", "exec", "client", "ip", "route", "add", "default", "via", "192.168.1.1"});
  cmd({"ip", "netns", "exec", "up", "ip", "route", "add", "192.168.1.0/24", "via", "10.9.0.2"});
  start_echo("client", "8000", "client");
  start_echo("", "80", "router");
  ASSERT_TRUE(sandbox::wait_until([] { return !http_get("client", "http://127.0.0.1:8000/").empty(); }));
  ASSERT_TRUE(sandbox::wait_until([] { return !http_get("", "http://127.0.0.1/").empty(); }));

  // With no acceleration engine the raw table marks traffic untracked: the
  // router's own connections upstream (a PPTP uplink, a name lookup) must
  // still get their answers.
  for (const char *sfe : {"0", "1"}) {
    nvram_set("sfe", sfe);
    start_firewall();
    ASSERT_EQ(sandbox::syslog_text().find("did not load"), std::string::npos) << sandbox::syslog_text();
    EXPECT_EQ(sandbox::read_file("/proc/sys/net/ipv4/ip_forward").value_or(""), "1\n");
    EXPECT_EQ(http_get("up", "http://192.168.1.100:8000/"), "") << sfe << saved_rules();
    EXPECT_EQ(http_get("up", "http://10.9.0.2/"), "") << sfe << saved_rules();
    EXPECT_EQ(http_get("up", "http://192.168.1.1/"), "") << sfe << saved_rules();
    EXPECT_EQ(http_get("client", "http://192.168.1.1/"), "router 192.168.1.100") << sfe << saved_rules();
    EXPECT_EQ(http_get("", "http://10.9.0.1/"), "upstream 10.9.0.2") << sfe << saved_rules();
  }
}

}  // namespace
