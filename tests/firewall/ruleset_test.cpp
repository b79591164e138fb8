// The ruleset generator without loading anything: address ranges against
// Python's ipaddress, and hostile settings that must never add a rule.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/fw_fixture.h"
#include "network/lan/lan.h"
#include "platform/nvram.h"
#include "support/check_log.h"

namespace {

using namespace fwtest;
namespace fs = std::filesystem;

// Gives each test a temporary folder of its own and points the nvram store at it through two
// environment variables. A test that loops over cases calls fresh() before each one, so that no
// setting is carried over.
class FwStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "fw-store-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
    // dir_ is copied only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fresh();
  }
  void TearDown() override {
    nvram_reset_cache_for_tests();
    unsetenv("NVRAM_WORK_DIR");
    unsetenv("NVRAM_FLASH_DIR");
    // With an error_code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // An empty store in a new pair of folders.
  void fresh() {
    // The counter gives every call a folder not used before in this test; older ones stay until
    // TearDown removes dir_.
    std::string d = dir_ + "/" + std::to_string(n_++);
    fs::create_directories(d + "/work");
    fs::create_directories(d + "/flash");
    setenv("NVRAM_WORK_DIR", (d + "/work").c_str(), 1);
    setenv("NVRAM_FLASH_DIR", (d + "/flash").c_str(), 1);
    // Has to follow both setenv calls, so that nothing cached from the previous store outlives the
    // switch to the new folders.
    nvram_reset_cache_for_tests();
  }
  // Returns a new value on each call, so a test can change its copy, for example ext_missing or
  // wan_face, without touching another test.
  static fw_facts facts() {
    fw_facts f;
    f.ifaces = {"lo", "br0", "eth0", "eth1", "eth2", "eth3"};
    f.bridges = {"br0"};
    f.wan_face = "eth1";
    f.wan_ipaddr = "10.0.0.2";
    f.ext_missing = EXT_ALL;  // a stock kernel
    return f;
  }
  std::string dir_;
  int n_ = 0;
};

// ---- range_to_cidrs ------------------------------------------------------------

TEST(RangeToCidrs, EdgesAndRefusals) {
  // Each block is the largest one that starts on its own boundary and still fits. From .10 to .20:
  // .10 allows only two addresses (/31), .12 allows four (/30), at .16 just five are left, so /30
  // again, and .20 remains as /32. Every block is followed by a space, and an empty result means
  // the range was refused.
  struct {
    const char *first, *last, *want;
  } cases[] = {
      {"192.168.1.10", "192.168.1.20", "192.168.1.10/31 192.168.1.12/30 192.168.1.16/30 192.168.1.20/32 "},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0 "},
      {"10.0.0.5", "10.0.0.5", "10.0.0.5/32 "},
      {"10.0.0.5", "10.0.0.7", "10.0.0.5/32 10.0.0.6/31 "},
      {"127.255.255.255", "128.0.0.0", "127.255.255.255/32 128.0.0.0/32 "},
      {"255.255.255.254", "255.255.255.255", "255.255.255.254/31 "},
      {"10.0.0.7", "10.0.0.5", ""},         // reversed
      {"10.0.0.256", "10.0.1.5", ""},       // octet above 255
      {"10.0.0.1", "10.0.0.300", ""},
      {"10.0.0", "10.0.0.5", ""},
      {"10.0.0.1\n", "10.0.0.5", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(range_to_cidrs(c.first, c.last), c.want) << c.first << " " << c.last;
}

TEST(RangeToCidrs, AgreesWithPythonOverRandomRanges) {
  std::string dir = (fs::temp_directory_path() / "fw-ranges-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // A fixed seed yields the same ranges on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20261223);
  std::vector<std::pair<std::string, std::string>> ranges;
  for (int i = 0; i < 4000; i++) {
    // The short spans add at most 2^19 - 1 to a. Near the top of the address space the 32-bit sum
    // can wrap to a small number, which the swap below turns into a valid, very wide range.
    uint32_t a = rng(), b = rng();
    // Mostly short spans, where the splitting is busiest; some full-width ones.
    if (i % 4 != 0) b = a + (rng() % (1u << (rng() % 20)));
    if (b < a) std::swap(a, b);
    ranges.emplace_back(inet_text(a), inet_text(b));
  }
  ranges.emplace_back("0.0.0.0", "255.255.255.255");
  ranges.emplace_back("0.0.0.0", "0.0.0.0");
  ranges.emplace_back("255.255.255.255", "255.255.255.255");
  {
    // The inner block closes both streams, so their contents are written out before python3 opens
    // the files.
    std::ofstream in(dir + "/ranges");
    for (const auto &[a, b] : ranges) in << a << ' ' << b << '\n';
    std::ofstream py(dir + "/oracle.py");
    // Prints one line per range with a space after each network, the same form range_to_cidrs
    // returns, so the two compare as plain strings.
    py << "import ipaddress, sys\n"
          "for line in open(sys.argv[1]):\n"
          "    a, b = line.split()\n"
          "    nets = ipaddress.summarize_address_range(ipaddress.IPv4Address(a), ipaddress.IPv4Address(b))\n"
          "    print(''.join(str(n) + ' ' for n in nets))\n";
  }
  std::string cmd = "python3 " + dir + "/oracle.py " + dir + "/ranges";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // A script that stops on an exception exits with a nonzero status, which is caught here before
  // its partial output is compared.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(out);
  size_t i = 0, mismatches = 0;
  for (std::string want; std::getline(lines, want); i++) {
    ASSERT_LT(i, ranges.size());
    std::string got = range_to_cidrs(ranges[i].first, ranges[i].second);
    // The counter moves only on a mismatch: the first four are printed in full, later ones are
    // just counted for the check after the loop.
    if (got != want && ++mismatches < 5)
      ADD_FAILURE() << ranges[i].first << " - " << ranges[i].second << "\n got  " << got << "\n want " << want;
  }
  // Catches too few output lines; the ASSERT_LT in the loop catches too many.
  EXPECT_EQ(i, ranges.size());
  EXPECT_EQ(mismatches, 0u);
  fs::remove_all(dir);
}

TEST(GetCompleteIp, FillsTheLeadingOctets) {
  EXPECT_EQ(get_complete_ip("10.0.0.5", "7"), "10.0.0.7");
  EXPECT_EQ(get_complete_ip("10.0.0.5", "1.7"), "10.0.1.7");
  EXPECT_EQ(get_complete_ip("10.0.0.5", "10.9.9.9"), "10.9.9.9");
  EXPECT_EQ(get_complete_ip("10.0.0.5", "300"), "");
  EXPECT_EQ(get_complete_ip("10.0.0.5", ""), "");
  EXPECT_EQ(get_complete_ip("10.0.0.5", "7\n"), "");
}

// ---- hostile settings ------------------------------------------------------------

std::set<std::string> lines_of(const std::string &text) {
  // A set compares which lines exist, regardless of their order or how often they occur.
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

// Builds a reference ruleset from good settings, then overwrites one key at a time with a hostile
// value. The result may lose lines against the reference, but may not gain any.
TEST_F(FwStore, HostileSettingsNeverAddARule) {
  set_all(base);
  set_all(featured);
  fw_facts f = facts();
  f.ext_missing = 0;  // the firmware's kernel: trigger rules are written too
  std::set<std::string> good = lines_of(build_ruleset(f).text);
  // Makes sure the reference really holds the featured rules, since a nearly empty ruleset would
  // exercise little.
  ASSERT_GT(good.size(), 100u);
  for (const hostile &h : hostiles) {
    // Without a new store the previous hostile value would still be set, and a failure could be
    // blamed on the wrong key.
    fresh();
    set_all(base);
    set_all(featured);
    nvram_set(h.key, h.value);
    fw_ruleset rs = build_ruleset(f);
    for (const std::string &line : lines_of(rs.text))
      EXPECT_TRUE(good.count(line)) << h.key << "=" << h.value << " added: " << line;
    // The value itself never reaches the file.
    EXPECT_EQ(rs.text.find(h.value), std::string::npos) << h.key;
  }
}

// Generates the same settings twice, with all extensions present and with all missing. ext_used
// has to match in both, as it tells what the settings ask for and not what the kernel offers.
TEST_F(FwStore, MissingExtensionsLeaveOutOnlyTheirLines) {
  set_all(base);
  set_all(featured);
  set_all({{"block_java", "1"}});
  fw_facts f = facts();
  f.ext_missing = 0;
  fw_ruleset firmware = build_ruleset(f);
  f.ext_missing = EXT_ALL;
  fw_ruleset stock = build_ruleset(f);
  // The access-restriction groups of featured ask for the rest.
  constexpr unsigned used = EXT_TRIGGER | EXT_WEBSTR | EXT_LAYER7 | EXT_IPP2P | EXT_MAC_DESTINATION;
  EXPECT_EQ(firmware.ext_used, used);
  EXPECT_EQ(stock.ext_used, used);
  std::set<std::string> all = lines_of(firmware.text);
  // The stock lines must be a subset: a rule may be dropped, but not rewritten into a broader one
  // without its match.
  for (const std::string &line : lines_of(stock.text)) EXPECT_TRUE(all.count(line)) << line;
  EXPECT_NE(firmware.text.find("-j TRIGGER --trigger-type in"), std::string::npos);
  EXPECT_NE(firmware.text.find("-m webstr --content 1"), std::string::npos);
  EXPECT_EQ(stock.text.find("TRIGGER"), std::string::npos);
  EXPECT_EQ(stock.text.find("webstr"), std::string::npos);
  EXPECT_NE(firmware.text.find("-m ipp2p --edk -j DROP"), std::string::npos);
  EXPECT_NE(firmware.text.find("--mac-destination 02:00:00:00:00:07"), std::string::npos);
  for (const char *ext : {"ipp2p", "layer7", "mac-destination"}) EXPECT_EQ(stock.text.find(ext), std::string::npos);
}

TEST_F(FwStore, TargetsFollowTheLogLevel) {
  // Level 1 switches drops and rejects to their logging targets, level 2 also accepts. With
  // log_enable 0 the level has no effect. The last field marks levels that are not plain decimal
  // numbers, such as \"x\" and \"010\": they give the unlogged targets and one log line.
  struct {
    const char *enable, *level, *drop, *accept, *reject;
    bool logged;
  } cases[] = {
      {"0", "2", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", false},
      {"1", "0", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", false},
      {"1", "-1", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", false},
      {"1", "1", "logdrop", "ACCEPT", "logreject", false},
      {"1", "2", "logdrop", "logaccept", "logreject", false},
      {"1", "3", "logdrop", "logaccept", "logreject", false},
      {"1", "x", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", true},
      // A level is read by its thresholds: a huge one is still "2 or more".
      {"1", "99999999999999999999", "logdrop", "logaccept", "logreject", false},
      {"1", "-99999999999999999999", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", false},
      {"1", "010", "DROP", "ACCEPT", "REJECT --reject-with tcp-reset", true},
  };
  fw_facts f = facts();
  for (const auto &c : cases) {
    fresh();
    set_all(base);
    set_all({{"log_enable", c.enable}, {"log_level", c.level}});
    fw_ruleset rs;
    // Created anew for each case and before derive_fw_values, so that the count below covers this
    // case's lines alone.
    check_log log;
    derive_fw_values(rs, f);
    EXPECT_EQ(rs.drop_target, c.drop) << c.enable << c.level;
    EXPECT_EQ(rs.accept_target, c.accept) << c.enable << c.level;
    EXPECT_EQ(rs.reject_target, c.reject) << c.enable << c.level;
    EXPECT_EQ(log.about("log_level").size(), c.logged ? 1u : 0u) << c.level;
  }
}

// Without a netmask the LAN loses its source NAT and loopback rules: the
// log says which setting did it.
TEST_F(FwStore, AMalformedLanNetmaskIsLoggedByName) {
  // In turn: ones after zeros, a missing octet, a prefix length instead of a mask, and a trailing
  // space.
  for (const char *mask : {"255.255.0.255", "255.255.255", "24", "255.255.255.0 "}) {
    fresh();
    set_all(base);
    set_all({{"lan_netmask", mask}, {"block_loopback", "0"}});
    check_log log;
    std::string text = build_ruleset(facts()).text;
    EXPECT_EQ(text.find("-s 192.168.1.1/"), std::string::npos) << mask;
    // Asks for exactly one line, and as an ASSERT it also keeps the [0] below from reading an
    // empty list.
    ASSERT_EQ(log.about("lan_netmask").size(), 1u) << mask;
    EXPECT_EQ(log.about("lan_netmask")[0], std::string("lan_netmask: not an IPv4 netmask: `") + mask + "'");
  }
}

TEST_F(FwStore, WanMarkKeepsTheOtherMarkBits) {
  set_all(base);
  set_all({{"filter_tos", "1"}});
  std::string text = build_ruleset(facts()).text;
  // The part after the slash is a mask, so only bit 20 is written: a packet marked 0x5 leaves with
  // 0x100005. The second rule tests that same bit alone.
  EXPECT_NE(text.find("-A PREROUTING -i eth1 -j MARK --set-mark 0x100000/0x100000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("-A POSTROUTING -m mark --mark 0x100000/0x100000 -j TOS --set-tos 0x00\n"),
            std::string::npos);
}

TEST_F(FwStore, ASegmentWithoutAddressGetsNoNetworkRule) {
  set_all(base);
  set_all({{"eth2_bridged", "0"}, {"eth2_nat", "1"}, {"eth3_bridged", "0"}, {"eth3_ipaddr", "192.168.3.1"}});
  std::string text = build_ruleset(facts()).text;
  // An empty address and netmask joined by a slash would show up as this text.
  EXPECT_EQ(text.find("-s /"), std::string::npos) << text;
  EXPECT_EQ(text.find("-o eth2 -s"), std::string::npos);
  // eth3 has an address but no netmask: nothing for it either.
  EXPECT_EQ(text.find("192.168.3."), std::string::npos);
}

TEST_F(FwStore, TheWiredWanPortUnderPppIsNoSegment) {
  set_all(base);
  // eth1 looks like a routed segment here, with an address, a netmask and no bridge; only
  // wan_ifname tells it apart.
  set_all({{"wan_proto", "pppoe"}, {"wan_ifname", "eth1"}, {"eth1_ipaddr", "10.9.0.2"},
           {"eth1_netmask", "255.255.255.0"}, {"eth1_bridged", "0"}});
  fw_facts f = facts();
  f.ifaces.push_back("ppp0");
  // The WAN face is now ppp0, so a comparison with wan_face alone would no longer exclude eth1.
  f.wan_face = "ppp0";
  std::string text = build_ruleset(f).text;
  // Hosts on the provider's side of the port may open nothing into the LAN.
  EXPECT_EQ(text.find("-A FORWARD -i eth1 -m state --state NEW"), std::string::npos) << text;
  EXPECT_EQ(text.find("-A INPUT -i eth1 -j ACCEPT"), std::string::npos) << text;
  // A real segment still gets its forwarding.
  EXPECT_NE(text.find("-A FORWARD -i eth2 -m state --state NEW"), std::string::npos) << text;
}

}  // namespace
