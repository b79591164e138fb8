// Real tunnels between namespaces, with a PKI made by openssl: the router
// as a client of a provider-side server, and as a server for a road
// warrior on the WAN side. Both ends run our generated configurations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "services/vpn/openvpn.h"
#include "services/vpn/vpn.h"
#include "support/sandbox.h"
#include "vpn/vpn_settings.h"

namespace {

// Runs one setup command and reports its error text. The ASSERT leaves only this function, so the
// test is marked as failed but goes on with its next step. argv must hold at least the program
// name.
void cmd(const std::vector<std::string> &argv) {
  auto r = sandbox::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// A CA, a server and a client certificate (with the key usages that
// remote-cert-tls checks), and a tls-crypt key.
constexpr const char kPki[] = R"(set -e
mkdir -p /tmp/pki && cd /tmp/pki
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca 2>/dev/null
for who in server client; do
  openssl req $ec -keyout $who.key -out $who.csr -subj /CN=$who 2>/dev/null
  [ $who = server ] && eku=serverAuth || eku=clientAuth
  printf 'keyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' $eku > $who.ext
  openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $who.crt -days 2 -extfile $who.ext 2>/dev/null
done
openvpn --genkey secret ta.key
)";

// Gives the text of a PKI file that SetUp made, as the settings hold the PEM text itself and not a
// path. A missing file gives an empty string, not a failure.
std::string pki(const char *file) {
  return sandbox::read_file(std::string("/tmp/pki/") + file).value_or("");
}

// ns with a veth pair: ours in the router (joined to br0 when given), the
// other end "v0" in ns with addr.
void peer_ns(const std::string &ns, const std::string &ours, const std::string &addr,
             const std::string &via, const std::string &bridge = "") {
  cmd({"ip", "netns", "add", ns});
  // The far end is created inside ns right away, so every namespace can have its own "v0" without
  // a clash of names in the router.
  cmd({"ip", "link", "add", ours, "type", "veth", "peer", "name", "v0", "netns", ns});
  cmd({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"});
  cmd({"ip", "netns", "exec", ns, "ip", "addr", "add", addr, "dev", "v0"});
  cmd({"ip", "netns", "exec", ns, "ip", "link", "set", "v0", "up"});
  // This must come after v0 has its address and is up, since the kernel refuses a gateway it
  // cannot reach. An empty via leaves the peer with its own subnet only.
  if (!via.empty()) cmd({"ip", "netns", "exec", ns, "ip", "route", "add", "default", "via", via});
  // The bridge must exist by now. Without one, the caller has to give the router's end an address
  // itself.
  if (!bridge.empty()) cmd({"ip", "link", "set", ours, "master", bridge});
  cmd({"ip", "link", "set", ours, "up"});
}

class OpenvpnTunnel : public testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: the steps below change links, addresses and files of the system they run
    // on.
    ASSERT_TRUE(sandbox::in_sandbox());
    // The hook scripts run nvram without our environment: the store is
    // the default one, which is the sandbox's own.
    unsetenv("NVRAM_WORK_DIR");
    unsetenv("NVRAM_FLASH_DIR");
    // This process may already have read the store under the old directories, so the cache has to
    // go once the variables are unset.
    nvram_reset_cache_for_tests();
    // The script runs under set -e, so a failing openssl or openvpn call shows up here as a status
    // other than 0.
    ASSERT_EQ(sandbox::run({"sh", "-c", kPki}).status, 0);
    cmd({"ln", "-sf", sandbox::nvram_bin(), "/usr/local/sbin/nvram"});
    // Other ends get their own process names, so the router's stops do
    // not reach them.
    cmd({"ln", "-sf", "/usr/sbin/openvpn", "/tmp/peervpn"});
    cmd({"ip", "link", "add", "br0", "type", "bridge"});
    cmd({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    cmd({"ip", "link", "set", "br0", "up"});
    // Without forwarding the kernel would pass nothing between br0, eth1 and the tunnel, and the
    // pings from the LAN side would fail.
    ASSERT_TRUE(sandbox::write_file("/proc/sys/net/ipv4/ip_forward", "1"));
  }
  // Polls a log until the text appears or the time is up. A file that does not exist yet reads as
  // empty and is simply tried again. The whole file is searched, so an old line matches too; a
  // caller that waits for a new one must remove the file first.
  static bool log_has(const std::string &file, const std::string &needle, int ms) {
    return sandbox::wait_until(
        [&] { return sandbox::read_file(file).value_or("").find(needle) != std::string::npos; },
        ms);
  }
  // Reads the kernel's count of packets received on a device inside ns, or gives -1 when the read
  // fails, as for a device that is not there. Only the difference between two calls means
  // something.
  static long rx_packets(const std::string &ns, const std::string &dev) {
    auto r = sandbox::run(
        {"ip", "netns", "exec", ns, "cat", "/sys/class/net/" + dev + "/statistics/rx_packets"});
    return r.status == 0 ? std::stol(r.out) : -1;
  }
  // Sends three requests. One reply is enough for success, so this tells whether a path exists,
  // not whether packets get lost.
  static bool ping(const std::string &ns, const std::string &to) {
    return sandbox::run(
               {"ip", "netns", "exec", ns, "busybox", "ping", "-c", "3", "-A", "-W", "3", to})
               .status == 0;
  }
  // Both ends get the same ta.key, because tls-crypt works with one shared key, while each has its
  // own certificate and private key from the one CA.
  static void server_keys() {
    vpncase::apply({{"openvpn_ca", pki("ca.crt")},
                    {"openvpn_crt", pki("server.crt")},
                    {"openvpn_key", pki("server.key")},
                    {"openvpn_tlsauth", pki("ta.key")}});
  }
  static void client_keys() {
    vpncase::apply({{"openvpncl_ca", pki("ca.crt")},
                    {"openvpncl_client", pki("client.crt")},
                    {"openvpncl_key", pki("client.key")},
                    {"openvpncl_tlsauth", pki("ta.key")}});
  }
};

// The test goes through one client's life: tunnel up with a policy line, stop and clean-up, then
// the general kill switch. The two PCs differ only in their address, so any difference in their
// path comes from the policy line.
TEST_F(OpenvpnTunnel, RouterAsClientSendsOnlyTheListedSourceThroughTheTunnel) {
  // Provider: the WAN peer, with a far host 203.0.113.5 and the VPN server.
  peer_ns("prov", "eth1", "10.99.0.1/24", "");
  cmd({"ip", "addr", "add", "10.99.0.2/24", "dev", "eth1"});
  cmd({"ip", "route", "add", "default", "via", "10.99.0.1"});
  // The far host is an address on the provider's own loopback, so it answers whether a ping came
  // through the tunnel or over the plain WAN link.
  cmd({"ip", "netns", "exec", "prov", "ip", "addr", "add", "203.0.113.5/32", "dev", "lo"});
  // The provider needs a way back to the LAN addresses. The pings of pc2 over the plain WAN rely
  // on it.
  cmd({"ip", "netns", "exec", "prov", "ip", "route", "add", "192.168.1.0/24", "via", "10.99.0.2"});
  peer_ns("pc1", "lan1", "192.168.1.50/24", "192.168.1.1", "br0");
  peer_ns("pc2", "lan2", "192.168.1.60/24", "192.168.1.1", "br0");

  // The provider's server: our server file, its hooks left out.
  vpncase::apply(vpncase::server_base());
  server_keys();
  vpncase::apply({{"openvpn_config", "push \"dhcp-option DNS 10.8.0.53\""}});
  std::string srv = openvpn_server_conf(false);
  for (const auto &[f, key] :
       std::vector<std::pair<const char *, const char *>>{{"ca.crt", "ca.crt"},
                                                          {"cert.pem", "server.crt"},
                                                          {"key.pem", "server.key"},
                                                          {"ta.key", "ta.key"}})
    ASSERT_TRUE(sandbox::write_file(std::string("/tmp/openvpn/") + f, pki(key)));
  // The configuration names these scripts, so they have to exist and be executable. They do
  // nothing, which keeps the provider's side from changing the router's rules and settings.
  for (const char *f : {"clcon.sh", "cldiscon.sh", "route-up.sh", "route-down.sh"}) {
    ASSERT_TRUE(sandbox::write_file(std::string("/tmp/openvpn/") + f, "#!/bin/sh\nexit 0\n"));
    cmd({"chmod", "700", std::string("/tmp/openvpn/") + f});
  }
  cmd({"mkdir", "-p", "/tmp/openvpn/ccd"});
  ASSERT_TRUE(sandbox::write_file("/tmp/openvpn/openvpn.conf", srv));
  cmd({"ip", "netns", "exec", "prov", "/tmp/peervpn", "--config", "/tmp/openvpn/openvpn.conf",
       "--daemon", "--log", "/tmp/prov.log"});
  // The server must be ready before the router's client starts, or the client's own time limit
  // would include this start.
  ASSERT_TRUE(log_has("/tmp/prov.log", "Initialization Sequence Completed", 15000))
      << sandbox::read_file("/tmp/prov.log").value_or("");

  // The router: client of 10.99.0.1; only 192.168.1.50 goes through.
  ASSERT_TRUE(sandbox::write_file("/tmp/resolv.dnsmasq", "nameserver 10.99.0.1\n"));
  // The LAN's DNS server reads the resolver file as the router's does.
  cmd({"dnsmasq", "--conf-file=/dev/null", "--port=5353", "--listen-address=127.0.0.1",
       "--bind-interfaces", "--resolv-file=/tmp/resolv.dnsmasq", "--log-facility=/tmp/dnsmasq.log",
       "--pid-file=/tmp/dnsmasq-test.pid"});
  // Fixes the starting point: dnsmasq is using the provider's resolver before the tunnel changes
  // the file.
  ASSERT_TRUE(log_has("/tmp/dnsmasq.log", "using nameserver 10.99.0.1#53", 5000));
  vpncase::apply(vpncase::client_base());
  client_keys();
  vpncase::apply({{"openvpncl_remoteip", "10.99.0.1"},
                  {"openvpncl_spbr", "1"},
                  {"openvpncl_route", "192.168.1.50"},
                  {"openvpncl_killswitch", "1"},
                  {"wan_ifname", "eth1"},
                  {"wan_gateway", "10.99.0.1"}});
  start_openvpn();
  // The gateway file shows that the tunnel is up and its hook has run. The checks below read what
  // that hook leaves behind, so they cannot start earlier.
  ASSERT_TRUE(log_has("/tmp/gateway.txt", "10.8.0.1", 20000)) << sandbox::syslog_text();

  EXPECT_EQ(sandbox::read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 10.8.0.53\n");
  EXPECT_EQ(sandbox::read_file("/tmp/resolv.dnsmasq_isp").value_or(""), "nameserver 10.99.0.1\n");
  // Asked through the nvram program, so this is the stored value as another process sees it, with
  // the blank that follows each address.
  EXPECT_EQ(sandbox::run_nvram({"get", "openvpn_get_dns"}).out, "10.8.0.53 \n");
  EXPECT_TRUE(log_has("/tmp/dnsmasq.log", "using nameserver 10.8.0.53#53", 5000));
  std::string table = sandbox::run({"ip", "route", "show", "table", "10"}).out;
  EXPECT_NE(table.find("0.0.0.0/1 via 10.8.0.1"), std::string::npos) << table;
  // This entry is the least specific in the table, so it takes effect only when the tunnel's
  // routes are gone: the listed source then gets an error instead of leaving over the WAN.
  EXPECT_NE(table.find("prohibit default"), std::string::npos) << table;

  // Three readings around two pings: the first difference belongs to pc1 and the second to pc2.
  // Both pings must succeed, so pc2 is shown to reach the host by another way, not to be cut off.
  long before = rx_packets("prov", "tun2");
  EXPECT_TRUE(ping("pc1", "203.0.113.5"));
  long after_pc1 = rx_packets("prov", "tun2");
  EXPECT_TRUE(ping("pc2", "203.0.113.5"));
  long after_pc2 = rx_packets("prov", "tun2");
  EXPECT_GE(after_pc1 - before, 3) << "the listed client's pings did not take the tunnel";
  EXPECT_EQ(after_pc2 - after_pc1, 0) << "an unlisted client's pings took the tunnel";

  // Down: the provider's resolvers are back, table 10 and its rules gone.
  EXPECT_EQ(sandbox::run_service({"openvpn", "stop"}).status, 0);
  EXPECT_EQ(sandbox::read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 10.99.0.1\n");
  // The provider's resolver is also in the log from the start, so finding it alone proves nothing.
  // The search begins at the last line about the VPN resolver and accepts only a later one.
  EXPECT_TRUE(sandbox::wait_until(
      [] {
        std::string log = sandbox::read_file("/tmp/dnsmasq.log").value_or("");
        size_t vpn = log.rfind("using nameserver 10.8.0.53#53");
        return vpn != std::string::npos &&
               log.find("using nameserver 10.99.0.1#53", vpn) != std::string::npos;
      },
      5000))
      << sandbox::read_file("/tmp/dnsmasq.log").value_or("");
  EXPECT_EQ(sandbox::run_nvram({"get", "openvpn_get_dns"}).out, "");
  EXPECT_EQ(sandbox::run({"ip", "route", "show", "table", "10"}).out, "");
  EXPECT_EQ(sandbox::run({"ip", "rule", "show"}).out.find("lookup 10"), std::string::npos);
  // No file here means that the tun1 device itself is gone, not just down.
  EXPECT_FALSE(sandbox::read_file("/sys/class/net/tun1/operstate"));

  // The general kill switch, through two WAN-up cycles: one DROP while the
  // client runs, which stops the LAN's traffic to the WAN; none after the
  // stop.
  vpncase::apply({{"openvpncl_spbr", "0"}, {"openvpncl_route", ""}});
  unlink("/tmp/gateway.txt");
  // Each round is a stop and a start as on a WAN-up. A start that added its rule without the stop
  // removing the old one would leave two after the second round.
  for (int i = 0; i < 2; i++) {
    stop_openvpn_wandone();
    start_openvpn();
  }
  ASSERT_FALSE(sandbox::pids_named("openvpn").empty());
  std::string filter = sandbox::run({"iptables-save", "-t", "filter"}).out;
  // First and last match at the same place means there is at most one rule. With no rule both are
  // npos and equal as well, so the next check is needed to prove there is one.
  EXPECT_EQ(filter.find("-A FORWARD -o eth1 -j DROP"), filter.rfind("-A FORWARD -o eth1 -j DROP"))
      << filter;
  EXPECT_NE(filter.find("-A FORWARD -o eth1 -j DROP"), std::string::npos) << filter;
  // The same ping works again after the stop below, which shows that the DROP rule was the cause
  // and not a broken path.
  EXPECT_FALSE(ping("pc2", "203.0.113.5"));
  EXPECT_EQ(sandbox::run_service({"openvpn", "stop"}).status, 0);
  filter = sandbox::run({"iptables-save", "-t", "filter"}).out;
  EXPECT_EQ(filter.find("-j DROP"), std::string::npos) << filter;
  EXPECT_TRUE(ping("pc2", "203.0.113.5"));
}

// The road warrior gets no default route, so it can reach the LAN only through the route the
// server pushes. The test covers the login, the rules of the hooks, a firewall restart and the
// stop, in that order, with one tunnel kept up from the right login on.
TEST_F(OpenvpnTunnel, RouterAsServerLetsTheRightPasswordReachTheLan) {
  peer_ns("road", "eth1", "10.99.0.50/24", "");
  cmd({"ip", "addr", "add", "10.99.0.2/24", "dev", "eth1"});
  peer_ns("lanhost", "lan1", "192.168.1.20/24", "192.168.1.1", "br0");
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/service"));
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/get_wanface", {.out = "eth1\n"}));

  vpncase::apply(vpncase::server_base());
  server_keys();
  // The star in alice's password is deliberate: a shell would read it as a pattern if the login
  // script compared it carelessly. The number 2 covers both entries of the list.
  vpncase::apply({{"openvpn_enuserpass", "1"},
                  {"openvpn_userpassnum", "2"},
                  {"openvpn_userpass", "alice=s3cr*t bob=b0b"},
                  {"openvpn_redirgate", "2"},
                  {"openvpn_allowcnlan", "1"},
                  {"openvpn_allowcnwan", "1"},
                  {"openvpn_mit", "1"}});
  start_openvpnserversys();  // bound to the WAN: this one does nothing
  // No configuration file means that the call above stopped before writing anything.
  EXPECT_FALSE(sandbox::read_file("/tmp/openvpn/openvpn.conf"));
  start_openvpnserverwan();
  ASSERT_TRUE(sandbox::wait_for_log("Initialization Sequence Completed", 15000))
      << sandbox::syslog_text();
  // The router's server runs under its own process name, so it can be told apart from the router's
  // client and from peervpn.
  EXPECT_FALSE(sandbox::pids_named("openvpnserver").empty());

  // The road warrior: our client file, with its router hooks left out.
  vpncase::apply(vpncase::client_base());
  vpncase::apply({{"openvpncl_remoteip", "10.99.0.2"},
                  {"openvpncl_upauth", "1"},
                  {"openvpncl_user", "alice"},
                  {"openvpncl_pass", "s3cr*t"}});
  // Built from the store while the client's settings are in it. The PKI files are written by hand
  // below, because the router's own client start is not used here.
  std::string conf = openvpn_client_conf();
  for (const auto &[f, key] :
       std::vector<std::pair<const char *, const char *>>{{"ca.crt", "ca.crt"},
                                                          {"client.crt", "client.crt"},
                                                          {"client.key", "client.key"},
                                                          {"ta.key", "ta.key"}})
    ASSERT_TRUE(sandbox::write_file(std::string("/tmp/openvpncl/") + f, pki(key)));
  for (const char *f : {"route-up.sh", "route-down.sh"}) {
    ASSERT_TRUE(sandbox::write_file(std::string("/tmp/openvpncl/") + f, "#!/bin/sh\nexit 0\n"));
    cmd({"chmod", "700", std::string("/tmp/openvpncl/") + f});
  }
  ASSERT_TRUE(sandbox::write_file("/tmp/openvpncl/openvpn.conf", conf));
  // Makes one login attempt. The old log is removed so that its lines cannot satisfy the next
  // wait. Status 0 says only that the daemon started; whether the login worked has to be read from
  // the log.
  auto connect = [](const std::string &pass) {
    sandbox::write_file("/tmp/openvpncl/credentials", "alice\n" + pass + "\n");
    unlink("/tmp/road.log");
    return sandbox::run({"ip", "netns", "exec", "road", "/tmp/peervpn", "--config",
                         "/tmp/openvpncl/openvpn.conf", "--daemon", "--log", "/tmp/road.log"});
  };

  // A wrong password, and one that only matches as a pattern, are refused.
  for (const char *wrong : {"s3cret", "s3cr?t"}) {
    // Read as a pattern, the stored "s3cr*t" would match both words. "s3cr?t" would also match the
    // stored text if the sent word were taken as the pattern, so the two together cover a mix-up
    // on either side.
    SCOPED_TRACE(wrong);
    ASSERT_EQ(connect(wrong).status, 0);
    EXPECT_TRUE(log_has("/tmp/road.log", "AUTH_FAILED", 20000))
        << sandbox::read_file("/tmp/road.log").value_or("");
    // The refused client must have ended before the next attempt, as both use the same
    // configuration and log file.
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("peervpn").empty(); }, 10000));
  }
  EXPECT_EQ(sandbox::syslog_text().find("s3cr*t"), std::string::npos)
      << "the password reached the log";

  ASSERT_EQ(connect("s3cr*t").status, 0);
  ASSERT_TRUE(log_has("/tmp/road.log", "Initialization Sequence Completed", 20000))
      << sandbox::read_file("/tmp/road.log").value_or("");
  std::string road_routes = sandbox::run({"ip", "netns", "exec", "road", "ip", "route"}).out;
  // This route was pushed by the server. It is the LAN's network with the server's tunnel address
  // as the gateway.
  EXPECT_NE(road_routes.find("192.168.1.0/24 via 10.8.0.1"), std::string::npos) << road_routes;
  EXPECT_TRUE(ping("road", "192.168.1.20"));
  EXPECT_EQ(nvram_safe_get("dnsmasq_addifvpn"), "tun2");

  // The firewall reruns the script after each load: still one of each.
  ASSERT_TRUE(sandbox::read_file("/tmp/openvpnsrv_fw.sh"));
  // Running the script again must replace its rules, not add to them. Without that the counts
  // below would be 3 after the first run and these two.
  for (int i = 0; i < 2; i++) cmd({"/bin/sh", "/tmp/openvpnsrv_fw.sh"});
  std::string nat = sandbox::run({"iptables-save", "-t", "nat"}).out;
  std::string raw = sandbox::run({"iptables-save", "-t", "raw"}).out;
  auto count = [](const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(nat, "-A POSTROUTING -s 10.8.0.0/24 -o br+ -j MASQUERADE"), 1) << nat;
  EXPECT_EQ(count(nat, "-A POSTROUTING -s 10.8.0.0/24 -o eth1 -j MASQUERADE"), 1) << nat;
  EXPECT_EQ(count(raw, "! -i tun2 -j DROP"), 1) << raw;

  // A real firewall restart: the ruleset is rebuilt, the script rerun, and
  // the tunnel still reaches the LAN through it.
  vpncase::apply({{"wk_mode", "gateway"},
                  {"lan_ifname", "br0"},
                  {"wan_proto", "dhcp"},
                  {"wan_ifname", "eth1"},
                  {"wan_ipaddr", "10.99.0.2"},
                  {"wan_netmask", "255.255.255.0"},
                  {"filter", "on"},
                  {"block_wan", "1"},
                  {"sfe", "0"}});
  auto fw = sandbox::run_service({"firewall", "start"});
  EXPECT_EQ(fw.status, 0) << fw.err;
  std::string filter = sandbox::run({"iptables-save", "-t", "filter"}).out;
  // The counts below would also hold if the restart had done nothing, since the rules from before
  // would still be there. This line of the ruleset shows that it was really loaded.
  ASSERT_NE(filter.find("-A FORWARD -j DROP"), std::string::npos) << "no ruleset loaded:\n"
                                                                  << filter;
  nat = sandbox::run({"iptables-save", "-t", "nat"}).out;
  raw = sandbox::run({"iptables-save", "-t", "raw"}).out;
  EXPECT_EQ(count(nat, "-A POSTROUTING -s 10.8.0.0/24 -o br+ -j MASQUERADE"), 1) << nat;
  EXPECT_EQ(count(nat, "-A POSTROUTING -s 10.8.0.0/24 -o eth1 -j MASQUERADE"), 1) << nat;
  EXPECT_EQ(count(raw, "! -i tun2 -j DROP"), 1) << raw;
  EXPECT_TRUE(ping("road", "192.168.1.20"));

  // Down: the hooks take their rules with them; no secret stays.
  stop_openvpnserverwan();
  // The stop may return before the process has ended, so this waits for it, and with it for the
  // hooks, before the rules are read.
  EXPECT_TRUE(
      sandbox::wait_until([] { return sandbox::pids_named("openvpnserver").empty(); }, 5000));
  nat = sandbox::run({"iptables-save", "-t", "nat"}).out;
  // Looks for the bare target name, so a MASQUERADE rule left on either interface would be found.
  EXPECT_EQ(count(nat, "MASQUERADE"), 0) << nat;
  // The user list, the private key, the login script and the configuration must all be gone from
  // /tmp/openvpn after the stop.
  for (const char *f : {"openvpn-auth", "key.pem", "quickAuth.sh", "openvpn.conf"})
    EXPECT_FALSE(sandbox::read_file(std::string("/tmp/openvpn/") + f)) << f;
  // The road warrior's client is still running, and the server's stop does not reach it. It may
  // also have ended by itself, so a missing pid file or process must not fail the test.
  cmd({"sh", "-c", "kill $(cat /var/run/openvpncl.pid) 2>/dev/null || true"});
}

}  // namespace
