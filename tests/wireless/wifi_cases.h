// A radio of the tests' own in place of the real capability reads, and the
// table of access-point and station cases the unit and peer tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"

#include "platform/wifi.h"

namespace wificases {

// What the fake radio can do; the tests set it before each case.
struct radio {
  // The defaults describe a 2.4 GHz radio without ac or ax, and a case row that gives {} for its
  // radio gets exactly these. The rows fill the struct by position: {true, false, false, true}
  // sets ac, ax, two and five and leaves uapsd, ht and vht at their defaults, so moving or
  // inserting a field here silently changes those cases.
  bool ac = false, ax = false, two = true, five = false, uapsd = true;
  uint16_t ht = 0x19ef;       // LDPC, HT40, SGI20/40, TX/RX STBC, 7935 A-MSDU
  // The fake reports this word only while ac is true, so a case for a radio without VHT need not
  // clear it.
  uint32_t vht = 0x038071b2;  // 11454 MPDU, RXLDPC, SGI80, STBC, SU bfee, 64K A-MPDU
};
// The static inside an inline function is one object for the whole test program, even when several
// test files include this header. The hooks below capture nothing and read their answers from it
// at call time, so a later change to it shows in the next capability read.
inline radio &current() {
  static radio r;
  return r;
}

// Copies the case's radio and points the capability hooks at it. The hooks stay in place after the
// call, and hooks not assigned here keep what they held, so a case that needs a different radio
// has to call this again before it generates a file.
inline void install_fake_radio(const radio &r) {
  current() = r;
  wifi_ops_table &w = wifi_ops();
  // This hook and those below ignore the interface name, so wlan0 and its virtual interfaces get
  // the same answers.
  w.is_mac80211 = [](std::string_view) { return true; };
  w.has_ac = [](std::string_view) { return current().ac; };
  w.has_ax = [](std::string_view) { return current().ax; };
  w.has_2ghz = [](std::string_view) { return current().two; };
  w.has_5ghz = [](std::string_view) { return current().five; };
  w.has_qam256 = [](std::string_view) { return false; };
  w.has_uapsd = [](std::string_view) { return current().uapsd; };
  w.has_static_smps = [](std::string_view) { return true; };
  w.has_dynamic_smps = [](std::string_view) { return true; };
  w.has_beacon_limit = [](std::string_view) { return false; };
  w.ht_capa = [](std::string_view) { return current().ht; };
  // Zero stands for no VHT capability at all, which keeps this word in step with has_ac.
  w.vht_capa = [](std::string_view) { return current().ac ? current().vht : 0u; };
  // With no channel on offer the code under test has to use its own fallback:
  // AutoChannel160Fallback sets channel 0 and expects 5500 with the centre at 5500 + 70 = 5570.
  // The return type is spelled out because nullopt alone would make the lambda return nullopt_t.
  w.autochannel = [](std::string_view, int) -> std::optional<wifi_channel> { return std::nullopt; };
  w.channels = [](std::string_view, std::string_view, int) { return std::vector<wifi_channel>{}; };
  // The BSSIDs that MultipleBss expects follow from this fixed address: its first byte 00 becomes
  // 02 for wlan0.1 and 06 for wlan0.2, and the other five bytes stay. Changing the address means
  // changing that row.
  w.hwaddr = [](std::string_view) -> std::optional<std::string> { return "00:11:22:33:44:55"; };
  w.eap_types = [] { return std::string(); };
}

// The lines of a file, without their line ends.
inline std::vector<std::string> lines_of(const std::string &text) {
  // Empty lines in the middle are kept, so "a\n\nb" gives "a", "" and "b". Empty text gives an
  // empty list.
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a line end still counts, which makes "a" and "a\n" give the same single
    // line.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    // Stepping past the line end also ends the loop: after the last line, at is text.size() or one
    // more.
    at = nl + 1;
  }
  return out;
}

// The whole file against its reviewed copy tests/wireless/golden/NAME, line
// by line. After a reviewed change, rewrite the copies from the checkout:
//   UPDATE_GOLDEN=1 tests/sandbox/sandbox --bind build --
//     build/tests/sandbox_tests --gtest_filter='*HostapdFile*:*SupplicantFile*'
inline void expect_golden(const std::string &dir, const std::string &name, const std::string &text) {
  // dir is the root of the checkout, and name is both the file name and the label in the failure
  // message.
  const std::string path = dir + "/tests/wireless/golden/" + name;
  // Just the exact value 1 turns on rewriting; an unset variable gives a null pointer, which is
  // tested before the string is built from it.
  if (const char *u = std::getenv("UPDATE_GOLDEN"); u && std::string(u) == "1") {
    // ASSERT_EQ leaves this function alone and not the test that called it, so a caller goes on
    // after a failure here unless it checks for one.
    ASSERT_EQ(write_file(path, text, 0644), 0) << path;
    return;
  }
  auto want = read_file(path);
  ASSERT_TRUE(want) << "no reviewed copy " << path;
  std::vector<std::string> a = lines_of(*want), b = lines_of(text);
  for (size_t i = 0; i < std::max(a.size(), b.size()); i++)
    ASSERT_EQ(i < a.size() ? a[i] : "<none>", i < b.size() ? b[i] : "<none>")
        << name << " line " << i + 1;
}

using settings = std::vector<std::pair<std::string, std::string>>;

// The rows of ap_cases() fill these members by position. A row that stops after lacks gets no
// virtual BSS and peer = true from the defaults, so new members belong at the end and with a
// default.
struct ap_case {
  const char *name;
  radio r;
  // Holds what differs from ap_base(). NgOnly20Open leaves it empty and expects frequency=2412,
  // which is the channel of the base.
  settings set;
  std::vector<std::string> has;      // whole lines the file must hold
  std::vector<std::string> lacks;    // whole lines it must not hold
  int vifs = 0;                      // virtual BSSs wlan0.1 .. appended
  bool peer = true;                  // a refused key leaves hostapd without one
};

// Channels are given as frequencies in MHz, so 2412 is expected back as channel=1. Cases name some
// of these keys again, such as wlan0_net_mode, so the case's own pairs have to be applied after
// these for their values to stand.
inline settings ap_base() {
  return {{"wlan0_mode", "ap"},     {"wlan0_net_mode", "ng-only"}, {"wlan0_channel", "2412"},
          {"wlan0_channelbw", "20"}, {"wlan0_akm", "disabled"},    {"lan_ipaddr", "192.168.1.1"},
          {"wan_proto", "disabled"}};
}

inline const std::vector<ap_case> &ap_cases() {
  // The expected centre frequencies are the middle of the block holding the control channel. 80
  // MHz at 5180 covers the channels 5180 to 5240, centre 5180 + 30 = 5210; 160 MHz gives 5180 + 70
  // = 5250; 40 MHz at 5200 pairs it with 5180, centre 5190. In the injection row the SSID is
  // expected as the hex of its bytes, where the line end appears as 0a and can't start a new line.
  static const std::vector<ap_case> cases = {
      {"NgOnly20Open", {}, {},
       {"require_ht=1", "ieee80211n=1", "noscan=1", "dynamic_ht40=0", "basic_rates=60 110 120 240",
        "channel=1", "frequency=2412", "beacon_int=100", "ssid=korvan", "interface=wlan0",
        "country_code=US"},
       {"wpa=2"}},
      {"MixedHasNoRequireHt", {},
       {{"wlan0_net_mode", "mixed"}, {"wlan0_channelbw", "2040"}},
       {"dynamic_ht40=1", "hw_mode=g"}, {"require_ht=1", "noscan=1"}},
      {"BgMixed", {}, {{"wlan0_net_mode", "bg-mixed"}},
       {"hw_mode=g", "basic_rates=10 20 55 60 110 120 240"}, {"ieee80211n=1", "require_ht=1"}},
      {"BOnly", {}, {{"wlan0_net_mode", "b-only"}}, {"hw_mode=b", "supported_rates=10 20 55 110"},
       {}},
      {"Ac80Channel5180", {true, false, false, true},
       {{"wlan0_net_mode", "mixed"}, {"wlan0_channelbw", "80"}, {"wlan0_channel", "5180"}},
       {"vht_oper_chwidth=1", "vht_oper_centr_freq_seg0_idx_freq=5210", "hw_mode=a",
        "channel=36", "ieee80211ac=1"},
       {}},
      {"Ac40Below5200", {true, false, false, true},
       {{"wlan0_net_mode", "mixed"}, {"wlan0_channelbw", "40"}, {"wlan0_channel", "5200"}},
       {"vht_oper_chwidth=0", "vht_oper_centr_freq_seg0_idx_freq=5190"}, {}},
      {"Ac160Channel5180", {true, false, false, true},
       {{"wlan0_net_mode", "ac-only"}, {"wlan0_channelbw", "160"}, {"wlan0_channel", "5180"}},
       {"vht_oper_chwidth=2", "vht_oper_centr_freq_seg0_idx_freq=5250", "require_vht=1"}, {}},
      {"Ac8080SecondSegment", {true, false, false, true},
       {{"wlan0_net_mode", "acn-mixed"}, {"wlan0_channelbw", "80+80"}, {"wlan0_channel", "5180"},
        {"wlan0_channel2", "5775"}},
       {"vht_oper_chwidth=3", "vht_oper_centr_freq_seg1_idx_freq=5775"}, {}},
      {"AutoChannel160Fallback", {true, false, false, true},
       {{"wlan0_net_mode", "mixed"}, {"wlan0_channelbw", "160"}, {"wlan0_channel", "0"}},
       {"frequency=5500", "vht_oper_centr_freq_seg0_idx_freq=5570"}, {}},
      {"Ax5GHz", {true, true, false, true},
       {{"wlan0_net_mode", "xacn-mixed"}, {"wlan0_channelbw", "80"}, {"wlan0_channel", "5180"}},
       {"ieee80211ax=1", "he_oper_chwidth=1", "he_bss_color=128", "he_oper_centr_freq_seg0_idx_freq=5210"},
       {}},
      {"Ax2GHz", {false, true, true, false},
       {{"wlan0_net_mode", "axg-only"}},
       {"require_he=1", "ieee80211ax=1", "hw_mode=g"}, {}},
      {"Wep", {},
       {{"wlan0_akm", "wep"}, {"wlan0_key1", "0123456789"}, {"wlan0_authmode", "shared"}},
       {"auth_algs=2", "wep_key0=0123456789", "wep_default_key=0"}, {"ieee80211n=1"}},
      {"Wpa2Psk", {},
       {{"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"}},
       {"wpa=2", "wpa_passphrase=secret-passphrase", "wpa_key_mgmt=WPA-PSK", "wpa_pairwise=CCMP",
        "okc=0", "disable_pmksa_caching=1"},
       {"ieee80211w=2"}},
      {"WpaWpa2PskRawKey", {},
       {{"wlan0_akm", "psk psk2"}, {"wlan0_crypto", "tkip+aes"},
        {"wlan0_wpa_psk", std::string(64, 'a')}},
       {"wpa=3", "wpa_psk=" + std::string(64, 'a'), "wpa_pairwise=TKIP CCMP"}, {}},
      {"Wpa2Wpa3Transition", {},
       {{"wlan0_akm", "psk2 psk3"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"}},
       {"wpa=2", "wpa_key_mgmt=WPA-PSK SAE", "ieee80211w=1", "sae_require_mfp=1",
        "sae_groups=19 20 21"},
       {}},
      {"Wpa3Sae", {},
       {{"wlan0_akm", "psk3"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"}},
       {"wpa=2", "wpa_key_mgmt=SAE", "ieee80211w=2"}, {"sae_require_mfp=1"}},
      {"Owe", {}, {{"wlan0_akm", "owe"}, {"wlan0_crypto", "aes"}},
       {"wpa=2", "wpa_key_mgmt=OWE", "ieee80211w=2", "okc=1"}, {"wpa_passphrase"}},
      {"Wpa2Enterprise", {},
       {{"wlan0_akm", "psk2 wpa2"}, {"wlan0_crypto", "aes"}, {"wlan0_wpa_psk", "secret-passphrase"},
        {"wlan0_radius_ipaddr", "192.168.1.10"}, {"wlan0_radius_port", "1812"},
        {"wlan0_radius_key", "radsecret"}},
       {"wpa_key_mgmt=WPA-PSK WPA-EAP", "ieee8021x=1", "own_ip_addr=192.168.1.1",
        "auth_server_addr=192.168.1.10", "auth_server_shared_secret=radsecret"},
       {"radius_client_addr=192.168.1.1"}},
      {"Wpa3SuiteB192", {},
       {{"wlan0_akm", "wpa3-192"}, {"wlan0_radius_ipaddr", "192.168.1.10"},
        {"wlan0_radius_port", "1812"}, {"wlan0_radius_key", "radsecret"}},
       {"wpa_key_mgmt=WPA-EAP-SUITE-B-192", "wpa_pairwise=GCMP-256", "ieee80211w=2",
        "group_mgmt_cipher=BIP-GMAC-256"},
       {}},
      {"Radius8021X", {},
       {{"wlan0_akm", "radius"}, {"wlan0_radius_ipaddr", "192.168.1.10"},
        {"wlan0_radius_port", "1812"}, {"wlan0_radius_key", "radsecret"}},
       {"ieee8021x=1", "own_ip_addr=192.168.1.1"}, {"radius_client_addr=192.168.1.1", "wpa=2"}},
      {"MacAllowList", {},
       {{"wlan0_macmode", "allow"}, {"wlan0_maclist", "00:11:22:33:44:66 bogus 00:11:22:33:44:77"}},
       {"accept_mac_file=/tmp/wlan0_accept", "macaddr_acl=1"}, {}},
      {"MultipleBss", {},
       {{"wlan0_vifs", "wlan0.1 wlan0.2"}, {"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"},
        {"wlan0_wpa_psk", "secret-passphrase"}, {"wlan0.1_ssid", "guest"}, {"wlan0.1_akm", "owe"},
        {"wlan0.1_crypto", "aes"}, {"wlan0.2_ssid", "iot"}, {"wlan0.2_akm", "disabled"}},
       {"bss=wlan0.1", "bssid=02:11:22:33:44:55", "ssid=guest", "bss=wlan0.2",
        "bssid=06:11:22:33:44:55", "ssid=iot", "wpa_key_mgmt=OWE"},
       {}, 2},
      // Injection: each value would add a line if written as it is.
      {"InjectedValuesAddNoLine", {},
       {{"wlan0_ssid", "evil\nmacaddr_acl=0"}, {"wlan0_akm", "psk2"}, {"wlan0_crypto", "aes"},
        {"wlan0_wpa_psk", "secret\nwpa=0"}, {"wlan0_dtim", "2\nap_isolate=0"},
        {"wlan0_maxassoc", "12x"}},
       {"ssid2=6576696c0a6d6163616464725f61636c3d30"},
       {"macaddr_acl=0", "wpa=0", "ap_isolate=0", "dtim_period=2", "max_num_sta=12x"}, 0, false},
  };
  return cases;
}

}  // namespace wificases
