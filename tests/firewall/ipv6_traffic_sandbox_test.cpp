// IPv6 through the router under the DROP policies, with real traffic: the
// provider ("up", static 2001:db8:1::1 on the WAN link, Debian's dnsmasq
// sending router advertisements and leasing by DHCPv6) and a LAN client
// ("client" behind br0, which gets its address by SLAAC from the router's
// advertisements). What IPv6 needs passes; what the provider starts is
// refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"

namespace {

// Listens on every address, IPv6 and IPv4, and answers with one line.
constexpr const char *SERVER =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('::', int(sys.argv[1])))\n"
    "s.listen(8)\n"
    "while True:\n"
    "    c, a = s.accept()\n"
    "    c.sendall(b'hello\\n')\n"
    "    c.close()\n";

// "hello", "refused" (a reset or an ICMPv6 error) or "timeout" (dropped).
constexpr const char *CLIENT =
    "import socket, sys\n"
    "try:\n"
    "    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)\n"
    "    print(c.recv(16).decode().strip())\n"
    "except socket.timeout:\n"
    "    print('timeout')\n"
    "except OSError:\n"
    "    print('refused')\n";

std::vector<std::string> in_ns(const std::string &ns, std::vector<std::string> argv) {
  if (ns.empty()) return argv;
  std::vector<std::string> out = {"ip", "netns", "exec", ns};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void cmd(const std::vector<std::string> &argv) {
  sandbox::run_result r = sandbox::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

void spawn(const std::vector<std::string> &argv) {
  if (fork() == 0) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

std::string connect_from(const std::string &ns, const std::string &addr, int port) {
  sandbox::run_result r =
      sandbox::run(in_ns(ns, {"/usr/bin/python3", "/var/fw6/client.py", addr, std::to_string(port)}), {}, {}, 10000);
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string out_of(const std::vector<std::string> &argv) { return sandbox::run(argv).out; }

// Polls a command until its output contains text, for at most 15 s.
bool wait_for(const std::vector<std::string> &argv, const std::string &text) {
  for (int i = 0; i < 150; i++) {
    if (out_of(argv).find(text) != std::string::npos) return true;
    usleep(100000);
  }
  return false;
}

// The link-local address of an interface ("fe80::..."), "" when none.
std::string link_local(const std::string &ns, const std::string &ifname) {
  std::string out = out_of(in_ns(ns, {"ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "link"}));
  size_t at = out.find("fe80::");
  return at == std::string::npos ? "" : out.substr(at, out.find('/', at) - at);
}

std::string global_addr(const std::string &ns, const std::string &ifname) {
  std::string out = out_of(in_ns(ns, {"ip", "-6", "-o", "addr", "show", "dev", ifname, "scope", "global"}));
  size_t at = out.find("inet6 ");
  return at == std::string::npos ? "" : out.substr(at + 6, out.find('/', at) - at - 6);
}

class Ipv6Traffic : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    std::filesystem::create_directories("/var/fw6");
    ASSERT_TRUE(sandbox::write_file("/var/fw6/server.py", SERVER));
    ASSERT_TRUE(sandbox::write_file("/var/fw6/client.py", CLIENT));
    for (const auto &[k, v] : std::vector<std::pair<std::string, std::string>>{
             {"wk_mode", "gateway"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
             {"lan_netmask", "255.255.255.0"}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"},
             {"ipv6_enable", "1"}, {"filter", "on"}, {"log_enable", "0"}, {"sshd_port", "22"},
             {"http_lanport", "80"}, {"remote_management", "0"}, {"remote_mgt_ssh", "0"}})
      nvram_set(k, v);

    cmd({"ip", "link", "set", "lo", "up"});
    cmd({"ip", "netns", "add", "up"});
    cmd({"ip", "netns", "add", "client"});
    cmd({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "u0", "netns", "up"});
    cmd({"ip", "link", "add", "br0", "type", "bridge"});
    cmd({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "c0", "netns", "client"});
    cmd({"ip", "link", "set", "eth0", "master", "br0"});
    // The router forwards and still learns its default route from the provider.
    ASSERT_EQ(writeprocsysnet("ipv6/conf/all/forwarding", "1"), 0);
    ASSERT_EQ(writeprocsysnet("ipv6/conf/eth1/accept_ra", "2"), 0);
    cmd({"ip", "-6", "addr", "add", "2001:db8:1::2/64", "dev", "eth1"});
    cmd({"ip", "-6", "addr", "add", "2001:db8:2::1/64", "dev", "br0"});

    // The filter goes in before any link is up: nothing passes by it.
    start_firewall6(gather_fw_facts());
    std::string saved = out_of({"ip6tables-save", "-t", "filter"});
    ASSERT_NE(saved.find(":INPUT DROP"), std::string::npos) << saved;
    ASSERT_NE(saved.find("-j REJECT --reject-with icmp6-adm-prohibited"), std::string::npos) << saved;

    for (const char *ifn : {"eth1", "eth0", "br0"}) cmd({"ip", "link", "set", ifn, "up"});
    for (const char *ns : {"up", "client"}) cmd(in_ns(ns, {"ip", "link", "set", "lo", "up"}));
    cmd(in_ns("up", {"ip", "-6", "addr", "add", "2001:db8:1::1/64", "dev", "u0"}));
    cmd(in_ns("up", {"ip", "link", "set", "u0", "up"}));
    cmd(in_ns("up", {"ip", "-6", "route", "add", "2001:db8:2::/64", "via", "2001:db8:1::2"}));
    cmd(in_ns("client", {"ip", "link", "set", "c0", "up"}));

    std::filesystem::copy_file("/usr/sbin/dnsmasq", "/tmp/provider-dnsmasq");
    cmd(in_ns("up", {"/tmp/provider-dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=0",
                     "--interface=u0", "--bind-interfaces", "--enable-ra",
                     "--dhcp-range=2001:db8:1::100,2001:db8:1::1ff,64,1h", "--dhcp-leasefile=/tmp/up6.leases",
                     "--pid-file=/tmp/up6.pid", "-u", "root", "-g", "root"}));
    cmd({"/usr/sbin/dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--port=0", "--interface=br0",
         "--bind-interfaces", "--enable-ra", "--dhcp-range=2001:db8:2::,ra-only,64", "--pid-file=/tmp/lan6.pid",
         "-u", "root", "-g", "root"});
    for (const auto &[ns, port] : std::vector<std::pair<std::string, int>>{{"", 80}, {"", 22}, {"up", 80}, {"client", 80}})
      spawn(in_ns(ns, {"/usr/bin/python3", "/var/fw6/server.py", std::to_string(port)}));
  }
};

// True once no address of the interface is still in duplicate detection.
bool settled(const std::string &ns, const std::string &ifname) {
  for (int i = 0; i < 100; i++) {
    if (out_of(in_ns(ns, {"ip", "-6", "addr", "show", "dev", ifname, "tentative"})).empty()) return true;
    usleep(100000);
  }
  return false;
}

TEST_F(Ipv6Traffic, WorksUnderTheDropPoliciesAndRefusesTheProvider) {
  ASSERT_TRUE(settled("", "eth1"));
  ASSERT_TRUE(settled("up", "u0"));
  // WAN: neighbour discovery both ways (echo and its reply need it).
  EXPECT_EQ(sandbox::run({"busybox", "ping6", "-c", "1", "-W", "3", "2001:db8:1::1"}).status, 0);
  EXPECT_EQ(sandbox::run(in_ns("up", {"busybox", "ping6", "-c", "1", "-W", "3", "2001:db8:1::2"})).status, 0);
  // The provider's router advertisement gave the router its default route.
  EXPECT_TRUE(wait_for({"ip", "-6", "route", "show", "default"}, "proto ra")) << out_of({"ip", "-6", "route"});
  // The DHCPv6 client's lease: the provider's Advertise and Reply come from
  // its link-local address, which conntrack takes as new.
  sandbox::run_result dh = sandbox::run({"timeout", "20", "dhclient", "-6", "-1", "-lf", "/tmp/dh6.leases", "-pf",
                                         "/tmp/dh6.pid", "-sf", "/bin/true", "eth1"},
                                        {}, {}, 25000);
  EXPECT_EQ(dh.status, 0) << dh.err;
  std::string lease = sandbox::read_file("/tmp/dh6.leases").value_or("");
  EXPECT_NE(lease.find("iaaddr 2001:db8:1::1"), std::string::npos) << lease;

  // LAN: SLAAC from the router's advertisements.
  EXPECT_TRUE(wait_for(in_ns("client", {"ip", "-6", "addr", "show", "dev", "c0", "scope", "global", "-tentative"}),
                       "2001:db8:2:"))
      << out_of(in_ns("client", {"ip", "-6", "addr"}));
  std::string client = global_addr("client", "c0");
  ASSERT_FALSE(client.empty());

  // A LAN client reaches the provider.
  EXPECT_EQ(connect_from("client", "2001:db8:1::1", 80), "hello");
  // Nothing the provider starts gets in: not to the LAN host, not to the
  // router's web port, not to its SSH port by link-local address. The
  // same ports answer from the LAN.
  EXPECT_EQ(connect_from("up", client, 80), "refused");
  EXPECT_EQ(connect_from("up", "2001:db8:1::2", 80), "refused");
  std::string router_ll = link_local("", "eth1");
  ASSERT_FALSE(router_ll.empty());
  EXPECT_EQ(connect_from("up", router_ll + "%u0", 22), "refused");
  EXPECT_EQ(connect_from("client", "2001:db8:2::1", 80), "hello");
  EXPECT_EQ(connect_from("client", link_local("", "br0") + "%c0", 22), "hello");
  EXPECT_EQ(connect_from("", client, 80), "hello");
}

}  // namespace
