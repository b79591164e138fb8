// The three-namespace router of the end-to-end tests: "client" on the LAN
// behind br0 (port eth0), the router itself, and "up" on the WAN (eth1)
// with a DHCP and DNS server and a web server. Shared by the tests that
// need real traffic through the router.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "network/dns/dns.h"
#include "network/wan/wan.h"
#include "wan/wan_support.h"

namespace routertest {

using namespace wantest;

using namespace wantest;

// Answers every GET with the address the connection came from.
inline constexpr const char *ECHO_SERVER =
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

inline pid_t spawn(const std::vector<std::string> &argv) {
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
inline std::string http_get(const std::string &ns, const std::string &url) {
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

inline std::string saved_rules() { return sandbox::run({"iptables-save"}).out; }

// The echo server in a namespace ("" for the router itself).
inline void start_echo(const std::string &ns, const std::string &port, const std::string &name) {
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

}  // namespace routertest
