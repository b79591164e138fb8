// The hotspot gateway's files as text: both modes against golden files,
// the DNS sources, the local users, the tunnel rules, the registration key
// and URL, and a table of injected values that must add no line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "services/hotspot/chilli_files.h"
#include "system/system.h"
#include "support/check_log.h"
#include "support/store_fixture.h"

namespace {

using settings = std::vector<std::pair<const char *, const char *>>;

// Finds the file beside this source through __FILE__, so the source tree has to be there at run
// time. A file that cannot be opened gives an empty string, and the comparison then fails showing
// the whole generated text.
std::string golden(const char *name) {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "golden" / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The valid base that the injection test spoils one key at a time. Two values are odd on purpose:
// "bob" has no password, and chilli_additional has CR LF line ends.
const settings kPlain = {
    {"chilli_radius", "10.0.0.5"},       {"chilli_backup", "radius2.example.net"},
    {"chilli_pass", "s3cr3t!"},          {"chilli_url", "https://portal.example.net/login.php"},
    {"fon_userlist", "ann=pw1 bob"},     {"chilli_dns1", "9.9.9.9"},
    {"sv_localdns", "192.168.1.1"},      {"chilli_uamsecret", "uam-s3cret"},
    {"chilli_uamanydns", "1"},           {"chilli_uamallowed", "10.0.0.0/8,www.example.net"},
    {"chilli_uamdomain", ".example.org example.com"}, {"chilli_net", "192.168.182.0/24"},
    {"chilli_macauth", "1"},             {"chilli_802.1Xauth", "1"},
    {"chilli_radiusnasid", "nas01"},     {"chilli_additional", "uamport 3990\r\nlocation x\r\n"}};

const settings kProvider = {
    {"hotss_operatorid", "op1"},       {"hotss_locationid", "7"},   {"hotss_net", "192.168.182.0/24"},
    {"wan_get_dns", "1.1.1.1 8.8.8.8 8.8.4.4"}, {"hotss_customsplash", "1"}, {"hotss_uamenable", "1"},
    {"hotss_uamallowed", "10.1.2.3"},  {"hotss_uamdomain", "shop.example.com"}};

// The last two lines are the bad ones: a uamdomain with a blank in it and a word the parser does
// not know. Each must give one log line, which ProviderModeFile counts.
const char kProviderFile[] =
    "# comment\nradiusserver1 radius.example.com\nradiusserver2 radius2.example.com\n"
    "portal portal.example.com\nregister https://reg.example.com/up.php\ndomain key.example.com\n"
    "ssid_prefix Hot.Spot\npayment pay.example.com\nuamallowed 10.2.0.0/16,cdn.example.com\n"
    "uamdomain .payments.example\nuamdomain bad domain\nnonsense 1\n";

class ChilliFiles : public TempStoreTest<> {
 protected:
  // Writes over the listed keys and leaves all others alone, so a second call adds to the first. A
  // test that needs a key gone must unset it itself.
  void set(const settings &s) {
    for (const auto &[k, v] : s) nvram_set(k, v);
  }
};

TEST_F(ChilliFiles, PlainModeFile) {
  set(kPlain);
  EXPECT_EQ(chilli_conf({"wlan0", true}), golden("chilli.conf"));
  EXPECT_EQ(fon_users(nvram_safe_get("fon_userlist")), "ann:pw1\n") << "a word without '=' is skipped";
  EXPECT_EQ(nvram_safe_get("chilli_macpasswd_default"), "zephlock") << "the built-in key is a setting";
}

TEST_F(ChilliFiles, ProviderModeFile) {
  set(kProvider);
  // Made before parse_provider runs, so that the lines about the two bad entries are there to be
  // counted.
  check_log log;
  hotspot_provider p = parse_provider(kProviderFile);
  EXPECT_EQ(check_log::about("hotspot provider uamdomain").size(), 1u);
  EXPECT_EQ(check_log::about("hotspot provider nonsense").size(), 1u);
  EXPECT_EQ(hotss_conf({"wlan1", false}, p), golden("hotss.conf"));
  EXPECT_EQ(nvram_safe_get("hotss_radiussecret"), "quarfe907");
  // Login on the splash page: no home page; a custom portal over http.
  set({{"hotss_loginonsplash", "1"}, {"hotss_customuam", "my.example.org"}, {"hotss_customuamproto", "http"}});
  // The parsed provider is the same as before; only the settings have changed, so each difference
  // in the text comes from them.
  std::string c = hotss_conf({"wlan1", false}, p);
  EXPECT_EQ(c.find("uamhomepage"), std::string::npos);
  EXPECT_NE(c.find("uamserver http://my.example.org/customer/hotspotlogin.php\n"), std::string::npos) << c;
  EXPECT_NE(c.find("uamallowed pay.example.com,my.example.org\n"), std::string::npos) << c;
}

TEST_F(ChilliFiles, DnsSources) {
  struct row {
    settings s;
    bool provider;
    const char *want;
  } rows[] = {
      {{{"chilli_dns1", "9.9.9.9"}, {"sv_localdns", "1.2.3.4"}, {"wan_get_dns", "5.5.5.5"}}, false,
       "dns1 9.9.9.9\ndns2 1.2.3.4\n"},
      {{{"chilli_dns1", "9.9.9.9"}, {"wan_get_dns", "5.5.5.5 6.6.6.6"}}, true, "dns1 5.5.5.5\ndns2 6.6.6.6\n"},
      {{{"chilli_dns1", "0.0.0.0"}, {"wan_get_dns", "1.1.1.1 2.2.2.2 3.3.3.3"}}, false, "dns1 1.1.1.1\ndns2 2.2.2.2\n"},
      {{{"wan_get_dns", "0.0.0.0"}, {"wan_dns", "4.4.4.4"}}, false, "dns1 4.4.4.4\n"},
      {{{"sv_localdns", "1.2.3.4"}, {"altdns1", "7.7.7.7"}}, true, "dns1 1.2.3.4\ndns2 7.7.7.7\n"},
      {{{"altdns1", "7.7.7.7"}}, false, "dns2 7.7.7.7\n"},
      {{{"altdns1", "7.7.7.7"}}, true, ""},
      {{{"wan_get_dns", "1.1.1.1 x\ndns3 6.6.6.6"}}, false, "dns1 1.1.1.1\n"},
  };
  for (const row &r : rows) {
    for (const char *k : {"chilli_dns1", "sv_localdns", "wan_get_dns", "wan_dns", "altdns1"}) nvram_unset(k);
    set(r.s);
    EXPECT_EQ(chilli_dns_lines(r.provider), r.want) << r.s.front().first << " provider " << r.provider;
  }
}

// A newline, blank, quote or '#' in a value adds no line: the file keeps
// exactly the lines it has without that value, less the value's own.
TEST_F(ChilliFiles, InjectedValuesAddNoLine) {
  // The newline and CR values carry "pwn" as a marker to search for. The other three try a blank,
  // a quote and a comment sign inside the value.
  const char *bad[] = {"x\nipup /tmp/pwn.sh", "a b", "a\"b", "a#b", "x\rconup /tmp/pwn.sh"};
  const char *keys[] = {"chilli_radius", "chilli_backup", "chilli_pass", "chilli_url", "chilli_uamsecret",
                        "chilli_uamallowed", "chilli_uamdomain", "chilli_net", "chilli_radiusnasid",
                        "chilli_dns1", "chilli_macpasswd", "fon_userlist"};
  // Blanks separate the words of a list: there "a b" is two words.
  auto is_list = [](std::string_view key) { return key.ends_with("uamdomain") || key == "fon_userlist"; };
  for (const char *key : keys)
    for (std::string value : bad) {
      // In a list "a b" is two words that may both be valid, so neither the missing log line nor
      // the text " b" would show a fault.
      if (is_list(key) && value == "a b") continue;
      // A user word without '=' is skipped, so the bad text goes in as a password: a"b becomes
      // u=a"b and gets as far as the password's own check.
      if (std::string_view(key) == "fon_userlist") value = "u=" + value;
      set(kPlain);
      // kPlain has no chilli_macpasswd, so it is set anew each round. This clears the bad value of
      // an earlier round and gives the log check below a known secret to look for.
      nvram_set("chilli_macpasswd", "mac-pw");
      check_log log;
      // Comes after the valid base is written, so exactly one key is bad. The next round's
      // set(kPlain) puts it right again.
      nvram_set(key, value);
      const std::string c = chilli_conf({"wlan0", false}) + fon_users(nvram_safe_get("fon_userlist"));
      EXPECT_EQ(c.find("pwn"), std::string::npos) << key;
      EXPECT_EQ(c.find(" b\n"), std::string::npos) << key;
      // The CR search covers chilli_additional too, whose valid value has CR LF line ends: these
      // must be gone from the text in every round.
      for (const char *ch : {"\"", "#", "\r"}) EXPECT_EQ(c.find(ch), std::string::npos) << key << " " << value;
      EXPECT_FALSE(check_log::about(key).empty()) << key << " " << value;
      // A refusal must be logged, but no log line may quote a password, not even that of a setting
      // which was not refused.
      for (const std::string &l : check_log::lines())
        for (const char *secret : {"s3cr3t", "uam-s3cret", "mac-pw", "pw1"}) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  const char *provider_keys[] = {"hotss_net", "hotss_customuam", "hotss_uamallowed", "hotss_uamdomain",
                                 "hotss_operatorid", "hotss_locationid", "hotss_customuamproto",
                                 "hotss_radiussecret"};
  const hotspot_provider p = parse_provider(kProviderFile);
  for (const char *key : provider_keys)
    for (const char *value : bad) {
      if (is_list(key) && std::string_view(value) == "a b") continue;
      set(kProvider);
      nvram_set(key, value);
      const std::string c = hotss_conf({"wlan1", false}, p);
      EXPECT_EQ(c.find("pwn"), std::string::npos) << key;
      // The value "a b" can end a line or, as the portal's host, stand before the path. Hence both
      // " b\n" and " b/" are searched for.
      for (const char *ch : {"\"", "#", "\r", " b\n", " b/"}) EXPECT_EQ(c.find(ch), std::string::npos) << key << " " << value;
      // Some of these keys, such as hotss_customuam and hotss_radiussecret, are not in kProvider.
      // Setting the base again would leave their bad value in place for the next key's rounds.
      nvram_unset(key);
    }
  // The ids become the SSID: letters and digits only.
  for (const char *id : {"op-1", "op_1", "op 1", "", "o/p"}) EXPECT_FALSE(valid_hotss_id(id)) << id;
}

TEST_F(ChilliFiles, TunnelRules) {
  // The two empty fields are the WAN interface and address. Without them the NAT rule is
  // MASQUERADE; the snat copy below fills them in and gets SNAT instead.
  const chilli_hook base{"wlan0", "ACCEPT", "DROP", "", "", "tun0", "10.1.0.0", "255.255.255.0"};
  // Puts a blank after every word, the last included, which is why each expected rule ends in a
  // blank before its newline.
  auto joined = [](const chilli_hook &h, const char *op) {
    std::string out;
    for (const argv_t &a : hook_rules(h, op)) {
      for (const std::string &w : a) out += w + " ";
      out += "\n";
    }
    return out;
  };
  // These three rules match only the tunnel device, so they are the same in every row, even in the
  // one without a network.
  const std::string accept = "iptables -I INPUT -i tun0 -j ACCEPT \niptables -I FORWARD -i tun0 -j ACCEPT \n"
                             "iptables -I FORWARD -o tun0 -j ACCEPT \n";
  chilli_hook snat = base;
  snat.wan_face = "eth1";
  snat.wan_addr = "203.0.113.7";
  chilli_hook on_lan = base;
  on_lan.served = "br0";
  chilli_hook no_net = base;
  // Both the drop rule and the NAT rule match on the tunnel's network, so an empty one must remove
  // the two together.
  no_net.net = "";
  struct row {
    const char *name;
    chilli_hook h;
    std::string want;
  } rows[] = {
      {"masquerade", base,
       accept + "iptables -t filter -I INPUT -i wlan0 ! -s 10.1.0.0/255.255.255.0 -j DROP \n"
                "iptables -t nat -I POSTROUTING -s 10.1.0.0/255.255.255.0 -j MASQUERADE \n"},
      {"snat", snat,
       accept + "iptables -t filter -I INPUT -i wlan0 ! -s 10.1.0.0/255.255.255.0 -j DROP \n"
                "iptables -t nat -I POSTROUTING -o eth1 -s 10.1.0.0/255.255.255.0 -j SNAT --to-source=203.0.113.7 \n"},
      {"br0 has no drop", on_lan, accept + "iptables -t nat -I POSTROUTING -s 10.1.0.0/255.255.255.0 -j MASQUERADE \n"},
      {"no network", no_net, accept},
  };
  for (const row &r : rows) EXPECT_EQ(joined(r.h, "-I"), r.want) << r.name;
  // The record reads back as it was; injected values do not.
  EXPECT_EQ(hook_text(parse_hook(hook_text(snat))), hook_text(snat));
  check_log log;
  // Four of the five lines are refused: a device with a command behind it, a network with extra
  // words, the target REJECT, and the address 0.0.0.0. Only the accept line is kept, and the four
  // refusals are the four log lines counted below.
  chilli_hook bad = parse_hook("dev tun0;reboot\nnet 10.1.0.0 -j ACCEPT\naccept ACCEPT\ndrop REJECT\nwan_addr 0.0.0.0\n");
  EXPECT_EQ(hook_text(bad), "accept ACCEPT\n");
  EXPECT_TRUE(hook_rules(bad, "-I").empty()) << "no device, no rule";
  EXPECT_EQ(check_log::lines().size(), 4u);
}

TEST_F(ChilliFiles, RegistrationKeyAndUrl) {
  // RFC 1321's test suite.
  auto hex = [](std::string_view s) {
    std::string out;
    // Two digits for each byte keep leading zeros: byte 0x0a gives "0a", without which the text
    // would be shorter than 32 characters.
    for (uint8_t b : md5(s)) out += strprintf("%02x", b);
    return out;
  };
  EXPECT_EQ(hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // md5("00:11:22:33:44:55") = 8d83a3f0 ... : each pair of bytes mod 100.
  const std::string key = registration_key("00:11:22:33:44:55");
  ASSERT_EQ(key.size(), 12u);
  const std::array<uint8_t, 16> d = md5("00:11:22:33:44:55");
  // The first two bytes are read as one big-endian number and its last two decimal digits are
  // kept. Bytes 0x8d 0x83 make 36227, which gives "27"; the padding turns a remainder of 5 into
  // "05", so the key stays 12 digits long.
  EXPECT_EQ(key.substr(0, 2), strprintf("%02u", ((unsigned(d[0]) << 8) | d[1]) % 100));
  EXPECT_NE(registration_key("00:11:22:33:44:56"), key);
  // The colons of the MAC become dashes, and the operator is percent-encoded: a bare '&' in "op
  // 1&x" would end the parameter and begin a new one.
  EXPECT_EQ(registration_url("https://reg.example.com/up.php", "00:11:22:AA:BB:CC", "op 1&x", "7", "012345678901"),
            "https://reg.example.com/up.php?mac=00-11-22-AA-BB-CC&operator=op%201%26x&location=7"
            "&remotekey=012345678901");
}

}  // namespace
