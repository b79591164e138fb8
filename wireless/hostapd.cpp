// The access-point daemon's file: one radio header, then one section per
// BSS, and the daemon's start.
#include <signal.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "platform/wifi.h"
#include "wireless/wifi_files.h"

namespace {

constexpr const char kCryptoModules[] = "crypto_hash crypto_null aead ctr ccm cmac";

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

std::string key(std::string_view ifname, std::string_view name) {
  return std::string(ifname) + "_" + std::string(name);
}


// An empty optional, which conf_int gives for a rejected value, leaves the line out, so hostapd
// falls back to its own default instead of refusing the file.
void line_int(std::string &out, const char *name, std::optional<long long> v) {
  if (v) out += strprintf("%s=%lld\n", name, *v);
}

// Two settings are left out here on purpose of order: tx_queue_data2_burst and
// wmm_ac_be_txop_limit depend on the network mode, and radio_header adds them.
const char *const kFixedHeader =
    "driver=nl80211\n"
    "ctrl_interface=/var/run/hostapd\n"
    "wmm_ac_bk_cwmin=4\nwmm_ac_bk_cwmax=10\nwmm_ac_bk_aifs=7\nwmm_ac_bk_txop_limit=0\n"
    "wmm_ac_bk_acm=0\nwmm_ac_be_aifs=3\nwmm_ac_be_cwmin=4\nwmm_ac_be_cwmax=10\n"
    "wmm_ac_be_acm=0\nwmm_ac_vi_aifs=2\nwmm_ac_vi_cwmin=3\nwmm_ac_vi_cwmax=4\n"
    "wmm_ac_vi_txop_limit=94\nwmm_ac_vi_acm=0\nwmm_ac_vo_aifs=2\nwmm_ac_vo_cwmin=2\n"
    "wmm_ac_vo_cwmax=3\nwmm_ac_vo_txop_limit=47\nwmm_ac_vo_acm=0\n"
    "tx_queue_data3_aifs=7\ntx_queue_data3_cwmin=15\ntx_queue_data3_cwmax=1023\n"
    "tx_queue_data3_burst=0\ntx_queue_data2_aifs=3\ntx_queue_data2_cwmin=15\n"
    "tx_queue_data2_cwmax=63\ntx_queue_data1_aifs=1\ntx_queue_data1_cwmin=7\n"
    "tx_queue_data1_cwmax=15\ntx_queue_data1_burst=3.0\ntx_queue_data0_aifs=1\n"
    "tx_queue_data0_cwmin=3\ntx_queue_data0_cwmax=7\ntx_queue_data0_burst=1.5\n";

// he_lines appends this block whole, on both bands. The aci values number the access categories: 0
// best effort, 1 background, 2 video, 3 voice.
const char *const kHeEdca =
    "he_default_pe_duration=4\nhe_rts_threshold=1023\nhe_mu_edca_qos_info_param_count=0\n"
    "he_mu_edca_qos_info_q_ack=0\nhe_mu_edca_qos_info_queue_request=0\n"
    "he_mu_edca_qos_info_txop_request=0\nhe_mu_edca_ac_be_aifsn=8\nhe_mu_edca_ac_be_aci=0\n"
    "he_mu_edca_ac_be_ecwmin=9\nhe_mu_edca_ac_be_ecwmax=10\nhe_mu_edca_ac_be_timer=255\n"
    "he_mu_edca_ac_bk_aifsn=15\nhe_mu_edca_ac_bk_aci=1\nhe_mu_edca_ac_bk_ecwmin=9\n"
    "he_mu_edca_ac_bk_ecwmax=10\nhe_mu_edca_ac_bk_timer=255\nhe_mu_edca_ac_vi_ecwmin=5\n"
    "he_mu_edca_ac_vi_ecwmax=7\nhe_mu_edca_ac_vi_aifsn=5\nhe_mu_edca_ac_vi_aci=2\n"
    "he_mu_edca_ac_vi_timer=255\nhe_mu_edca_ac_vo_aifsn=5\nhe_mu_edca_ac_vo_aci=3\n"
    "he_mu_edca_ac_vo_ecwmin=5\nhe_mu_edca_ac_vo_ecwmax=7\nhe_mu_edca_ac_vo_timer=255\n";

// What the header works out for the sections after it.
struct radio_plan {
  int width = 20;
  // Frequencies are in MHz. freq is the primary channel and freq2 the centre of the second
  // segment, which only width 8080 uses.
  int freq = 0, freq2 = 0;
  // a is the direction from the primary channel to the centre, 1 up and -1 down. b is the distance
  // in 5 MHz steps for widths of 80 and more. The defaults give no offset until radio_header finds
  // one.
  int a = 0, b = 6;
  // Filled by radio_header on both bands, because the turbo QAM lines of hostapd_config_text need
  // it where the header itself wrote no VHT lines.
  std::string vht;
};

// ax_line: the 2.4 GHz form, which switches HE on right after the
// beamformer lines.
std::string he_lines(std::string_view radio, bool ax_line = false) {
  std::string s;
  if (nvram_match(key(radio, "mubf"), "1")) s += "he_mu_beamformer=1\n";
  if (nvram_match(key(radio, "subf"), "1")) s += "he_su_beamformer=1\nhe_su_beamformee=1\n";
  if (ax_line) s += "ieee80211ax=1\n";
  s += kHeEdca;
  // A stored 0 drops the colour line, and so does a value outside 0 to 255.
  if (auto c = conf_int(key(radio, "bss_color"), 0, 255, 128); c && *c > 0)
    s += strprintf("he_bss_color=%lld\n", *c);
  s += strprintf("he_bss_color_partial=%d\n", nvram_match(key(radio, "bss_color_partial"), "1"));
  s += strprintf("he_twt_required=%d\n", nvram_match(key(radio, "twt_required"), "1"));
  return s;
}

// The operating width and centre lines, for "vht" or "he".
std::string oper_lines(const char *kind, const radio_plan &p) {
  switch (p.width) {
    case 8080:
      return strprintf("%s_oper_chwidth=3\n%s_oper_centr_freq_seg0_idx_freq=%d\n"
                       "%s_oper_centr_freq_seg1_idx_freq=%d\n",
                       kind, kind, p.freq + 5 * p.a * p.b, kind, p.freq2);
    case 160:
      return strprintf("%s_oper_chwidth=2\n%s_oper_centr_freq_seg0_idx_freq=%d\n", kind, kind,
                       p.freq + 5 * p.a * p.b);
    case 40:
      return strprintf("%s_oper_chwidth=0\n%s_oper_centr_freq_seg0_idx_freq=%d\n", kind, kind,
                       p.freq + 10 * p.a);
    case 80:
      return strprintf("%s_oper_chwidth=1\n%s_oper_centr_freq_seg0_idx_freq=%d\n", kind, kind,
                       p.freq + 5 * p.a * p.b);
    default:
      return strprintf("%s_oper_chwidth=0\n", kind);
  }
}

bool ht_mode(std::string_view m) {
  return in(m, {"ng-only", "na-only", "n2-only", "n5-only", "ac-only", "ax-only", "axg-only",
                "acn-mixed", "xacn-mixed", "mixed"});
}
// "mixed" counts as a VHT mode whatever the band, so radio_header has to test the frequency as
// well before it writes VHT lines.
bool vht_mode(std::string_view m) {
  return in(m, {"mixed", "ac-only", "acn-mixed", "ax-only", "xacn-mixed"});
}
bool he5_mode(std::string_view m) { return in(m, {"mixed", "xacn-mixed", "ax-only"}); }

struct ht_word {
  std::optional<std::string> word;
};

// The auto-channel flag bits and what each sets, by width; later hits win.
struct flag_rule {
  unsigned bit;
  int a, b;  // b 0: unchanged
  const char *word;
};
// Each bit stands for one place of the primary channel inside the 80 MHz block. For the block
// centred on 5210, 5180 is a=1, b=6; 5200 is a=1, b=2; 5220 is a=-1, b=2; and 5240 is a=-1, b=6.
// The word tells on which side the 40 MHz partner lies.
constexpr flag_rule kAuto80[] = {{0x10, -1, 2, "HT40+"},
                                 {0x04, 1, 6, "HT40+"},
                                 {0x20, -1, 6, "HT40-"},
                                 {0x08, 1, 2, "HT40-"}};
// The same scheme for the eight places in a 160 MHz block: b runs 14, 10, 6, 2 below the centre
// and 2, 6, 10, 14 above it.
constexpr flag_rule kAuto160[] = {{0x01, 1, 14, "HT40+"},  {0x02, 1, 10, "HT40-"},
                                  {0x04, 1, 6, "HT40+"},   {0x08, 1, 2, "HT40-"},
                                  {0x10, -1, 2, "HT40+"},  {0x20, -1, 6, "HT40-"},
                                  {0x40, -1, 10, "HT40+"}, {0x80, -1, 14, "HT40-"}};
// b stays 0 because oper_lines does not use it at width 40.
constexpr flag_rule kAuto40[] = {{0x10, -1, 0, "HT40-"}, {0x08, 1, 0, "HT40+"}};

// Builds the radio-wide part and fills p as it goes. The order matters: width first, then the
// channel and its offsets, then the capability strings and the band's lines, which read them. The
// caller needs p afterwards for turbo QAM.
std::string radio_header(std::string_view radio, std::string_view bss, bool fixed_channel,
                         radio_plan &p) {
  wifi_ops_table &w = wifi_ops();
  const std::string mode = nvram_safe_get(key(radio, "net_mode"));
  const std::string bw = nvram_safe_get(key(radio, "channelbw"));
  p.width = wifi_width(bw);
  const bool coexist = bw == "2040";
  std::string s = kFixedHeader;
  // The country comes from wlan0's setting for each radio, so all of them run under one regulatory
  // domain. A name without an ISO code falls back to DE.
  std::string country = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
  if (country.empty()) country = "DE";
  s += "country_code=" + country + "\n";
  if (in(mode, {"ac-only", "mixed", "acn-mixed", "ax-only", "axg-only", "xacn-mixed"}))
    s += "tx_queue_data2_burst=2.0\nwmm_ac_be_txop_limit=0\n";
  else
    s += "tx_queue_data2_burst=0\nwmm_ac_be_txop_limit=64\n";
  // The "off" lines are written only where the hardware has the feature and the mode excludes it.
  if (w.has_ac(radio) && !vht_mode(mode)) s += "ieee80211ac=0\n";
  if (w.has_ax(radio) && !in(mode, {"xacn-mixed", "ax-only", "axg-only", "mixed"}))
    s += "ieee80211ax=0\n";

  // Holds the word for ht_capab. It stays empty only if an HT mode asks for 40 MHz or more and
  // channeloffset has no answer, and no later step sets it.
  std::optional<std::string> H;
  // 802.11n does not allow WEP, so a WEP radio is treated as a legacy one whatever its mode says.
  const bool ht = ht_mode(mode) && !nvram_match(key(radio, "akm"), "wep");
  if (ht) {
    // An N-only mode refuses legacy clients; mixed modes must not.
    if (in(mode, {"ng-only", "na-only"})) s += "require_ht=1\n";
    s += "ieee80211n=1\n";
    s += coexist ? "dynamic_ht40=1\n" : "noscan=1\ndynamic_ht40=0\n";
    if (p.width == 80 || p.width == 160 || p.width == 8080 || p.width == 40) {
      if (auto o = w.channeloffset(radio)) {
        H = o->word;
        p.a = o->a;
        // At width 40 b is left alone, since the centre then depends on a only.
        if (p.width != 40) p.b = o->b;
      }
    } else {
      H = "HT20";
    }
  } else {
    H = "HT20";
  }

  const bool five = w.has_5ghz(radio);
  // The placeholder replaces whatever channeloffset gave. At width 80 the centre becomes
  // 5500+5*1*6=5530, at 160 it becomes 5500+5*1*14=5570.
  if (fixed_channel) {
    p.freq = five ? 5500 : 2437;
    if (p.width == 80 || p.width == 8080) {
      p.a = 1, p.b = 6, H = "HT40+", p.freq2 = 5775;
    } else if (p.width == 160) {
      p.a = 1, p.b = 14, H = "HT40+";
    } else if (p.width == 40) {
      H = "HT40+";
    } else {
      H = "HT20";
    }
  } else {
    // The setting is a frequency in MHz, not a channel number. Unset, 0 and rejected values all
    // end as 0, which asks for an automatic choice below.
    p.freq = static_cast<int>(conf_int(key(radio, "channel"), 0, 100000, 0).value_or(0));
    p.freq2 = static_cast<int>(conf_int(key(radio, "channel2"), 0, 100000, 0).value_or(0));
    if (p.freq == 0) {
      std::fprintf(stderr, "call mac80211autochannel for interface: %.*s\n",
                   static_cast<int>(radio.size()), radio.data());
      eval_va("ifconfig", radio, "up");
      // autochannel takes a code for the width, not the width itself: 0 for 20 MHz, 1 for 40, 2
      // for 80, and 4 for both 160 and 80+80.
      int code = p.width == 160 || p.width == 8080 ? 4 : p.width == 40 ? 1 : p.width == 80 ? 2 : 0;
      std::optional<wifi_channel> r = w.autochannel(radio, code);
      // Without a result the AP still gets a usable configuration: 5500 or 2437. Only the 5 GHz
      // case resets the offsets; on 2.4 GHz those from channeloffset stay.
      if (!r) {
        p.freq = five ? 5500 : 2437;
        if (five) {
          if (p.width == 80 || p.width == 8080)
            p.a = 1, p.b = 6, H = "HT40+", p.freq2 = 5775;
          else if (p.width == 160)
            p.a = 1, p.b = 14, H = "HT40+";
          else if (p.width == 40)
            p.a = 1, H = "HT40+";
          else
            H = "HT20";
        }
      } else {
        std::vector<wifi_channel> list = w.channels(radio, country, p.width);
        p.freq = r->freq;
        std::fprintf(stderr, "mac80211autochannel interface: %.*s frequency: %d\n",
                     static_cast<int>(radio.size()), radio.data(), p.freq);
        // Stays 0 if the chosen frequency is not in the channel list. Then no rule matches and, at
        // 40 MHz and wider, H, a and b keep what channeloffset gave.
        unsigned flags = 0;
        for (const wifi_channel &c : list)
          if (c.freq == p.freq) flags = c.flags;
        // A position counts only if both the channel list and the automatic choice allow it.
        flags &= r->flags;
        // All rules are tried without stopping at a hit, so the table order sets the priority. At
        // width 80, flags 0x14 hit the first rule (a=-1, b=2) and then the second, which leaves
        // a=1, b=6.
        auto apply = [&](auto &rules) {
          for (const flag_rule &f : rules)
            if (flags & f.bit) {
              p.a = f.a;
              if (f.b) p.b = f.b;
              H = f.word;
            }
        };
        if (p.width == 80 || p.width == 8080) apply(kAuto80);
        else if (p.width == 160) apply(kAuto160);
        else if (p.width == 40) apply(kAuto40);
        else H = "HT20";
      }
    }
  }

  const bool shortgi = nvram_default_match(key(radio, "shortgi"), "1", "1");
  const bool gf = nvram_match(key(radio, "gf"), "1");
  // VHT modes and axg-only turn LDPC on regardless of the setting; it can be switched off only in
  // the other modes.
  const bool ldpc = vht_mode(mode) || mode == "axg-only" ||
                    nvram_default_match(key(radio, "ldpc"), "1", "1");
  const long long smps = conf_int(key(radio, "smps"), 0, 3, 0).value_or(0);
  std::string C = mac80211_get_caps(radio, shortgi, gf, p.width > 20, ldpc);
  // The word needs both the setting and support by the radio. Unset, rejected and 3 all give an
  // empty word.
  const char *smps_word = smps == 1 && w.has_static_smps(radio)    ? "[SMPS-STATIC]"
                          : smps == 2 && w.has_dynamic_smps(radio) ? "[SMPS-DYNAMIC]"
                                                                   : "";
  if (H)
    s += "ht_capab=[" + *H + "]" + C + smps_word + "\n";
  else if (*smps_word)
    s += "ht_capab=" + C + smps_word + "\n";

  const bool subf = nvram_match(key(radio, "subf"), "1");
  const bool mubf = nvram_match(key(radio, "mubf"), "1");
  p.vht = mac80211_get_vhtcaps(radio, shortgi, p.width == 80 || p.width == 160 || p.width == 8080,
                               p.width == 160, p.width == 8080, subf, mubf);

  // Rates are in units of 100 kbit/s, so 60 is 6 Mbit/s and 540 is 54 Mbit/s.
  const std::string five_rates =
      std::string("hw_mode=a\nbasic_rates=60 120 240\n") +
      (mode == "a-only" ? "supported_rates=60 90 120 180 240 360 480 540\n" : "");
  const char *bg_rates =
      "hw_mode=g\nbasic_rates=10 20 55 60 110 120 240\n"
      "supported_rates=10 20 55 60 90 110 120 180 240 360 480 540\n";
  const bool ax = w.has_ax(radio);
  // All conditions must hold for the VHT and HE lines. If one fails, for instance with a-only or
  // an empty capability string, a 5 GHz channel falls to the next branch and gets the rates alone.
  if (w.has_ac(radio) && five && p.freq >= 4000 && vht_mode(mode) && !p.vht.empty()) {
    s += "vht_capab=" + p.vht + "\n";
    if (mode == "ac-only") {
      s += "ieee80211ac=1\nrequire_vht=1\nieee80211d=1\nieee80211h=1\n";
    } else if (mode == "acn-mixed") {
      s += "ieee80211ac=1\nrequire_ht=1\nieee80211d=1\nieee80211h=1\n";
    } else if (ax && (mode == "xacn-mixed" || mode == "ax-only")) {
      s += "ieee80211ax=1\nieee80211ac=1\nrequire_ht=1\nieee80211d=1\nieee80211h=1\n";
      // ax-only adds to the HT requirement above, so clients must offer HT, VHT and HE to
      // associate.
      if (mode == "ax-only") s += "require_vht=1\nrequire_he=1\n";
    } else if (mode == "mixed") {
      if (ax) s += "ieee80211ax=1\n";
      s += "ieee80211ac=1\nieee80211d=1\nieee80211h=1\n";
    }
    if (ax && he5_mode(mode)) s += he_lines(radio);
    s += "no_country_ie=1\n";
    s += oper_lines("vht", p);
    if (ax && he5_mode(mode)) s += oper_lines("he", p);
    s += five_rates;
  } else if (p.freq >= 4000) {
    s += five_rates;
  } else if (mode == "b-only") {
    s += "hw_mode=b\nsupported_rates=10 20 55 110\n";
  } else if (mode == "bg-mixed") {
    s += bg_rates;
  } else if (mode == "mixed" || mode == "axg-only") {
    // Without HE hardware these two modes still get the b/g rates, just no HE lines.
    if (ax) {
      if (mode == "axg-only") s += "require_he=1\n";
      s += he_lines(radio, true);
    }
    s += bg_rates;
  } else {
    // The remaining 2.4 GHz modes, such as ng-only, land here. 1, 2 and 5.5 Mbit/s are missing
    // from the list.
    s += "basic_rates=60 110 120 240\nsupported_rates=60 90 110 120 180 240 360 480 540\n"
         "hw_mode=g\n";
  }
  // hostapd gets both forms: 2437 MHz becomes channel 6, 5500 MHz channel 100.
  s += strprintf("channel=%d\nfrequency=%d\n", ieee80211_mhz2ieee(p.freq), p.freq);
  // A rejected interval counts as 100, like an unset one. On a radio with a beacon limit, virtual
  // interfaces raise a shorter one to 100 too: 50 becomes 100.
  long long bcn = conf_int(key(radio, "bcn"), 15, 65535, 100).value_or(100);
  if (!nvram_safe_get(key(radio, "vifs")).empty() && w.has_beacon_limit(radio) && bcn < 100)
    bcn = 100;
  s += strprintf("beacon_int=%lld\n", bcn);
  // This line must end the header, as hostapd_config_text adds the settings of the first BSS
  // straight after it.
  s += "\ninterface=" + std::string(bss) + "\n";
  return s;
}

std::string mac_text(const std::array<unsigned char, 6> &m) {
  return strprintf("%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

// The BSSID of a BSS: the radio's address (or the cloned one), changed for
// each virtual BSS so that no two share it.
std::optional<std::string> bssid_of(std::string_view radio, std::string_view bss, int index) {
  // The conditions below fill b as a side effect. parse_mac writes nothing when it fails, so b
  // always belongs to the branch that was taken.
  std::array<unsigned char, 6> b{};
  std::optional<std::string> text;
  std::string clone = nvram_safe_get("def_whwaddr");
  std::string own = nvram_safe_get(key(radio, "hwaddr"));
  if (nvram_matchi("mac_clone_enable", 1) && !clone.empty() && clone != "00:00:00:00:00:00" &&
      radio == "wlan0" && parse_mac(clone, b.data()) == 0) {
    text = clone;
  } else if (!own.empty() && parse_mac(own, b.data()) == 0) {
    text = own;
  } else if (auto hw = wifi_ops().hwaddr(radio); hw && parse_mac(*hw, b.data()) == 0) {
    text = mac_text(b);
  } else {
    return std::nullopt;
  }
  if (index > 0) {
    // A stored valid address wins over a derived one. hostapd_config_text stores the result under
    // this same key, so a virtual BSS keeps its address from one start to the next.
    std::string vif = nvram_safe_get(key(bss, "hwaddr"));
    if (!vif.empty() && valid_mac(vif)) return vif;
    long brand = getRouterBrand();
    if (brand == 1052929 || brand == 1056993) {
      // Bit 2 marks an address as locally administered. The last byte grows by the index and wraps
      // at 256: with index 3, 10 becomes 13 and FF becomes 02.
      b[0] |= 2;
      b[5] = static_cast<unsigned char>(b[5] + index % 16);
    } else {
      // The index goes into the bits above the two flag bits: index 1 flips 02, index 2 flips 06,
      // index 3 flips 0A. The multicast bit, the lowest, is untouched, as a BSSID must be a
      // unicast address.
      b[0] ^= static_cast<unsigned char>(((index - 1) * 4) | 2);
    }
    text = mac_text(b);
  }
  return text;
}

std::string wep_lines(std::string_view bss) {
  std::string s;
  if (bss == "wlan0") led_control(17, 0);
  if (bss == "wlan1") led_control(18, 0);
  s += "logger_syslog=-1\n";
  std::string dbg = nvram_safe_get(key(bss, "wpa_debug"));
  if (dbg == "1") s += "logger_syslog_level=1\n";
  else if (dbg == "2") s += "logger_syslog_level=2\n";
  else if (dbg == "3") s += "logger_syslog_level=0\n";
  s += "logger_stdout=-1\nlogger_stdout_level=2\n";
  std::string auth = nvram_safe_get(key(bss, "authmode"));
  // auth_algs is a bit field: 1 is open, 2 is shared key, 3 is both. An unknown mode ends as open.
  s += auth == "shared" ? "auth_algs=2\n" : auth == "auto" ? "auth_algs=3\n" : "auth_algs=1\n";
  // Settings count keys from 1 and hostapd from 0, so key1 becomes wep_key0 and default key 3
  // becomes 2. Empty keys and those with control characters are left out.
  for (int i = 1; i <= 4; i++) {
    auto k = conf_text(key(bss, "key" + std::to_string(i)));
    if (k && !k->empty()) s += strprintf("wep_key%d=%s\n", i - 1, k->c_str());
  }
  // An unset index means the first key: hostapd refuses index -1.
  long long idx = conf_int(key(bss, "key"), 1, 4, 1).value_or(1);
  s += strprintf("wep_default_key=%lld\n", idx - 1);
  return s;
}

}  // namespace

// ---- Shared with the security writer -------------------------------------------

std::optional<long long> conf_int(std::string_view k, long long min, long long max,
                                  long long def) {
  // There are three outcomes. A missing or empty setting gives the default, a number in range
  // gives itself, and anything else is reported and gives nullopt. Callers then either drop the
  // line or choose a value with value_or.
  std::optional<std::string> v = nvram_get(k);
  if (!v || v->empty()) return def;
  if (auto n = int_value(*v, min, max)) return n;
  check_failed(k, *v, strprintf("number from %lld to %lld", min, max));
  return std::nullopt;
}

// Only a missing setting gives the default; one that is set but empty is not replaced. Control
// characters are refused because a line break inside a value would start a new line in the
// configuration.
std::optional<std::string> conf_text(std::string_view k, std::string_view def) {
  std::optional<std::string> v = nvram_get(k);
  if (!v) return std::string(def);
  if (valid_text(*v)) return v;
  check_failed(k, *v, "text without control characters");
  return std::nullopt;
}

// The plain form is for printable ASCII without a space at either end; anything else is written as
// hex bytes. "Cafe " with its trailing space becomes ssid2=4361666520. The unsigned loop variable
// keeps bytes from 0x80 up at two digits.
std::string hostapd_ssid_line(std::string_view ssid) {
  bool plain = !ssid.empty() && ssid.front() != ' ' && ssid.back() != ' ';
  for (unsigned char c : ssid) plain = plain && c >= 0x20 && c < 0x7f;
  if (plain) return "ssid=" + std::string(ssid) + "\n";
  std::string hex;
  for (unsigned char c : ssid) hex += strprintf("%02x", c);
  return "ssid2=" + hex + "\n";
}

// wpa_supplicant reads a quoted value as text and a bare one as hex. Spaces at the ends are fine
// inside the quotes, but a quote character forces hex: a"b becomes 612262.
std::string supplicant_ssid_value(std::string_view ssid) {
  bool plain = !ssid.empty();
  for (unsigned char c : ssid) plain = plain && c >= 0x20 && c < 0x7f && c != '"';
  if (plain) return "\"" + std::string(ssid) + "\"";
  std::string hex;
  for (unsigned char c : ssid) hex += strprintf("%02x", c);
  return hex;
}

// Returns 0 on success and -1 with bytes untouched. The check comes first because the loop relies
// on fixed positions: byte i sits at i*3 and i*3+1.
int parse_mac(std::string_view text, unsigned char bytes[6]) {
  if (!valid_mac(text)) return -1;
  for (size_t i = 0; i < 6; i++) {
    // Digits sort before letters in ASCII, and the 0x20 bit folds upper case to lower. "2B" gives
    // 2*16+11=43.
    auto hexval = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    bytes[i] = static_cast<unsigned char>(hexval(text[i * 3]) * 16 + hexval(text[i * 3 + 1]));
  }
  return 0;
}

bool regulatory_override(std::string_view radio) {
  return nvram_match(key(radio, "regulatory"), "0") && nvram_match(key(radio, "fwtype"), "korvan");
}

// Returns the lines for the configuration and writes the list file they name. "deny" gives
// macaddr_acl=0, which admits all but the listed stations; "allow" gives 1, which admits only
// those listed. Other modes produce neither lines nor a file.
std::string setMacFilter(std::string_view bss) {
  kv_debug(1, "mac80211: start %s", "setMacFilter");
  std::string s, list;
  std::string macmode = nvram_safe_get(key(bss, "macmode"));
  const char *kind = macmode == "deny" ? "deny" : macmode == "allow" ? "accept" : nullptr;
  if (kind) {
    std::string path = strprintf("/tmp/%.*s_%s", static_cast<int>(bss.size()), bss.data(), kind);
    s += strprintf("%s_mac_file=%s\nmacaddr_acl=%d\n", kind, path.c_str(), macmode == "allow");
    // One bad word must not stop the AP: hostapd refuses the whole list.
    for (const std::string &w : split_words(nvram_safe_get(key(bss, "maclist"))))
      if (valid_mac(w)) list += w + "\n";
      else check_failed(key(bss, "maclist"), w, "MAC address");
    // Written even if no valid address is left, since the configuration already names the file and
    // hostapd fails on a missing one. With "allow", an empty list admits nobody.
    write_file(path, list, 0644);
  }
  kv_debug(1, "mac80211: leave %s", "setMacFilter");
  return s;
}

// first says whether this section opens the file, index which BSS it describes. For wlan0, index 0
// with first is wlan0 itself and index 2 is wlan0.2. A first section with another index still gets
// the radio header.
std::string hostapd_config_text(std::string_view radio, bool first, int index) {
  const std::string bss = index == 0 && first ? std::string(radio)
                                               : strprintf("%.*s.%d", static_cast<int>(radio.size()),
                                                           radio.data(), index);
  // The empty text tells write_hostapd_config to leave the file alone.
  if (nvram_match(key(bss, "akm"), "8021X")) return "";
  // A station radio carrying an access point: the station imposes the real
  // channel later, so the header holds a placeholder.
  const bool fixed_channel = !(index == 0 && first) && !nvram_match(key(radio, "mode"), "mesh");
  radio_plan p;
  std::string s = first ? radio_header(radio, bss, fixed_channel, p) : "bss=" + bss + "\n";
  if (!first) {
    // The sections after the first need the width and VHT string only for
    // turbo QAM, which only the first one writes.
    p.width = wifi_width(nvram_safe_get(key(radio, "channelbw")));
  }
  wifi_ops_table &w = wifi_ops();
  s += strprintf("multicast_to_unicast=%d\n", nvram_matchi(key(bss, "m2u"), 1));
  // 256-QAM on 2.4 GHz is a vendor extension. Widths of 80 and more are refused unless
  // regulatory_override holds.
  const bool turbo = w.has_qam256(bss) && w.has_2ghz(bss) &&
                     (p.width < 80 || regulatory_override(radio)) &&
                     nvram_match(key(radio, "turbo_qam"), "1");
  // These lines belong to the radio, so one section carries them. They come after the header, so
  // ieee80211ac=1 replaces a 0 written there.
  if (first && turbo) s += "vht_capab=" + p.vht + "\nieee80211ac=1\n" + oper_lines("vht", p);
  s += "no_country_ie=1\n";
  if (turbo) s += "vendor_vht=1\n";
  if (index == 0) line_int(s, "preamble", conf_int(key(bss, "preamble"), 0, 1, 1));
  line_int(s, "disassoc_low_ack", conf_int(key(bss, "d_lowack"), 0, 1, 1));
  std::string mode = nvram_safe_get(key(bss, "mode"));
  if (mode == "wdsap" || mode == "apup") s += "wds_sta=1\n";
  if (mode == "apup") s += "apup=1\n";
  line_int(s, "wmm_enabled", conf_int(key(bss, "wmm"), 0, 1, 1));
  if (w.has_uapsd(bss))
    line_int(s, "uapsd_advertisement_enabled", conf_int(key(bss, "uapsd"), 0, 1, 0));
  // Without an address the section is still written, just with no bssid line.
  if (auto t = bssid_of(radio, bss, index)) {
    s += "bssid=" + *t + "\n";
    nvram_set(key(bss, "hwaddr"), *t);
    std::fprintf(stderr, "setup %s %s\n", bss.c_str(), t->c_str());
  } else {
    kv_loginfo("hostapd", "%s: no address for the BSSID", bss.c_str());
  }
  s += setMacFilter(bss);
  if (nvram_matchi(key(bss, "ap_isolate"), 1)) s += "ap_isolate=1\n";
  s += strprintf("ignore_broadcast_ssid=%d\n", nvram_matchi(key(bss, "closed"), 1));
  // 2007 is the highest association ID in 802.11.
  line_int(s, "max_num_sta", conf_int(key(bss, "maxassoc"), 1, 2007, 256));
  line_int(s, "dtim_period", conf_int(key(bss, "dtim"), 1, 255, 2));
  // An SSID that was not set gets the default name, but one set to nothing or to more than 32
  // bytes is reported and gets no line. The limit counts bytes, so accented letters in UTF-8 use
  // two each.
  if (auto ssid = nvram_get(key(bss, "ssid")).value_or("korvan"); ssid.size() <= 32 && !ssid.empty())
    s += hostapd_ssid_line(ssid);
  else
    check_failed(key(bss, "ssid"), ssid, "SSID of 1 to 32 bytes");
  if (nvram_match(key(bss, "bridged"), "1")) {
    std::string br = getBridge(bss);
    if (valid_ifname(br)) s += "bridge=" + br + "\n";
  }
  std::string akm = nvram_safe_get(key(bss, "akm"));
  auto has = [&](std::string_view word) { return nvhas(key(bss, "akm"), word); };
  // The order decides when akm holds several words: WEP comes first, then the WPA family, and
  // radius counts only without either. "disabled" must be the whole value and adds nothing, which
  // leaves the network open.
  if (has("wep")) {
    s += wep_lines(bss);
  } else if (akm == "disabled") {
  } else if (has("psk2") || has("psk") || has("psk3") || has("wpa") || has("wpa2") ||
             has("wpa3") || has("owe") || has("wpa3-128") || has("wpa3-192") ||
             has("wpa2-sha256") || has("wpa2-sha384") || has("psk2-sha256")) {
    s += hostapd_security_text(bss, first);
  } else if (has("radius")) {
    s += hostapd_radius_text(bss);
  }
  line_int(s, "signal_connect", conf_int(key(bss, "connect"), -128, 0, -128));
  line_int(s, "signal_stay", conf_int(key(bss, "stay"), -128, 0, -128));
  line_int(s, "signal_poll_time", conf_int(key(bss, "poll_time"), 1, 3600, 10));
  line_int(s, "signal_strikes", conf_int(key(bss, "strikes"), 1, 100, 3));
  nvram_default_get(key(bss, "protmode"), "None");
  nvram_default_get(key(bss, "rtsvalue"), "500");
  if (nvram_default_get(key(bss, "rts"), "0") == "1")
    line_int(s, "rts_threshold", conf_int(key(bss, "rtsvalue"), 0, 65535, 500));
  s += "\n";
  // Free text on purpose: the administrator's own hostapd lines.
  if (std::string extra = nvram_safe_get(key(bss, "config")); !extra.empty()) s += extra;
  // The extra lines may lack a final line break. Without this one, the bss= line of the next
  // section could stick to them.
  s += "\n";
  return s;
}

// Call it with first set before the other sections of the same radio: that call replaces the file,
// and the later ones read it back and write it again with their section at the end.
void write_hostapd_config(std::string_view radio, bool first, int index) {
  insmod(kCryptoModules);
  const std::string path = strprintf("/tmp/%.*s_hostap.conf", static_cast<int>(radio.size()),
                                     radio.data());
  std::string text = hostapd_config_text(radio, first, index);
  if (text.empty()) return;
  if (!first) text = read_file(path).value_or("") + text;
  // Keys and RADIUS secrets live in it.
  write_file(path, text, 0600);
}

// Replaces the daemon of one interface: it stops the one named in the pid file, waits for it, and
// starts a new one with conf. The configuration must be written before the call.
void start_hostapd(const std::string &conf, std::string_view ifname) {
  const std::string pidfile = strprintf("/var/run/%.*s_hostapd.pid",
                                        static_cast<int>(ifname.size()), ifname.data());
  if (auto t = read_file(pidfile)) {
    std::string v = *t;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    // The lower bound keeps out 0, which kill takes as the caller's whole process group, and 1,
    // which is init. The name check after it guards against a stale file whose number now belongs
    // to another process.
    auto pid = int_value(v, 2, 4194304);
    if (pid && pid_has_name(static_cast<pid_t>(*pid), "hostapd")) {
      send_signal(static_cast<pid_t>(*pid), SIGTERM);
      // The old daemon must let go of the radio before the new one starts.
      for (int i = 0; i < 50 && pid_has_name(static_cast<pid_t>(*pid), "hostapd"); i++)
        kv_usleep(100000);
      // One that hangs is killed: left alive it holds the radio beside the
      // new one, and its late exit removes the new one's pid file.
      if (pid_has_name(static_cast<pid_t>(*pid), "hostapd")) {
        kv_loginfo("hostapd", "pid %lld did not stop within 5 s, send SIGKILL", *pid);
        kill(static_cast<pid_t>(*pid), SIGKILL);
        // At most 20 waits of 100 ms, so 2 s; the start goes ahead after that in either case.
        for (int i = 0; i < 20 && pid_has_name(static_cast<pid_t>(*pid), "hostapd"); i++)
          kv_usleep(100000);
      }
    }
  }
  argv_t argv{"hostapd", "-B", "-P", pidfile};
  std::string dbg = nvram_safe_get(key(ifname, "wpa_debug"));
  if (dbg == "1" || dbg == "2" || dbg == "3") {
    // The level becomes that many letters: "3" gives -ddd. The test above limits it to one digit
    // from 1 to 3, so the subtraction cannot go wrong.
    argv.push_back("-" + std::string(static_cast<size_t>(dbg[0] - '0'), 'd'));
    argv.push_back("-f");
    argv.push_back(strprintf("/tmp/%.*s_debug", static_cast<int>(ifname.size()), ifname.data()));
  }
  // hostapd expects its configuration file after the options.
  argv.push_back(conf);
  _log_evalpid(argv, nullptr, 0, nullptr);
}
