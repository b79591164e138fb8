// The OpenVPN files from settings, and the policy-routing line parser.
#include "services/vpn/openvpn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lan/store_fixture.h"
#include "support/check_log.h"
#include "vpn/vpn_settings.h"

namespace {

// Joins the words with single blanks so that a rule compares as one string. An empty vector gives
// "", which is what a refused line is expected to hold.
std::string join(const std::vector<std::string> &v) {
  std::string r;
  for (const std::string &s : v) r += (r.empty() ? "" : " ") + s;
  return r;
}

// One input line and its expected outcome. The three outcomes stay apart because nullptr stands
// for no result at all, while "" stands for a result that has no words but does carry a refusal
// text.
struct policy_case {
  const char *line;
  const char *words;  // the rule's words; nullptr: skipped; "": refused
};

// A line is refused as a whole: "iif br1 ; reboot" yields no words, although "iif br1" alone makes
// a rule. A trailing comment or carriage return is cut off before the check, so these lines still
// give their rule.
TEST(PolicyLine, OnlyCheckedSelectorsBecomeRules) {
  const policy_case cases[] = {
      {"192.168.1.0/24", "from 192.168.1.0/24"},
      {"192.168.1.50", "from 192.168.1.50"},
      {"iif br1", "iif br1"},
      {"from 10.0.0.0/8 to 8.8.8.8 dport 53", "from 10.0.0.0/8 to 8.8.8.8 dport 53"},
      {"192.168.1.7 # the printer", "from 192.168.1.7"},
      {"192.168.1.8\r", "from 192.168.1.8"},
      {"not from 192.168.1.9", "not from 192.168.1.9"},
      {"# a comment", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"192.168.1.300", ""},
      {"10.0.0.1/33", ""},
      {"10.0.0.0/0", ""},
      {"1.2.3", ""},
      {"iif br1; reboot", ""},
      {"iif br1 ; reboot", ""},
      {"iif $(reboot)", ""},
      {"from 1.2.3.4`reboot`", ""},
      {"table 20", ""},
      {"iif", ""},
      {"dport 0", ""},
  };
  for (const policy_case &c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parse_policy_line(c.line);
    // The skipped rows must leave the loop here, since p holds nothing to look into.
    if (!c.words) {
      EXPECT_FALSE(p.has_value());
      continue;
    }
    // This has to be an ASSERT, because the next lines dereference p. It ends the whole test, so
    // the rows after a failing one do not run.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(join(p->words), c.words);
    // Compares two truth values. For "iif br1" the words are not empty, so refused must be empty;
    // for "dport 0" the expected words are "", so refused must hold a text, which is printed on
    // failure.
    EXPECT_EQ(p->refused.empty(), *c.words != '\0') << p->refused;
  }
}

TEST(PolicyLine, NamesTheSourceForTheFirewallRules) {
  auto lines = parse_policy_lines("192.168.1.50\niif br1\ndport 443-450\nnot from 10.1.1.1\n");
  // The indexing below needs all four entries, so a wrong count stops the test here.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].source, "192.168.1.50");
  EXPECT_EQ(lines[1].iif, "br1");
  EXPECT_EQ(join(lines[2].port_match), "--dport 443:450");
  EXPECT_TRUE(lines[3].source.empty());
}

class OpenvpnFiles : public StoreTest {
 protected:
  // The extra settings go in second, so that they win over the base where both name a key. Nothing
  // is cleared first: keys from an earlier call stay in the store unless they are set again.
  static void with(const vpncase::settings &base, const vpncase::settings &extra) {
    vpncase::apply(base);
    vpncase::apply(extra);
  }
};

// openvpn refuses these next to "secret": static-key mode is point to point.
constexpr const char *kNotWithSecret[] = {"tls-client", "tls-server", "remote-cert-tls",
                                          "tls-cipher", "server",     "server-bridge",
                                          "client",     "ca",         "cert",
                                          "key",        "dh",         "tls-auth",
                                          "tls-crypt",  "push",       "client-config-dir",
                                          "topology"};

// The settings include a TLS cipher, a redirect and a DH value on purpose. The refused options
// must be missing because of the static key, not because nothing asked for them.
TEST_F(OpenvpnFiles, StaticKeyModeIsPointToPoint) {
  for (const char *tuntap : {"tun", "tap"}) {
    SCOPED_TRACE(tuntap);
    with(vpncase::client_base(), {{"openvpncl_tls_btn", "2"},
                                  {"openvpncl_static", "k"},
                                  {"openvpncl_tuntap", tuntap},
                                  {"openvpncl_tlscip", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384"}});
    // The client keys begin with openvpncl_ and the server keys with openvpn_, so both sets can
    // lie in the store together and the loop below builds both files from it.
    with(vpncase::server_base(), {{"openvpn_tls_btn", "2"},
                                  {"openvpn_static", "k"},
                                  {"openvpn_tuntap", tuntap},
                                  {"openvpn_redirgate", "1"},
                                  {"openvpn_dh_btn", "0"},
                                  {"openvpn_dh", "dh"}});
    for (const std::string &conf : {openvpn_client_conf(), openvpn_server_conf(false)}) {
      EXPECT_TRUE(vpncase::has_option(conf, "secret")) << conf;
      for (const char *opt : kNotWithSecret)
        EXPECT_FALSE(vpncase::has_option(conf, opt)) << opt << "\n" << conf;
    }
  }
}

TEST_F(OpenvpnFiles, PushedLanRouteIsTheNetwork) {
  const struct {
    const char *ip, *mask, *line;
  } cases[] = {
      {"192.168.1.1", "255.255.255.0", "push \"route 192.168.1.0 255.255.255.0 vpn_gateway\"\n"},
      {"10.1.2.3", "255.255.0.0", "push \"route 10.1.0.0 255.255.0.0 vpn_gateway\"\n"},
      {"10.1.2.3", "255.0.255.0", nullptr},
      {"10.1.2.3\npush \"route 0.0.0.0", "255.255.0.0", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ip);
    with(vpncase::server_base(),
         {{"openvpn_redirgate", "2"}, {"lan_ipaddr", c.ip}, {"lan_netmask", c.mask}});
    std::string conf = openvpn_server_conf(false);
    // A row without a line expects no push option of any kind. The rows with one compare up to the
    // line end, so extra text after vpn_gateway would fail.
    if (c.line)
      EXPECT_NE(conf.find(c.line), std::string::npos) << conf;
    else
      EXPECT_FALSE(vpncase::has_option(conf, "push")) << conf;
  }
}

// Each row names options that must appear and options that must not, which pins the shape of the
// file without fixing its full text.
TEST_F(OpenvpnFiles, ServerShapes) {
  const struct {
    const char *name;
    vpncase::settings extra;
    std::vector<const char *> present, absent;
  } cases[] = {
      {"switch 0: key lines and the admin's text only",
       {{"openvpn_switch", "0"}, {"openvpn_config", "port 1200"}},
       {"ca", "cert", "key", "port"},
       {"server", "dev", "proto", "tls-server", "keepalive"}},
      {"tap with proxy and no redirect",
       {{"openvpn_tuntap", "tap"}, {"openvpn_proxy", "1"}},
       {"server-bridge"},
       {"server"}},
      {"tcp never fragments",
       {{"openvpn_proto", "tcp-server"}, {"openvpn_fragment", "1400"}},
       {"mtu-disc", "tcp-nodelay"},
       {"fragment", "fast-io"}},
      {"user and password",
       {{"openvpn_enuserpass", "1"}, {"openvpn_userpassnum", "2"}},
       {"auth-user-pass-verify", "username-as-common-name"},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The rows set different keys, so without this the openvpn_switch or openvpn_proto of one row
    // could shape the file of the next.
    nvram_clear();
    with(vpncase::server_base(), c.extra);
    std::string conf = openvpn_server_conf(false);
    for (const char *o : c.present) EXPECT_TRUE(vpncase::has_option(conf, o)) << o << "\n" << conf;
    for (const char *o : c.absent) EXPECT_FALSE(vpncase::has_option(conf, o)) << o << "\n" << conf;
  }
  with(vpncase::server_base(),
       {{"openvpn_tuntap", "tap"}, {"openvpn_proxy", "1"}, {"openvpn_redirgate", "0"}});
  // The text spans two lines, so it also fixes that the device line follows directly after
  // server-bridge.
  EXPECT_NE(openvpn_server_conf(false).find("server-bridge nogw\ndev tap2\n"), std::string::npos);
}

// An extra remote needs both its address and its port: the second has them and gets a line, the
// third has no port and must not show up at all. The fragment size is set but left out, as openvpn
// accepts that option only over UDP.
TEST_F(OpenvpnFiles, ClientShapes) {
  with(vpncase::client_base(), {{"openvpncl_multirem", "1"},
                                {"openvpncl_remoteip2", "10.99.0.2"},
                                {"openvpncl_remoteport2", "1195"},
                                {"openvpncl_remoteip3", "10.99.0.3"},
                                {"openvpncl_dc2", "AES-128-GCM"},
                                {"openvpncl_proto", "tcp-client"},
                                {"openvpncl_fragment", "1300"}});
  std::string conf = openvpn_client_conf();
  EXPECT_NE(conf.find("remote 10.99.0.2 1195\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("10.99.0.3"), std::string::npos) << conf;
  EXPECT_NE(conf.find("data-ciphers :AES-128-GCM\n"), std::string::npos) << conf;
  EXPECT_TRUE(vpncase::has_option(conf, "mtu-disc"));
  EXPECT_FALSE(vpncase::has_option(conf, "fragment"));
}

// Entries are name=password, split at the first equals sign, so "alice=a=b" gives the password
// "a=b". The number caps the list: with 2, carol is dropped, while a number above the list's
// length does no harm. An entry without a name or a password is skipped and the ones after it are
// still read.
TEST_F(OpenvpnFiles, AuthFileTakesTheCountedCheckedEntries) {
  const struct {
    const char *list, *num, *file;
  } cases[] = {
      {"alice=a1 bob=b2", "3", "alice a1\nbob b2\n"},
      {"alice=a1 bob=b2 carol=c3", "2", "alice a1\nbob b2\n"},
      {"alice=a=b", "1", "alice a=b\n"},
      {"nopass= =x alice=a1", "3", "alice a1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    // Each row sets both keys that matter, so the rows need no clearing between them.
    with({}, {{"openvpn_userpass", c.list}, {"openvpn_userpassnum", c.num}});
    EXPECT_EQ(openvpn_server_auth_file(), c.file);
  }
}

// Each outside value with a newline or a quote leaves out its own line and
// adds no option: the options are a subset of the clean file's, and no
// script-running option appears.
TEST_F(OpenvpnFiles, InjectedValuesAddNoOption) {
  // The first three values try to start a new line holding an up script. The last three carry no
  // "pwn", so for them the subset check is the one that counts.
  const char *evil[] = {"1194\nup /tmp/pwn.sh",
                        "x\" \nup /tmp/pwn.sh",
                        "AES-256-GCM\r\nup /tmp/pwn.sh",
                        "a'b",
                        "a\"b",
                        "a b"};
  const char *client_keys[] = {"openvpncl_remoteip", "openvpncl_remoteport", "openvpncl_cipher",
                               "openvpncl_auth",     "openvpncl_proto",      "openvpncl_user",
                               "openvpncl_pass",     "openvpncl_dc1",        "openvpncl_tlscip",
                               "openvpncl_mtu",      "openvpncl_lzo"};
  const char *server_keys[] = {"openvpn_port",    "openvpn_proto",    "openvpn_cipher",
                               "openvpn_auth",    "openvpn_net",      "openvpn_tunmask",
                               "openvpn_dc3",     "openvpn_tlscip",   "openvpn_gateway",
                               "openvpn_startip", "openvpn_v6netmask"};
  // The check runs one way only: a file may lose options against the clean one, as a refused value
  // drops its line, but may not gain any.
  auto subset = [](const std::string &conf, const std::vector<std::string> &clean) {
    for (const std::string &o : vpncase::options(conf))
      if (std::find(clean.begin(), clean.end(), o) == clean.end()) return false;
    return true;
  };
  with(vpncase::client_base(), {{"openvpncl_upauth", "1"},
                                {"openvpncl_user", "u"},
                                {"openvpncl_pass", "p"},
                                {"openvpncl_tlscip", "TLS-A"},
                                {"openvpncl_mtu", "1400"},
                                {"openvpncl_lzo", "yes"}});
  // The clean list is taken before the server settings go in. Those are added beside the client's,
  // so both sets are still in the store when the loops below rebuild the files.
  const std::vector<std::string> clean_client = vpncase::options(openvpn_client_conf());
  with(vpncase::server_base(), {{"openvpn_tuntap", "tun"},
                                {"openvpn_tlscip", "TLS-A"},
                                {"ipv6_enable", "1"},
                                {"openvpn_v6netmask", "fd00::/64"}});
  const std::vector<std::string> clean_server = vpncase::options(openvpn_server_conf(false));
  for (const char *v : evil) {
    for (const char *k : client_keys) {
      SCOPED_TRACE(std::string(k) + "=" + v);
      // A copy of the good value, put back at the end of the round, so that just one key is bad at
      // a time and a failure points to it.
      std::string keep = nvram_safe_get(k);
      nvram_set(k, v);
      // The log has to be there before the file is built, as the refusal is reported during that
      // call.
      check_log log;
      std::string conf = openvpn_client_conf();
      EXPECT_TRUE(subset(conf, clean_client)) << conf;
      EXPECT_EQ(conf.find("pwn"), std::string::npos) << conf;
      // A credentials line may hold quotes and blanks; only a line end
      // would move the password.
      bool credential =
          std::string_view(k) == "openvpncl_user" || std::string_view(k) == "openvpncl_pass";
      bool line_end = std::string_view(v).find('\n') != std::string_view::npos;
      // The credentials are logged by the start, which writes their file.
      if (!credential) {
        // Dropping a line silently is not enough: the log must name the key, or the admin could
        // not tell why the option is missing.
        EXPECT_FALSE(check_log::about(k).empty());
      }
      // With a line end in the name or password the whole auth-user-pass option goes, rather than
      // pointing to a file whose lines have shifted.
      if (credential && line_end) {
        EXPECT_FALSE(vpncase::has_option(conf, "auth-user-pass")) << conf;
      }
      nvram_set(k, keep);
    }
    for (const char *k : server_keys) {
      SCOPED_TRACE(std::string(k) + "=" + v);
      std::string keep = nvram_safe_get(k);
      nvram_set(k, v);
      std::string conf = openvpn_server_conf(false);
      EXPECT_TRUE(subset(conf, clean_server)) << conf;
      EXPECT_EQ(conf.find("pwn"), std::string::npos) << conf;
      // The route-up script is built from the same store and is run by a shell, so it must not
      // carry the value either.
      std::string up = openvpn_server_route_up();
      EXPECT_EQ(up.find("pwn"), std::string::npos) << up;
      nvram_set(k, keep);
    }
  }
}

TEST_F(OpenvpnFiles, ServerFirewallScriptHoldsValuesNotLookups) {
  with(vpncase::server_base(),
       {{"openvpn_allowcnwan", "1"}, {"openvpn_allowcnlan", "1"}, {"openvpn_fw", "1"}});
  std::string up = openvpn_server_route_up();
  EXPECT_EQ(up.find("nvram get"), std::string::npos) << up;
  EXPECT_NE(up.find("-s 10.8.0.0/255.255.255.0 -o br+ -j MASQUERADE"), std::string::npos) << up;
  // A bad network must take the whole rule with it. Leaving out only the source match would give a
  // MASQUERADE rule for every sender.
  nvram_set("openvpn_net", "10.8.0.0;reboot");
  up = openvpn_server_route_up();
  EXPECT_EQ(up.find("reboot"), std::string::npos) << up;
  EXPECT_EQ(up.find("MASQUERADE"), std::string::npos) << up;
}

}  // namespace
