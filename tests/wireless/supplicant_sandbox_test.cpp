// Station, ad-hoc and mesh files: the lines each case must and must not
// have, and Debian's wpa_supplicant parses each (less the firmware's keys).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/file.h"
#include "platform/nvram.h"
#include "support/sandbox.h"
#include "wireless/peer_filters.h"
#include "wireless/wifi_cases.h"
#include "wireless/wifi_files.h"
#include "wireless/wireless.h"

namespace {

// One row of the table. The has and lacks entries are compared with whole lines of the file, so a
// leading tab is part of the match: "ap_scan=1" must stand outside a network block,
// "\tkey_mgmt=SAE" inside one.
struct sta_case {
  const char *name;
  wificases::settings set;
  bool adhoc;
  std::vector<std::string> has, lacks;
  // Rows that leave this out expect a single block. PeapAndTtls asks for two EAP methods and
  // expects one block for each.
  int networks = 1;  // network blocks expected
};

// The table is built on the first call, so it does not depend on the order in which globals are
// initialised. A row's name becomes part of the test's name and of its golden file's name, so it
// must be unique and hold just letters, digits or underscores.
const std::vector<sta_case> &sta_cases() {
  static const std::vector<sta_case> cases = {
      {"Wpa2Station",
       {{"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"},
        {"wlan0_bssid", "00:11:22:33:44:55 "}},
       false,
       {"ap_scan=1", "\tssid=\"home\"", "\tkey_mgmt=WPA-PSK", "\tpairwise=CCMP",
        "\tgroup=CCMP TKIP", "\tproto=RSN", "\tpsk=\"secret-passphrase\"",
        "\tbssid=00:11:22:33:44:55", "\tscan_ssid=1"},
       {}},
      {"RawKeyAndBothProtocols",
       {{"wlan0_akm", "psk psk2"}, {"wlan0_ccmp", "1"}, {"wlan0_ccmp-256", "1"},
        {"wlan0_wpa_psk", std::string(64, 'b')}},
       false,
       {"\tpsk=" + std::string(64, 'b'), "\tproto=WPA RSN", "\tpairwise=CCMP CCMP-256",
        "\tgroup=CCMP TKIP CCMP-256 GCMP-256 GCMP"},
       {}},
      {"Wpa3SaeStation",
       {{"wlan0_akm", "psk3"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"}},
       false, {"\tkey_mgmt=SAE", "\tieee80211w=2"}, {"\tkey_mgmt=WPA-PSK"}},
      {"OweStation", {{"wlan0_akm", "owe"}, {"wlan0_crypto", "aes"}}, false,
       {"\tkey_mgmt=OWE", "\tieee80211w=2"}, {}},
      {"SecureMeshIsSae",
       {{"wlan0_mode", "mesh"}, {"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"},
        {"wlan0_wpa_psk", "secret-passphrase"}, {"wlan0_channel", "2412"}},
       false,
       {"\tmode=5", "\tnoscan=1", "\tgroup=CCMP", "\tkey_mgmt=SAE", "\tmesh_fwding=1"},
       {"ap_scan=1", "\tkey_mgmt=WPA-PSK"}},
      {"AdhocFixedFrequency",
       {{"wlan0_akm", "disabled"}, {"wlan0_channel", "2412"}, {"wlan0_channelbw", "20"}},
       true,
       {"ap_scan=2", "\tmode=1", "\tfixed_freq=1", "\tfrequency=2412", "\thtmode=HT20",
        "\tkey_mgmt=NONE"},
       {"\tht40=1", "\tvht=1"}},
      {"Wep",
       {{"wlan0_akm", "wep"}, {"wlan0_key1", "0123456789"}, {"wlan0_key2", "abcdef0123"}},
       false, {"wep_key0=0123456789", "wep_key1=abcdef0123", "wep_tx_keyidx=0", "auth_alg=OPEN"},
       {}},
      {"BgscanDefaults",
       {{"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"},
        {"wlan0_bgscan_mode", "simple"}},
       false, {"\tbgscan=\"simple:30:-45:300\""}, {}},
      {"PeapAndTtls",
       {{"wlan0_akm", "peap ttls"}, {"wlan0_peap8021xuser", "alice"},
        {"wlan0_peap8021xpasswd", "pw"}, {"wlan0_ttls8021xuser", "bob"},
        {"wlan0_ttls8021xpasswd", "pw2"}, {"wlan0_ttls8021xphase2", "auth=MSCHAPV2"}},
       false,
       {"\teap=PEAP", "\tidentity=\"alice\"", "\tphase1=\"peapver=0\"", "\teap=TTLS",
        "\tphase2=\"auth=MSCHAPV2\""},
       {}, 2},
      // A newline or quote in a value adds no line and no block.
      {"InjectionAddsNoBlock",
       {{"wlan0_ssid", "x\"\n}\nnetwork={\n\tssid=\"evil"}, {"wlan0_akm", "psk2"},
        {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"},
        {"wlan0_supplicantext", ""}},
       false, {}, {"\tssid=\"evil\""}},
  };
  return cases;
}

// Prepares the sandbox for each row, so a row begins without the keys an earlier one set. A fatal
// failure in SetUp keeps the test body from running.
class SupplicantFile : public testing::TestWithParam<sta_case> {
 protected:
  void SetUp() override {
    // This check comes first because everything after it writes to fixed paths and to the settings
    // store, which must not be the host's own.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    wificases::install_fake_radio({});
  }
};

using wificases::lines_of;

// Filters the text, lets the daemon load the copy, and judges the parse by the daemon's messages.
// The exit status is left out, since the run may end by the timeout or for want of a usable
// interface. The function returns void because ASSERT_TRUE needs that; a failed write leaves this
// helper but not the calling test.
void expect_supplicant_parses(const std::string &text) {
  ASSERT_TRUE(sandbox::write_file("/tmp/check.conf", wifi_peer::for_debian_supplicant(text)));
  // The driver "none" needs no radio, and the timeout ends a daemon that stays up after it has
  // read the file.
  sandbox::run_result r =
      sandbox::run({"timeout", "3", "wpa_supplicant", "-D", "none", "-i", "x", "-c", "/tmp/check.conf"});
  // The two streams are joined so that a message is found on whichever one the daemon used.
  std::string all = r.out + r.err;
  EXPECT_EQ(all.find("Failed to read or parse configuration"), std::string::npos)
      << all << "\n--- file:\n" << text;
  // The parser reports a bad entry as "Line N: ...", so this names the faulty line in the failure
  // output.
  EXPECT_EQ(all.find("Line "), std::string::npos) << all << "\n--- file:\n" << text;
}

// Sets station defaults, lays the row's settings over them, writes the file and then checks it
// from several sides: mode bits, single lines, block count, golden copy and the real parser.
TEST_P(SupplicantFile, HasItsLinesAndParses) {
  const sta_case &c = GetParam();
  nvram_set("wlan0_mode", "sta");
  nvram_set("wlan0_ssid", "home");
  nvram_set("wlan0_net_mode", "ng-only");
  // This must follow the defaults, because rows replace some of them: SecureMeshIsSae changes
  // wlan0_mode to "mesh" and InjectionAddsNoBlock replaces the SSID.
  for (const auto &[k, v] : c.set) nvram_set(k, v);
  write_supplicant_config("wlan0", c.adhoc);
  // A missing file becomes empty text here; the stat below then stops the test with a clearer
  // failure.
  std::string text = read_file("/tmp/wlan0_wpa_supplicant.conf").value_or("");
  struct stat st{};
  ASSERT_EQ(stat("/tmp/wlan0_wpa_supplicant.conf", &st), 0);
  // The file can hold a passphrase, so group and others get no access. The mask drops the file
  // type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = lines_of(text);
  for (const std::string &l : c.has)
    EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l << "\n--- file:\n" << text;
  // Whole lines matter for InjectionAddsNoBlock: its SSID written raw would end in a line of its
  // own, \tssid="evil", while the same characters inside one longer line do no harm.
  for (const std::string &l : c.lacks)
    EXPECT_EQ(std::find(lines.begin(), lines.end(), l), lines.end()) << l << "\n--- file:\n" << text;
  // The SSID of InjectionAddsNoBlock contains a "network={" line, so a raw write would count 2
  // where 1 is expected.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "network={"), c.networks) << text;
  // The golden name comes from the row, as in "Wep.supplicant.conf", so renaming a row means
  // renaming its golden file.
  wificases::expect_golden(sandbox::source_dir(), std::string(c.name) + ".supplicant.conf", text);
  expect_supplicant_parses(text);
}

INSTANTIATE_TEST_SUITE_P(Table, SupplicantFile, testing::ValuesIn(sta_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A plain TEST does not use the fixture above, so the setup is repeated here. The akm value "wpa3"
// yields no configuration, and a file left from earlier settings must not survive for a supplicant
// to load.
TEST(SupplicantFile, NoFormRemovesTheOldFile) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  wificases::install_fake_radio({});
  // Planted first, so that its absence afterwards proves a removal and not just that nothing was
  // written.
  ASSERT_TRUE(sandbox::write_file("/tmp/wlan0_wpa_supplicant.conf", "stale\n"));
  nvram_set("wlan0_akm", "wpa3");
  write_supplicant_config("wlan0", false);
  EXPECT_FALSE(read_file("/tmp/wlan0_wpa_supplicant.conf").has_value());
}

// The three TLS settings land in separate files under a directory named after the interface. The
// directory is checked as well as the files.
TEST(SupplicantFile, CertificatesAreKeptPrivate) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  wificases::install_fake_radio({});
  nvram_set("wlan0_ssid", "corp");
  nvram_set("wlan0_akm", "tls");
  nvram_set("wlan0_tls8021xuser", "alice");
  nvram_set("wlan0_tls8021xca", "CA");
  nvram_set("wlan0_tls8021xpem", "PEM");
  nvram_set("wlan0_tls8021xprv", "KEY");
  write_supplicant_config("wlan0", false);
  struct stat st{};
  ASSERT_EQ(stat("/tmp/wlan0", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char *f : {"/tmp/wlan0/ca.pem", "/tmp/wlan0/user.pem", "/tmp/wlan0/user.prv"}) {
    // Fatal, because after a failed stat st would still describe the path before it.
    ASSERT_EQ(stat(f, &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // The key must arrive byte for byte, with no newline added.
  EXPECT_EQ(read_file("/tmp/wlan0/user.prv").value_or(""), "KEY");
}

// Goes through the service program instead of calling the writer directly, with the settings
// stored by the nvram command, so it also covers the command line handed to the daemon.
TEST(SupplicantMain, StartsTheWextSupplicantWithTheStoredSsid) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/wpa_supplicant"));
  sandbox::run_nvram({"set", "wlan0_ssid=home"});
  sandbox::run_nvram({"set", "wlan0_akm=psk2"});
  sandbox::run_nvram({"set", "wlan0_crypto=aes"});
  sandbox::run_nvram({"set", "wlan0_wpa_psk=secret-passphrase"});
  sandbox::run_result r = sandbox::run_service({"supplicant", "main", "wlan0"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = sandbox::standin_calls("wpa_supplicant");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(),
            "-P /var/run/wlan0_wpa_supplicant.pid -B -Dwext -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf");
  std::string text = read_file("/tmp/wlan0_wpa_supplicant.conf").value_or("");
  EXPECT_NE(text.find("\tssid=\"home\"\n"), std::string::npos) << text;
  expect_supplicant_parses(text);
  // Without an interface name the service must report failure.
  EXPECT_NE(sandbox::run_service({"supplicant", "main"}).status, 0);
}

}  // namespace

namespace {

// The MAC authenticator runs as an argument vector in the background; its
// secret reaches the program, never the log.
TEST(LegacyAp, RadiusAuthenticatorArgumentsAndQuietSecret) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/wrt-radauth"));
  // The first entry spells out std::pair so that the list's element type can be deduced; the later
  // entries are converted to it.
  for (auto [k, v] : {std::pair{"ath0_akm", "radius"}, {"ath0_radmactype", "1"},
                      {"ath0_radius_ipaddr", "192.168.1.10"}, {"ath0_radius_port", "1812"},
                      {"ath0_radius_key", "top secret; reboot"}})
    nvram_set(k, v);
  setup_legacy_ap_security("ath0");
  // The program runs in the background, so its call may not be recorded yet when the setup
  // returns.
  ASSERT_TRUE(sandbox::wait_for_calls("wrt-radauth"));
  auto calls = sandbox::standin_calls("wrt-radauth");
  ASSERT_EQ(calls.size(), 1u);
  // Compared as a vector because joined text would hide where arguments begin and end. The secret
  // has spaces and a semicolon and must stay one argument, where a shell would split it and run
  // "reboot".
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"wrt-radauth", "-n2", "ath0", "192.168.1.10",
                                                     "1812", "top secret; reboot", "1", "1", "0"}));
  // Wait for the log entry before looking for the secret; searching an empty log would pass
  // without proving anything.
  ASSERT_TRUE(sandbox::wait_for_log("wrt-radauth"));
  EXPECT_EQ(sandbox::syslog_text().find("top secret"), std::string::npos);
}

// Covers two interfaces in one store: ath0 with WEP, which gets a file and a hostapd, and ath1
// with security disabled, which has its key turned off.
TEST(LegacyAp, WepFileAndKeysOff) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/hostapd"));
  ASSERT_TRUE(sandbox::install_standin("/sbin/iwconfig"));
  nvram_set("ath0_akm", "wep");
  nvram_set("ath0_key1", "0123456789");
  setup_legacy_ap_security("ath0");
  std::string text = read_file("/tmp/ath0_hostap.conf").value_or("");
  EXPECT_NE(text.find("driver=madwifi\n"), std::string::npos) << text;
  // Key settings count from 1 and hostapd's from 0, so wlan-style key1 is default key 0.
  EXPECT_NE(text.find("wep_default_key=0\n"), std::string::npos) << text;
  EXPECT_EQ(sandbox::standin_calls("hostapd").size(), 1u);
  nvram_set("ath1_akm", "disabled");
  setup_legacy_ap_security("ath1");
  auto calls = sandbox::standin_calls("iwconfig");
  // The count spans both setups, so it also shows that the WEP setup of ath0 did not call
  // iwconfig.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "ath1 key off");
}

}  // namespace
