// The OpenVPN files against Debian's openvpn, the password check as the
// daemon runs it, and the client handler's rules against the real ip and
// iptables.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "services/vpn/openvpn.h"
#include "services/vpn/vpn.h"
#include "support/sandbox.h"
#include "vpn/vpn_settings.h"

namespace {

// Every absolute path the file names exists (a folder for the ccd one, an
// executable for scripts), so openvpn's file checks pass and only its
// option checks speak.
void create_named_files(const std::string &conf) {
  // Each pass handles one path and moves pos to its end. A path that closes the text without a
  // space or newline sets pos to npos, and the next find then ends the loop.
  size_t pos = 0;
  while ((pos = conf.find("/tmp/", pos)) != std::string::npos) {
    size_t end = conf.find_first_of(" \n", pos);
    std::string path = conf.substr(pos, end - pos);
    pos = end;
    if (path.ends_with("/ccd")) {
      sandbox::run({"mkdir", "-p", path});
    } else if (!sandbox::read_file(path)) {
      // Only a path that cannot be read yet gets dummy contents, so a file a test has already
      // placed is kept. Scripts get a body that exits with 0.
      sandbox::write_file(path, path.ends_with(".sh") ? "#!/bin/sh\nexit 0\n" : "dummy\n");
      sandbox::run({"chmod", "700", path});
    }
  }
}

// openvpn parses every option (and checks the files they name) before any
// key is loaded or socket opened; its log then shows the version banner.
// An option error ends it before that.
std::string parse_error(const std::string &conf) {
  create_named_files(conf);
  sandbox::write_file("/tmp/check.conf", conf);
  // A log left by an earlier call would otherwise be read as the result of this one.
  unlink("/tmp/check.log");
  // Errors in the file itself come before --log is taken, on stderr.
  auto r = sandbox::run({"openvpn", "--config", "/tmp/check.conf", "--log", "/tmp/check.log"}, {},
                        {}, 8000);
  // Output and log are joined because an error can land in either, depending on how far the
  // parsing came.
  std::string log = r.out + r.err + sandbox::read_file("/tmp/check.log").value_or("");
  // An option error decides on its own, even when the banner is there too. The text is returned
  // whole so that a failing test can show why.
  if (log.find("Options error") != std::string::npos || log.find("OpenVPN 2.") == std::string::npos)
    return log;
  return "";
}

class OpenvpnPeer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

TEST_F(OpenvpnPeer, RefusesWhatTheChecksKeepOut) {
  // The counter-check for the config tests below: without it, their empty results could mean that
  // parse_error notices nothing. Refused are a static key with TLS client mode, a static key with
  // server mode, fragment over TCP, and an unknown option.
  for (const char *conf : {"dev tun1\nsecret /tmp/k\ntls-client\n",
                           "dev tun1\nsecret /tmp/k\nserver 10.8.0.0 255.255.255.0\n",
                           "dev tun1\nproto tcp-client\nremote 10.0.0.1 1194\nfragment 1300\n",
                           "dev tun1\nbogus-option\n"}) {
    SCOPED_TRACE(conf);
    EXPECT_NE(parse_error(conf), "");
  }
}

// The settings that select one way of keying the tunnel, for both ends. They are applied on top of
// the base settings, so a row lists only what differs; the name appears in the trace.
struct key_mode {
  const char *name;
  vpncase::settings client, server;
};

const key_mode kKeyModes[] = {
    {"tls-auth", {{"openvpncl_tls_btn", "0"}}, {{"openvpn_tls_btn", "0"}}},
    {"tls-crypt",
     {{"openvpncl_tls_btn", "1"}},
     {{"openvpn_tls_btn", "1"}, {"openvpn_dh_btn", "0"}, {"openvpn_dh", "dh"}}},
    {"pkcs12",
     {{"openvpncl_pkcs", "1"}, {"openvpncl_pkcs12", "p12"}},
     {{"openvpn_pkcs", "1"}, {"openvpn_pkcs12", "p12"}, {"openvpn_crl", "crl"}}},
    {"static",
     {{"openvpncl_tls_btn", "2"}, {"openvpncl_static", "k"}, {"openvpncl_cipher", "AES-256-CBC"}},
     {{"openvpn_tls_btn", "2"}, {"openvpn_static", "k"}, {"openvpn_cipher", "AES-256-CBC"}}},
};

// Four key modes times four two-way choices make 64 configurations, each parsed by a real openvpn.
TEST_F(OpenvpnPeer, ParsesEveryClientConfig) {
  for (const key_mode &km : kKeyModes)
    for (const char *tuntap : {"tun", "tap"})
      for (const char *proxy : {"", "tcp"})
        for (const char *spbr : {"0", "1"})
          for (const char *upauth : {"0", "1"}) {
            SCOPED_TRACE(std::string(km.name) + " " + tuntap + " proxy/tcp=" + proxy +
                         " spbr=" + spbr + " upauth=" + upauth);
            // Settings left from the pass before, such as a static key, would otherwise leak into
            // this combination.
            nvram_clear();
            vpncase::apply(vpncase::client_base());
            vpncase::apply(km.client);
            // The fragment size is set in each pass, also in those that switch to tcp-client
            // below. RefusesWhatTheChecksKeepOut shows that openvpn rejects fragment over TCP, so
            // those passes succeed only if openvpn_client_conf leaves it out.
            vpncase::apply({{"openvpncl_tuntap", tuntap},
                            {"openvpncl_spbr", spbr},
                            {"openvpncl_route", "192.168.1.50"},
                            {"openvpncl_upauth", upauth},
                            {"openvpncl_user", "bob"},
                            {"openvpncl_pass", "pw"},
                            {"openvpncl_fragment", "1300"},
                            {"openvpncl_mssfix", "1"},
                            {"openvpncl_multirem", "1"},
                            {"openvpncl_remoteip2", "vpn.example"},
                            {"openvpncl_remoteport2", "443"},
                            {"openvpncl_dc1", "AES-256-GCM"},
                            {"openvpncl_dc2", "CHACHA20-POLY1305"}});
            // Applied last so that the protocol replaces the one set before. An HTTP proxy needs a
            // TCP tunnel, so the two settings go together.
            if (*proxy)
              vpncase::apply({{"openvpncl_proto", "tcp-client"},
                              {"openvpncl_config", "http-proxy 10.0.0.9 3128\nhttp-proxy-retry"}});
            std::string conf = openvpn_client_conf();
            EXPECT_EQ(parse_error(conf), "") << conf;
          }
}

// Four key modes, two device types, two proxy values, three gateway modes and two login choices
// make 96 configurations.
TEST_F(OpenvpnPeer, ParsesEveryServerConfig) {
  for (const key_mode &km : kKeyModes)
    for (const char *tuntap : {"tun", "tap"})
      for (const char *proxy : {"0", "1"})
        for (const char *redirgate : {"0", "1", "2"})
          for (const char *userpass : {"0", "1"}) {
            SCOPED_TRACE(std::string(km.name) + " " + tuntap + " proxy=" + proxy +
                         " redirgate=" + redirgate + " userpass=" + userpass);
            // The rows set different keys, so the store is emptied before each pass; otherwise the
            // pkcs12 row's settings would still be there for the static one.
            nvram_clear();
            vpncase::apply(vpncase::server_base());
            vpncase::apply(km.server);
            vpncase::apply({{"openvpn_tuntap", tuntap},
                            {"openvpn_proxy", proxy},
                            {"openvpn_redirgate", redirgate},
                            {"openvpn_enuserpass", userpass},
                            {"openvpn_userpassnum", "1"},
                            {"openvpn_userpass", "alice=pw"},
                            {"openvpn_cl2cl", "1"},
                            {"ipv6_enable", "1"},
                            {"openvpn_v6netmask", "fd00:8::/64"},
                            {"openvpn_mtu", "1400"}});
            std::string conf = openvpn_server_conf(false);
            EXPECT_EQ(parse_error(conf), "") << conf;
          }
}

// quickAuth.sh as openvpn runs it: user and password in the environment.
TEST_F(OpenvpnPeer, PasswordCheckIsLiteral) {
  // The passwords hold characters that a shell or a pattern match would treat specially: a star,
  // brackets, a backslash and a leading dash. The C++ text "a\\b" is the three characters a\b.
  vpncase::apply({{"openvpn_userpass", "alice=s3cr*t bob=[ab] carol=a\\b dave=-x erin=p"},
                  {"openvpn_userpassnum", "5"}});
  // frank is added by hand as a user whose password is empty, to show that such an entry lets
  // nobody in, not even with an empty password.
  ASSERT_TRUE(
      sandbox::write_file("/tmp/openvpn/openvpn-auth", openvpn_server_auth_file() + "frank \n"));
  ASSERT_TRUE(sandbox::write_file("/tmp/openvpn/quickAuth.sh", openvpn_server_quickauth()));
  // The refused values are near misses that pass if the stored password is taken as a pattern:
  // s3crXt fits s3cr*t, and a fits [ab]. ab would fit a\b if the shell ate the backslash. The user
  // names * and "alice bob" try the same on the name.
  const struct {
    const char *user, *pass;
    bool ok;
  } cases[] = {
      {"alice", "s3cr*t", true}, {"alice", "s3crXt", false},
      {"alice", "*", false},     {"alice", "s3cr*t ", false},
      {"bob", "[ab]", true},     {"bob", "a", false},
      {"carol", "a\\b", true},   {"carol", "ab", false},
      {"dave", "-x", true},      {"dave", "", false},
      {"erin", "p", true},       {"erin", "P", false},
      {"frank", "", false},      {"frank", " ", false},
      {"mallory", "p", false},   {"*", "p", false},
      {"", "", false},           {"alice bob", "s3cr*t", false},
  };
  // Shells differ in how they treat backslashes and options, so each case runs in both.
  for (const char *shell : {"/bin/sh", "busybox"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(shell) + " " + c.user + " / " + c.pass);
      // busybox needs the applet's name as its first argument, while /bin/sh takes the script
      // directly.
      std::vector<std::string> argv =
          std::string(shell) == "busybox"
              ? std::vector<std::string>{"busybox", "sh", "/tmp/openvpn/quickAuth.sh"}
              : std::vector<std::string>{"/bin/sh", "/tmp/openvpn/quickAuth.sh"};
      auto r = sandbox::run(argv,
                            {std::string("username=") + c.user, std::string("password=") + c.pass});
      // A refusal must be exactly 1, so a script that breaks with another status, such as 2 for a
      // syntax error, does not pass as one.
      EXPECT_EQ(r.status, c.ok ? 0 : 1) << r.err;
      // The password must not show up in the output. An empty text is found in any string, so for
      // an empty password a byte that should not occur is searched for instead.
      EXPECT_EQ(r.out.find(c.pass[0] ? c.pass : "\x01"), std::string::npos);
    }
  }
}

// The client handler with a daemon that dies at once (its keys are dummies):
// the rules it leaves must still be right, and a stop must clear them.
class OpenvpnRules : public OpenvpnPeer {
 protected:
  // Counts places where the needle occurs as plain text, not whole lines. Tests expect exactly 1
  // to catch doubled rules and 0 to show that they are gone.
  static int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
  }
  // Reads the filter table only; tests that need nat or raw run iptables-save for those
  // themselves.
  static std::string save() { return sandbox::run({"iptables-save", "-t", "filter"}).out; }
  static std::string rules() { return sandbox::run({"ip", "rule", "show"}).out; }
};

TEST_F(OpenvpnRules, KillSwitchOnceAndGoneAfterStop) {
  vpncase::apply(vpncase::client_base());
  vpncase::apply({{"openvpncl_killswitch", "1"},
                  {"wan_ifname", "eth1"},
                  {"openvpncl_upauth", "1"},
                  {"openvpncl_user", "bob"},
                  {"openvpncl_pass", "pw"}});
  // Three rounds of stop and start, then one start with no stop before it. A rule added without
  // first checking for or removing the old one would be counted more than once.
  for (int i = 0; i < 3; i++) {
    stop_openvpn_wandone();
    start_openvpn();
  }
  start_openvpn();
  EXPECT_EQ(count(save(), "-A FORWARD -o eth1 -j DROP"), 1) << save();
  // User and password stand on a line each, the form openvpn reads from an auth-user-pass file.
  EXPECT_EQ(sandbox::read_file("/tmp/openvpncl/credentials").value_or(""), "bob\npw\n");
  // The daemon died on its dummy keys; the stop clears up all the same.
  ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("openvpn").empty(); }, 10000));
  // Set by hand, since the dead daemon never received a DNS server; the stop has to remove it.
  nvram_set("openvpn_get_dns", "10.8.0.53");
  stop_openvpn();
  // The needle is wider than the one above: no drop rule of any form may stay in the filter table.
  EXPECT_EQ(count(save(), "-j DROP"), 0) << save();
  for (const char *f : {"credentials", "client.key", "openvpn.conf", "policy_ips"})
    EXPECT_FALSE(sandbox::read_file(std::string("/tmp/openvpncl/") + f)) << f;
  EXPECT_FALSE(nvram_get("openvpn_get_dns"));
}

TEST_F(OpenvpnRules, EmptyWanInterfaceMakesNoRule) {
  vpncase::apply(vpncase::client_base());
  // With an empty name there is no interface to tie the drop rule to. The check below looks for
  // any DROP, and the log must say why there is none.
  vpncase::apply({{"openvpncl_killswitch", "1"}, {"wan_ifname", ""}});
  start_openvpn();
  EXPECT_EQ(count(save(), "DROP"), 0) << save();
  EXPECT_TRUE(sandbox::wait_for_log("no WAN interface"));
}

TEST_F(OpenvpnRules, PolicyLinesBecomeRulesOnlyWhenChecked) {
  vpncase::apply(vpncase::client_base());
  // Eight lines, three of them usable: the /24 network, "iif br1" and the one with source and
  // port. The comment, the two lines with shell text, the octet 300 and the prefix length 33 must
  // give no rule. The two adjacent literals around touch join into a single line.
  vpncase::apply({{"openvpncl_spbr", "1"},
                  {"openvpncl_killswitch", "1"},
                  {"wan_gateway", "10.99.0.1"},
                  {"openvpncl_route",
                   "192.168.1.0/24\n# skip me\niif br1; touch /tmp/pwned\n$(touch "
                   "/tmp/pwned2)\n192.168.1.300\n"
                   "10.0.0.1/33\niif br1\nfrom 10.5.0.0/16 dport 443\n"}});
  start_openvpn();
  std::string r = rules();
  // One rule for each usable line; a higher number means that a bad line came through.
  EXPECT_EQ(count(r, "lookup 10"), 3) << r;
  EXPECT_NE(r.find("from 192.168.1.0/24 lookup 10"), std::string::npos) << r;
  // ip prints "from all" for a rule that names no source, so the bare interface line is looked for
  // in this form.
  EXPECT_NE(r.find("from all iif br1 "), std::string::npos) << r;
  EXPECT_NE(r.find("from 10.5.0.0/16 dport 443 lookup 10"), std::string::npos) << r;
  // The kill switch for policy routing: a packet sent to table 10 that finds no better route there
  // is refused and does not fall through to the main table.
  EXPECT_NE(sandbox::run({"ip", "route", "show", "table", "10"}).out.find("prohibit default"),
            std::string::npos);
  // The files would exist only if text from the list had been run by a shell.
  EXPECT_FALSE(sandbox::read_file("/tmp/pwned"));
  EXPECT_FALSE(sandbox::read_file("/tmp/pwned2"));
  EXPECT_TRUE(sandbox::wait_for_log("ip rule iif br1; touch /tmp/pwned has NO valid IP address"));
  // The list is logged on one line: its entries do not forge lines of their own.
  EXPECT_TRUE(sandbox::wait_for_log("PBR killswitch is active using: 192.168.1.0/24 # skip me iif br1; "))
      << sandbox::syslog_text();
  // The route-up script names only checked sources.
  std::string up = sandbox::read_file("/tmp/openvpncl/route-up.sh").value_or("");
  // The path appears in both hostile lines, so one search covers them both.
  EXPECT_EQ(up.find("pwned"), std::string::npos);
  stop_openvpn();
  // The stop must remove all three rules although the daemon is no longer needed to be alive for
  // it.
  EXPECT_EQ(count(rules(), "lookup 10"), 0) << rules();
}

// The client's hooks as the daemon runs them, with values from a hostile
// server: only addresses reach the resolver file and the firewall script.
TEST_F(OpenvpnRules, PushedValuesAreCheckedBeforeTheyReachFiles) {
  // The hook scripts call nvram by name; the link lets them find it in the PATH given below.
  ASSERT_EQ(sandbox::run({"ln", "-sf", sandbox::nvram_bin(), "/usr/local/sbin/nvram"}).status, 0);
  // Makes the WAN interface eth1 for the scripts, the name that the firewall checks further down
  // expect.
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/get_wanface", {.out = "eth1\n"}));
  // The resolver file as it is before the tunnel comes up; route-down has to bring this content
  // back.
  ASSERT_TRUE(sandbox::write_file("/tmp/resolv.dnsmasq", "nameserver 10.99.0.1\n"));
  ASSERT_TRUE(sandbox::write_file("/tmp/openvpncl/openvpn.conf", "\n"));
  vpncase::apply(vpncase::client_base());
  // The list holds one line of each kind, a source address, an interface and a port, so that each
  // can be followed to its own firewall rule.
  vpncase::apply({{"openvpncl_spbr", "2"},
                  {"openvpncl_route", "192.168.1.50\niif br1\ndport 8443\n"},
                  {"openvpncl_killswitch", "1"},
                  {"openvpncl_splitdns", "1"},
                  {"openvpncl_mit", "1"},
                  {"wan_dns", "10.99.0.1"},
                  {"wan_gateway", "10.99.0.1"}});
  // The scripts are generated from the settings above, so these must be complete before this
  // point.
  ASSERT_TRUE(sandbox::write_file("/tmp/ru.sh", openvpn_client_route_up()));
  ASSERT_TRUE(sandbox::write_file("/tmp/rd.sh", openvpn_client_route_down()));
  // The store the scripts' nvram reaches is this test's.
  const std::vector<std::string> env = {
      "NVRAM_WORK_DIR=" + std::string(getenv("NVRAM_WORK_DIR")),
      "NVRAM_FLASH_DIR=" + std::string(getenv("NVRAM_FLASH_DIR")),
      "PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin",
      "dev=tun1",
      "ifconfig_local=10.8.0.2",
      "ifconfig_netmask=255.255.255.0;touch /tmp/pwn3",
      "route_vpn_gateway=10.8.0.1",
      "foreign_option_1=dhcp-option DNS 10.8.0.53",
      "foreign_option_2=dhcp-option DNS 1.2.3.4;touch${IFS}/tmp/pwn",
      "foreign_option_3=dhcp-option DNS $(touch /tmp/pwn2)",
      "foreign_option_4=dhcp-option DNS 10.8.0.300",
  };
  auto up = sandbox::run({"/bin/sh", "/tmp/ru.sh"}, env);
  EXPECT_EQ(up.status, 0) << up.err;
  // Of the four pushed servers only the first is a plain valid address. The exact comparison also
  // shows that the WAN's server is gone while the tunnel is up.
  EXPECT_EQ(sandbox::read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 10.8.0.53\n");
  std::string fw = sandbox::read_file("/tmp/openvpncl_fw.sh").value_or("");
  for (const char *bad : {"pwn", "1.2.3.4", "10.8.0.300"})
    EXPECT_EQ(fw.find(bad), std::string::npos) << fw;
  // pwn3 comes from the netmask variable and not from a DNS option, so the other values the daemon
  // passes are covered as well.
  for (const char *f : {"/tmp/pwn", "/tmp/pwn2", "/tmp/pwn3"})
    EXPECT_FALSE(sandbox::read_file(f)) << f;

  // The firewall reruns the script after each load.
  ASSERT_EQ(sandbox::run({"/bin/sh", "/tmp/openvpncl_fw.sh"}).status, 0);
  // Read after the script has been run again, so a count of 1 below also means that the rerun
  // doubled nothing.
  std::string nat = sandbox::run({"iptables-save", "-t", "nat"}).out;
  std::string filter = save();
  std::string raw = sandbox::run({"iptables-save", "-t", "raw"}).out;
  // Split DNS in the bypass mode sends the listed sources to the WAN's
  // server.
  EXPECT_EQ(
      count(nat, "-s 192.168.1.50/32 -p udp -m udp --dport 53 -j DNAT --to-destination 10.99.0.1"),
      1)
      << nat;
  // The list's "iif br1" has become iptables' "-i br1", since that line names an interface and not
  // a source.
  EXPECT_EQ(count(nat, "-i br1 -p tcp -m tcp --dport 53 -j DNAT --to-destination 10.99.0.1"), 1)
      << nat;
  // Forwarded traffic towards the WAN is sent through a chain of its own, and the listed sources
  // and ports are accepted there.
  EXPECT_EQ(count(filter, "-A FORWARD -o eth1 -j vpn-pbr"), 1) << filter;
  EXPECT_EQ(count(filter, "-A vpn-pbr -s 192.168.1.50/32 -j ACCEPT"), 1) << filter;
  // A port rule needs a protocol in iptables, so the bare "dport 8443" line shows up with tcp
  // named.
  EXPECT_EQ(count(filter, "-A vpn-pbr -p tcp -m tcp --dport 8443 -j ACCEPT"), 1) << filter;
  // Packets for the tunnel's own address that did not arrive through the tunnel are dropped, and
  // in the raw table this happens before connection tracking.
  EXPECT_EQ(count(raw, "-d 10.8.0.2/32 ! -i tun1 -j DROP"), 1) << raw;

  // Run with the same values as route-up, hostile ones included, as the removal has to find the
  // same rules.
  auto down = sandbox::run({"/bin/sh", "/tmp/rd.sh"}, env);
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(sandbox::read_file("/tmp/resolv.dnsmasq").value_or(""), "nameserver 10.99.0.1\n");
  EXPECT_EQ(count(sandbox::run({"iptables-save", "-t", "nat"}).out, "DNAT"), 0);
  // iptables-save also lists a chain's declaration, so zero hits mean that the chain itself is
  // gone, along with the jump to it and its rules.
  EXPECT_EQ(count(save(), "vpn-pbr"), 0) << save();
  EXPECT_EQ(count(sandbox::run({"iptables-save", "-t", "raw"}).out, "DROP"), 0);
}

// Every hook script the settings can shape is valid for dash (Debian's
// /bin/sh, which the firewall uses) and busybox ash (the firmware's).
TEST_F(OpenvpnPeer, HookScriptsParseInBothShells) {
  // Each set steers the generator down other branches: policy routing, the bypass mode with split
  // DNS, a bridged tap device, and a tap device with its own address and the firewall setting at
  // 0.
  const vpncase::settings client_variants[] = {
      {{"openvpncl_spbr", "1"}, {"openvpncl_route", "192.168.1.50"}, {"openvpncl_killswitch", "1"}},
      {{"openvpncl_spbr", "2"},
       {"openvpncl_route", "iif br1\ndport 53"},
       {"openvpncl_killswitch", "1"},
       {"openvpncl_splitdns", "1"},
       {"wan_get_dns", "10.0.0.1 10.0.0.2"}},
      {{"openvpncl_tuntap", "tap"},
       {"openvpncl_bridge", "1"},
       {"openvpncl_nat", "0"},
       {"openvpncl_blockmulticast", "1"},
       {"wshaper_enable", "1"}},
      {{"openvpncl_tuntap", "tap"},
       {"openvpncl_ip", "10.7.0.2"},
       {"openvpncl_mask", "255.255.255.0"},
       {"openvpncl_mit", "1"},
       {"openvpncl_fw", "0"}},
  };
  // Two sets for the server: a routed one with IPv6 and firewall options, and a tap one with the
  // broadcast and DHCP options.
  const vpncase::settings server_variants[] = {
      {{"openvpn_allowcnwan", "1"},
       {"openvpn_allowcnlan", "1"},
       {"openvpn_fw", "1"},
       {"openvpn_mit", "1"},
       {"ipv6_enable", "1"},
       {"openvpn_v6netmask", "fd00:8::/64"}},
      {{"openvpn_tuntap", "tap"},
       {"openvpn_blockmulticast", "1"},
       {"openvpn_dhcpbl", "1"},
       {"wshaper_enable", "1"},
       {"openvpn_allowcnwan", "1"}},
  };
  std::vector<std::string> scripts;
  for (const auto &v : client_variants) {
    // Cleared for each variant so that a script reflects only the base and its own set.
    nvram_clear();
    vpncase::apply(vpncase::client_base());
    vpncase::apply(v);
    scripts.push_back(openvpn_client_route_up());
    scripts.push_back(openvpn_client_route_down());
  }
  for (const auto &v : server_variants) {
    nvram_clear();
    vpncase::apply(vpncase::server_base());
    vpncase::apply(v);
    scripts.push_back(openvpn_server_route_up());
    scripts.push_back(openvpn_server_route_down());
  }
  // Four client and two server variants give twelve hooks; with this one there are 13 scripts,
  // each parsed by two shells.
  scripts.push_back(openvpn_server_quickauth());
  for (const std::string &script : scripts) {
    ASSERT_TRUE(sandbox::write_file("/tmp/hook.sh", script));
    // The -n option makes a shell read the script without running it, so no tunnel values are
    // needed and no rule is touched.
    for (const std::vector<std::string> &sh :
         {std::vector<std::string>{"/bin/sh", "-n", "/tmp/hook.sh"},
          std::vector<std::string>{"busybox", "sh", "-n", "/tmp/hook.sh"}}) {
      auto r = sandbox::run(sh);
      EXPECT_EQ(r.status, 0) << sh[0] << ": " << r.err << "\n" << script;
    }
  }
}

// The server's hooks run twice (a tunnel restart) and the firewall's rerun
// of the script: each rule once; route-down takes them all.
TEST_F(OpenvpnRules, ServerHookRulesStaySingle) {
  ASSERT_EQ(sandbox::run({"ln", "-sf", sandbox::nvram_bin(), "/usr/local/sbin/nvram"}).status, 0);
  // Takes the place of the real service command and keeps a record of its calls, which are counted
  // below.
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/service"));
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/get_wanface", {.out = "eth1\n"}));
  vpncase::apply(vpncase::server_base());
  vpncase::apply({{"openvpn_fw", "1"},
                  {"openvpn_mit", "1"},
                  {"openvpn_allowcnwan", "1"},
                  {"openvpn_allowcnlan", "1"}});
  ASSERT_TRUE(sandbox::write_file("/tmp/su.sh", openvpn_server_route_up()));
  ASSERT_TRUE(sandbox::write_file("/tmp/sd.sh", openvpn_server_route_down()));
  const std::vector<std::string> env = {
      "NVRAM_WORK_DIR=" + std::string(getenv("NVRAM_WORK_DIR")),
      "NVRAM_FLASH_DIR=" + std::string(getenv("NVRAM_FLASH_DIR")),
      "PATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin",
      "dev=tun2",
      "ifconfig_local=10.8.0.1",
      "ifconfig_netmask=255.255.255.0",
  };
  // Run twice without a route-down between, so the second run meets the rules of the first.
  for (int i = 0; i < 2; i++) ASSERT_EQ(sandbox::run({"/bin/sh", "/tmp/su.sh"}, env).status, 0);
  ASSERT_EQ(sandbox::run({"/bin/sh", "/tmp/openvpnsrv_fw.sh"}).status, 0);
  // The three tables are put together so that one loop can look for each rule, whichever table
  // holds it.
  std::string all = save() + sandbox::run({"iptables-save", "-t", "nat"}).out +
                    sandbox::run({"iptables-save", "-t", "raw"}).out;
  for (const char *rule : {"-A INPUT -i tun2 -m state --state NEW -j DROP",
                           "-A FORWARD -i tun2 -m state --state NEW -j DROP",
                           "-A POSTROUTING -s 10.8.0.0/24 -o eth1 -j MASQUERADE",
                           "-A POSTROUTING -s 10.8.0.0/24 -o br+ -j MASQUERADE",
                           "-A PREROUTING -d 10.8.0.0/24 ! -i tun2 -j DROP"})
    EXPECT_EQ(count(all, rule), 1) << rule << "\n" << all;
  // The interface is named once although route-up ran twice; a value that was appended to would
  // read "tun2 tun2".
  EXPECT_EQ(nvram_safe_get("dnsmasq_addifvpn"), "tun2");
  // Two calls for the two route-up runs; running the firewall script again adds none.
  EXPECT_EQ(sandbox::standin_calls("service").size(), 2u);

  ASSERT_EQ(sandbox::run({"/bin/sh", "/tmp/sd.sh"}, env).status, 0);
  all = save() + sandbox::run({"iptables-save", "-t", "nat"}).out +
        sandbox::run({"iptables-save", "-t", "raw"}).out;
  // The wide needles also catch rules that the list above does not name.
  EXPECT_EQ(count(all, "DROP"), 0) << all;
  EXPECT_EQ(count(all, "MASQUERADE"), 0) << all;
  EXPECT_FALSE(nvram_get("dnsmasq_addifvpn"));
}

// A server whose daemon died (dummy keys) still loses its secrets on stop;
// the flash copy of the default client file is the administrator's.
TEST_F(OpenvpnRules, ServerStopClearsUpAfterADeadDaemon) {
  ASSERT_EQ(sandbox::run({"mkdir", "-p", "/jffs/etc/openvpn/ccd"}).status, 0);
  // Placed before the start, so the checks after it can tell whether the server's start or stop
  // touched the file.
  ASSERT_TRUE(sandbox::write_file("/jffs/etc/openvpn/ccd/DEFAULT",
                                  "push \"route 10.1.0.0 255.255.0.0\"\n"));
  vpncase::apply(vpncase::server_base());
  vpncase::apply({{"openvpn_enuserpass", "1"},
                  {"openvpn_userpassnum", "1"},
                  {"openvpn_userpass", "alice=pw"},
                  {"openvpn_onwan", "0"}});
  start_openvpnserverwan();  // bound to the system: this one does nothing
  EXPECT_FALSE(sandbox::read_file("/tmp/openvpn/openvpn.conf"));
  start_openvpnserversys();
  // The setting's "alice=pw" becomes a line with a space between user and password, the form that
  // quickAuth.sh is tested with above.
  EXPECT_EQ(sandbox::read_file("/tmp/openvpn/openvpn-auth").value_or(""), "alice pw\n");
  ASSERT_TRUE(
      sandbox::wait_until([] { return sandbox::pids_named("openvpnserver").empty(); }, 10000));
  stop_openvpnserversys();
  // These hold passwords, keys or settings that name them, so the stop must remove them whether or
  // not a daemon was still there to be ended.
  for (const char *f :
       {"openvpn-auth", "quickAuth.sh", "key.pem", "ta.key", "openvpn.conf", "route-up.sh"})
    EXPECT_FALSE(sandbox::read_file(std::string("/tmp/openvpn/") + f)) << f;
  // Unlike the files above, clcon.sh is still there after the stop.
  EXPECT_TRUE(sandbox::read_file("/tmp/openvpn/clcon.sh"));
  // The sandbox's /jffs is a mount: with openvpn_ccddef empty the flash
  // file stays as placed.
  EXPECT_NE(sandbox::read_file("/tmp/openvpn/clcon.sh").value_or(""), "");
  EXPECT_EQ(sandbox::read_file("/jffs/etc/openvpn/ccd/DEFAULT").value_or(""),
            "push \"route 10.1.0.0 255.255.0.0\"\n");
  // With a value in this setting the start overwrites the flash file, and the text is written as
  // it is, with no newline added.
  nvram_set("openvpn_ccddef", "ifconfig-push 10.8.0.9 255.255.255.0");
  start_openvpnserversys();
  EXPECT_EQ(sandbox::read_file("/jffs/etc/openvpn/ccd/DEFAULT").value_or(""),
            "ifconfig-push 10.8.0.9 255.255.255.0");
  // Ends the second start as well, so that it leaves no server behind for later tests.
  stop_openvpnserversys();
}

}  // namespace
