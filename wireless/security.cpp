// Security of the access point's BSS sections and the supplicant's files of
// station, ad-hoc and mesh interfaces.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "platform/wifi.h"
#include "wireless/wifi_files.h"
#include "wireless/wireless.h"

namespace {

// Builds the security text for hostapd and the configuration files for wpa_supplicant from nvram.
// Both sides read the suite words in <if>_akm and take ciphers from build_cipher_lists, or from
// the kFallbacks row named by <if>_crypto when no cipher is chosen. Most helpers append to a
// string passed by reference, so the order of calls is the order of lines in the result. Building
// text also changes nvram flags, and clear_fallback_flags has to run before build_cipher_lists, or
// flags from an earlier fallback would pass for chosen ones. setup_wext_supplicant also writes the
// file and starts the supplicant.
constexpr const char kCryptoModules[] = "crypto_hash crypto_null aead ctr ccm cmac";

// Gives the per-interface nvram key: "wlan0" and "akm" become wlan0_akm.
std::string key(std::string_view ifname, std::string_view name) {
  return std::string(ifname) + "_" + std::string(name);
}

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

// Puts a single space between words and none in front of the first, so it can start from an empty
// list. Repeated words are kept; attach_new drops them.
void attach(std::string &list, std::string_view words) {
  for (const std::string &w : split_words(words)) {
    if (!list.empty()) list += ' ';
    list += w;
  }
}

// Appends the words not yet in list.
void attach_new(std::string &list, std::string_view words) {
  for (const std::string &w : split_words(words)) {
    bool seen = false;
    // Whole words are compared, so CCMP is still added to a list that holds only CCMP-256.
    for (const std::string &o : split_words(list)) seen = seen || o == w;
    if (!seen) attach(list, w);
  }
}


// Matches the two radio names exactly, so vifs and further radios leave the LEDs alone.
void security_led(std::string_view ifname) {
  if (ifname == "wlan0") led_control(17, 0);
  if (ifname == "wlan1") led_control(18, 0);
}

bool hex64(std::string_view v) {
  if (v.size() != 64) return false;
  // The cast matters for bytes above 127: where char is signed they would be negative, which
  // isxdigit does not accept.
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The key of a PSK network: 64 hex digits, or a passphrase of 8-63
// printable characters. nullopt (logged) for anything else.
std::optional<std::string> psk_value(std::string_view ifname) {
  std::string k = key(ifname, "wpa_psk");
  std::string v = nvram_safe_get(k);
  // Hex is tried first. A text of 64 characters that is not all hex fails both tests, since a
  // passphrase ends at 63.
  if (hex64(v)) return v;
  if (v.size() >= 8 && v.size() <= 63 && valid_text(v)) return v;
  check_failed(k, v, "passphrase of 8 to 63 characters or 64 hex digits");
  return std::nullopt;
}

// The cipher flags the fallback of <if>_crypto set last time are taken back
// first, so a changed <if>_crypto takes effect.
void clear_fallback_flags(std::string_view ifname) {
  // crypto_flags lists the flags that fallback_of set, for example "tkip ccmp" for tkip+aes. Only
  // those are unset, so cipher flags chosen directly stay.
  std::string k = key(ifname, "crypto_flags");
  for (const std::string &f : split_words(nvram_safe_get(k))) nvram_unset(key(ifname, f));
  nvram_unset(k);
}

// One value of <if>_crypto. flags holds the nvram flag names, the other columns the cipher words
// of the configuration files, and mesh_group takes the place of group on a mesh.
struct crypto_fallback {
  const char *crypto, *flags, *pairwise, *group, *mesh_group;
};
constexpr crypto_fallback kFallbacks[] = {
    {"aes", "ccmp", "CCMP", "CCMP TKIP", "CCMP"},
    {"ccmp-256", "ccmp-256", "CCMP-256", "CCMP-256", "CCMP-256"},
    {"gcmp", "gcmp", "GCMP", "GCMP", "GCMP"},
    {"gcmp-256", "gcmp-256", "GCMP-256", "GCMP-256", "GCMP-256"},
    {"tkip", "tkip", "TKIP", "TKIP", "TKIP"},
    {"tkip+aes", "tkip ccmp", "TKIP CCMP", "CCMP TKIP", "CCMP TKIP"},
};

// Finding a row also sets its flags to 1 and records them in crypto_flags, so call it only after
// build_cipher_lists has come back empty. The pointer leads into the static table; it is null when
// crypto matches no row, and the callers then write no cipher lines.
const crypto_fallback *fallback_of(std::string_view ifname) {
  std::string c = nvram_safe_get(key(ifname, "crypto"));
  for (const crypto_fallback &f : kFallbacks)
    if (c == f.crypto) {
      for (const std::string &w : split_words(f.flags)) nvram_nseti(1, "%s", key(ifname, w).c_str());
      nvram_set(key(ifname, "crypto_flags"), f.flags);
      return &f;
    }
  return nullptr;
}

// suites_of fills this by position, so the fields and its initialiser must keep the same order.
// All are bool, and the compiler would not notice a swap.
struct suites {
  bool psk, psk2, psk2_sha256, psk3, wpa, wpa2, wpa2_sha256, wpa2_sha384, wpa3, wpa3_128,
      wpa3_192, owe;
};

suites suites_of(std::string_view ifname) {
  std::string k = key(ifname, "akm");
  auto h = [&](const char *w) { return nvhas(k, w); };
  return {h("psk"),  h("psk2"),        h("psk2-sha256"), h("psk3"),
          h("wpa"),  h("wpa2"),        h("wpa2-sha256"), h("wpa2-sha384"),
          h("wpa3"), h("wpa3-128"),    h("wpa3-192"),    h("owe")};
}

// A lower hostapd level logs more, so wpa_debug 3, written as level 0, is the most verbose.
// Another value leaves the level line out, as does an unset one unless unset_is_2 is true.
void logger_lines(std::string &s, std::string_view bss, bool unset_is_2) {
  s += "logger_syslog=-1\n";
  std::optional<std::string> dbg = nvram_get(key(bss, "wpa_debug"));
  if (dbg == "1") s += "logger_syslog_level=1\n";
  else if (dbg == "2" || (!dbg && unset_is_2)) s += "logger_syslog_level=2\n";
  else if (dbg == "3") s += "logger_syslog_level=0\n";
  s += "logger_stdout=-1\nlogger_stdout_level=2\n";
}

// One RADIUS server's three lines, or none when a value fails its check.
void server_lines(std::string &s, const char *kind, std::string_view bss, std::string_view n) {
  // kind names the directives and n the nvram keys: "auth" with "radius2" reads
  // <bss>_radius2_ipaddr and writes auth_server_addr.
  std::string ka = key(bss, std::string(n) + "_ipaddr"), kp = key(bss, std::string(n) + "_port"),
              ks = key(bss, std::string(n) + "_key");
  auto ip = setting_checked(ka, valid_ipv4, "IPv4 address");
  auto port = setting_checked(kp, valid_port, "port");
  auto secret = conf_text(ks);
  // hostapd ties a port or secret line to the server address above it, so a partial group could
  // change the server written before it.
  if (!ip || !port || !secret) return;
  s += strprintf("%s_server_addr=%s\n%s_server_port=%s\n%s_server_shared_secret=%s\n", kind,
                 ip->c_str(), kind, port->c_str(), kind, secret->c_str());
}

// ---- Supplicant pieces ---------------------------------------------------------

// A quoted string of the supplicant's file, or nullopt (logged).
std::optional<std::string> quoted(std::string_view k) {
  // An empty value counts as absent, so callers leave the line out instead of writing empty
  // quotes.
  auto v = conf_text(k);
  if (!v || v->empty()) return std::nullopt;
  return "\"" + *v + "\"";
}

void disable_sgi(std::string &s, std::string_view ifname) {
  if (wifi_ops().is_mac80211(ifname) && nvram_match(key(ifname, "shortgi"), "0"))
    s += "\tdisable_sgi=1\n";
}

void fixed_bssid(std::string &s, std::string_view ifname) {
  // Spaces are removed before the length test; 17 is six pairs of digits and five colons. The
  // all-zero address means that no access point is fixed, and writes no line.
  std::string v = nvram_safe_get(key(ifname, "bssid")).substr(0, 31), t;
  for (char c : v)
    if (c != ' ') t += c;
  if (t.size() == 17 && t != "00:00:00:00:00:00" && valid_mac(t)) s += "\tbssid=" + t + "\n";
}

// Ad-hoc and mesh interfaces have no access point to take a channel from, so frequency and width
// are spelled out. mesh decides the mode line; adhoc only adds the cell address at the end.
void fixed_frequency(std::string &s, std::string_view ifname, bool adhoc, bool mesh) {
  if (mesh)
    s += strprintf("\tmode=5\n\tmesh_fwding=%lld\n",
                   conf_int(key(ifname, "mesh_fwding"), 0, 1, 1).value_or(1));
  else
    s += "\tmode=1\n";
  long long f = conf_int(key(ifname, "channel"), 0, 100000, 0).value_or(0);
  s += strprintf("\tfixed_freq=1\n\tfrequency=%lld\n", f);
  std::string bw = nvram_safe_get(key(ifname, "channelbw"));
  std::string word = "20";
  long long b = 0;
  if (in(bw, {"40", "2040", "80", "80+80", "160"})) {
    // No offset known (no channel, a 20 MHz-only frequency): stay at 20.
    if (auto o = wifi_ops().channeloffset(ifname)) {
      // Drops the first two characters because the htmode line adds its own HT. The word must have
      // at least two, or substr throws.
      word = o->word.substr(2);
      b = o->b;
      s += "\tht40=1\n";
    }
  }
  s += "\thtmode=HT" + word + "\n";
  if (in(bw, {"80", "80+80", "160"})) {
    s += "\tvht=1\n";
    if (wifi_ops().has_ax(ifname)) s += "\the=1\n";
    long long c2 = conf_int(key(ifname, "channel2"), 0, 100000, 0).value_or(0);
    // The centre lies b steps of 5 MHz from the primary channel: 5180 with b = 6 gives 5210. When
    // no offset is known b stays 0, and the centre equals the primary frequency.
    if (bw == "80") s += strprintf("\tmax_oper_chwidth=1\n\tvht_center_freq1=%lld\n", f + 5 * b);
    // 80+80 has two separate blocks: the first centre is computed as for 80, the second is read
    // from channel2.
    if (bw == "80+80")
      s += strprintf("\tmax_oper_chwidth=3\n\tvht_center_freq1=%lld\n\tvht_center_freq2=%lld\n",
                     f + 5 * b, c2);
    if (bw == "160") s += strprintf("\tmax_oper_chwidth=2\n\tvht_center_freq1=%lld\n", f + 5 * b);
  }
  if (adhoc) {
    auto cell = nvram_safe_get(key(ifname, "cellid"));
    if (!cell.empty() && valid_mac(cell)) s += "\tbssid=" + cell + "\n";
  }
}

void ssid_line(std::string &s, std::string_view ifname, const std::optional<std::string> &given) {
  // A given SSID wins over the stored one, even when it is empty and so fails the test below.
  std::string ssid = given ? *given : nvram_safe_get(key(ifname, "ssid"));
  // The limit counts bytes, so a name in a non-Latin script reaches it with fewer than 32
  // characters. On failure the network block gets no ssid line.
  if (ssid.empty() || ssid.size() > 32) {
    check_failed(key(ifname, "ssid"), ssid, "SSID of 1 to 32 bytes");
    return;
  }
  s += "\tssid=" + supplicant_ssid_value(ssid) + "\n";
}

void eap_key_mgmt(std::string &s, std::string_view ifname) {
  cipher_lists c = build_cipher_lists(ifname, false);
  std::string k = key(ifname, "akm");
  bool wpa = nvhas(k, "wpa") || nvhas(k, "wpa2");
  // Pairwise and group are written as a pair and only for wpa or wpa2; with 802.1x alone the block
  // names no ciphers.
  if (!c.pairwise.empty() && wpa) s += "\tpairwise=" + c.pairwise + "\n\tgroup=" + c.group + "\n";
  std::string m;
  if (wpa) attach(m, "WPA-EAP");
  if (nvhas(k, "802.1x")) attach(m, "IEEE8021X");
  // An EAP method with no suite named: the supplicant's own default, as an
  // empty key_mgmt is refused.
  if (m.empty()) m = "WPA-EAP IEEE8021X";
  s += "\tkey_mgmt=" + m + "\n";
}

// A certificate from the store into the interface's 0700 folder, 0600.
bool cert_file(std::string_view ifname, std::string_view name, std::string_view k) {
  std::string dir = "/tmp/" + std::string(ifname);
  make_dirs(dir, 0700);
  // The folder may already exist with another mode, so the mode is set again after make_dirs.
  set_mode(dir.c_str(), 0700);
  return write_file(dir + "/" + std::string(name), nvram_safe_get(k), 0600) == 0;
}

// Writes one network block per EAP method named in akm, in the order tls, peap, ttls, leap; "peap
// ttls" gives two blocks for the same SSID. sgi tells whether the short guard interval line may be
// added, which only the mac80211 form asks for.
void eap_networks(std::string &s, std::string_view ifname, const std::optional<std::string> &ssid,
                  bool sgi) {
  std::string k = key(ifname, "akm");
  const std::string dir = "/tmp/" + std::string(ifname);
  for (const char *m : {"tls", "peap", "ttls", "leap"}) {
    if (!nvhas(k, m)) continue;
    // The setting names follow the method with no separator, so the identity for TLS is read from
    // wlan0_tls8021xuser.
    std::string p = key(ifname, m);
    s += "network={\n";
    if (sgi) disable_sgi(s, ifname);
    ssid_line(s, ifname, ssid);
    fixed_bssid(s, ifname);
    s += "\tscan_ssid=1\n";
    eap_key_mgmt(s, ifname);
    auto ident = [&](bool pass) {
      if (auto v = quoted(p + "8021xuser")) s += "\tidentity=" + *v + "\n";
      if (pass)
        if (auto v = quoted(p + "8021xpasswd")) s += "\tpassword=" + *v + "\n";
    };
    std::string_view mv = m;
    if (mv == "tls") {
      s += "\teap=TLS\n";
      // TLS proves itself with a certificate, so no password line is wanted; the stored password
      // unlocks the private key further down.
      ident(false);
      cert_file(ifname, "ca.pem", p + "8021xca");
      cert_file(ifname, "user.pem", p + "8021xpem");
      cert_file(ifname, "user.prv", p + "8021xprv");
      s += "\tca_cert=\"" + dir + "/ca.pem\"\n\tclient_cert=\"" + dir +
           "/user.pem\"\n\tprivate_key=\"" + dir + "/user.prv\"\n";
      if (auto v = quoted(p + "8021xpasswd")) s += "\tprivate_key_passwd=" + *v + "\n";
      s += "\teapol_flags=3\n";
    } else if (mv == "peap") {
      s += "\teap=PEAP\n";
      ident(true);
      // The CA certificate is optional for PEAP. The line is written only when one is stored and
      // its file was written, so the configuration does not point to a missing file.
      if (!nvram_safe_get(p + "8021xca").empty() && cert_file(ifname, "ca.pem", p + "8021xca"))
        s += "\tca_cert=\"" + dir + "/ca.pem\"\n";
      auto ph1 = quoted(p + "8021xphase1");
      // The default carries its own quotes because quoted returns its text with quotes as well.
      s += "\tphase1=" + ph1.value_or("\"peapver=0\"") + "\n";
    } else if (mv == "ttls") {
      s += "\teap=TTLS\n";
      ident(true);
      if (!nvram_safe_get(p + "8021xca").empty() && cert_file(ifname, "ca.pem", p + "8021xca"))
        s += "\tca_cert=\"" + dir + "/ca.pem\"\n";
    } else {
      s += "\teap=LEAP\n\tauth_alg=LEAP\n\tproto=WPA RSN\n";
      ident(true);
    }
    if (auto v = quoted(p + "8021xphase2")) s += "\tphase2=" + *v + "\n";
    if (auto v = quoted(p + "8021xanon")) s += "\tanonymous_identity=" + *v + "\n";
    // Goes in without quotes as a line of its own, so the setting has to be a complete directive
    // such as name=value.
    if (auto v = conf_text(p + "8021xaddopt"); v && !v->empty()) s += "\t" + *v + "\n";
    s += "}\n";
  }
}

void wep_network_lines(std::string &s, std::string_view ifname) {
  s += nvram_match(key(ifname, "authmode"), "shared") ? "auth_alg=SHARED\n" : "auth_alg=OPEN\n";
  // nvram counts the keys from 1 and the file from 0: key1 becomes wep_key0, and a chosen key of 2
  // gives wep_tx_keyidx=1. Empty keys are left out without renumbering the others.
  for (int i = 1; i <= 4; i++) {
    auto k = conf_text(key(ifname, "key" + std::to_string(i)));
    if (k && !k->empty()) s += strprintf("wep_key%d=%s\n", i - 1, k->c_str());
  }
  long long idx = conf_int(key(ifname, "key"), 1, 4, 1).value_or(1);
  s += strprintf("wep_tx_keyidx=%lld\n", idx - 1);
}

std::string eapol_line(std::string_view ifname) {
  return strprintf("eapol_version=%lld\n",
                   conf_int(key(ifname, "eapol_version"), 1, 3, 1).value_or(1));
}

// Pairwise and group lines of a PSK/SAE network, from the flags or the
// <if>_crypto fallback.
void psk_ciphers(std::string &s, std::string_view ifname, bool mesh) {
  // Has to come before build_cipher_lists. If crypto went from tkip to aes, a tkip flag left over
  // from the last run would fill the list and the fallback would never be reached.
  clear_fallback_flags(ifname);
  // mesh is passed as no_tkip, so the group list of a CCMP mesh is "CCMP" and not "CCMP TKIP".
  cipher_lists c = build_cipher_lists(ifname, mesh);
  if (mesh) s += "\tnoscan=1\n";
  if (!c.pairwise.empty()) {
    s += "\tpairwise=" + c.pairwise + "\n\tgroup=" + c.group + "\n";
  } else if (const crypto_fallback *f = fallback_of(ifname)) {
    s += strprintf("\tpairwise=%s\n\tgroup=%s\n", f->pairwise, mesh ? f->mesh_group : f->group);
  }
}

std::string supplicant_ext(std::string_view ifname) {
  // The callers add this after the last closing brace, so it lands outside the network blocks.
  return nvram_safe_get(key(ifname, "supplicantext"));
}

bool has_eap_method(std::string_view akm_key) {
  return nvhas(akm_key, "leap") || nvhas(akm_key, "peap") || nvhas(akm_key, "tls") ||
         nvhas(akm_key, "ttls");
}

void psk_key_line(std::string &s, std::string_view ifname) {
  // wpa_supplicant tells the two forms apart by the quotes: 64 hex digits without quotes are the
  // key itself, quoted text is a passphrase from which it derives the key. A value refused by
  // psk_value leaves the line out.
  if (auto p = psk_value(ifname)) s += hex64(*p) ? "\tpsk=" + *p + "\n" : "\tpsk=\"" + *p + "\"\n";
}

// Holds the global lines only; eap_networks adds the blocks after it. It also calls security_led,
// so it does more than return text.
std::string eap_file_head(std::string_view ifname) {
  security_led(ifname);
  return "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\n" + eapol_line(ifname);
}

// Sets a flag for a suite that is named but clears none, so a flag from earlier settings is not
// removed here.
void record_psk_flags(std::string_view ifname, const suites &u) {
  if (u.psk) nvram_nseti(1, "%s", key(ifname, "psk").c_str());
  if (u.psk2) nvram_nseti(1, "%s", key(ifname, "psk2").c_str());
}

// No form fits the suites: an old file must not be started in its place.
void no_supplicant(std::string_view ifname, const std::string &path) {
  remove_file(path.c_str());
  kv_loginfo("wpa_supplicant", "%s: no supplicant for the suites `%s'",
             std::string(ifname).c_str(), nvram_safe_get(key(ifname, "akm")).c_str());
}

}  // namespace

// ---- Access point ----------------------------------------------------------------

cipher_lists build_cipher_lists(std::string_view ifname, bool no_tkip) {
  // suite, where given, switches a row on through akm as well: wpa3-192 brings in GCMP-256 without
  // the gcmp-256 flag. group_no_tkip is the group list without TKIP, except in the tkip row, which
  // has nothing else to offer.
  struct row {
    const char *flag, *pairwise, *group, *group_no_tkip, *suite;
  };
  static constexpr row rows[] = {
      {"ccmp", "CCMP", "CCMP TKIP", "CCMP", nullptr},
      {"tkip", "TKIP", "TKIP", "TKIP", nullptr},
      {"ccmp-256", "CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP TKIP", "CCMP-256 GCMP-256 GCMP CCMP",
       nullptr},
      {"gcmp-256", "GCMP-256", "GCMP-256 GCMP CCMP TKIP", "GCMP-256 GCMP CCMP", "wpa3-192"},
      {"gcmp", "GCMP", "GCMP CCMP TKIP", "GCMP CCMP", "wpa3-128"},
  };
  // Both lists stay empty when no flag or suite selects a row; callers test pairwise for that
  // before they turn to fallback_of.
  cipher_lists c;
  for (const row &r : rows) {
    if (!nvram_match(key(ifname, r.flag), "1") && !(r.suite && nvhas(key(ifname, "akm"), r.suite)))
      continue;
    attach(c.pairwise, r.pairwise);
    // Rows overlap in their group lists, so repeats are dropped: with ccmp and tkip both set,
    // pairwise and group each come out as "CCMP TKIP".
    attach_new(c.group, no_tkip ? r.group_no_tkip : r.group);
  }
  return c;
}

std::string hostapd_radius_text(std::string_view bss) {
  std::string s = "ieee8021x=1\n";
  std::string local = nvram_get(key(bss, "local_ip")).value_or("0.0.0.0");
  std::string own;
  if (local == "0.0.0.0") {
    std::string wan = get_wan_ipaddr();
    own = nvram_match("wan_proto", "disabled") || wan.empty() || wan == "0.0.0.0"
              ? nvram_safe_get("lan_ipaddr")
              : wan;
  } else if (valid_ipv4(local)) {
    own = local;
    s += "radius_client_addr=" + local + "\n";
  } else {
    check_failed(key(bss, "local_ip"), local, "IPv4 address");
  }
  if (valid_ipv4(own)) s += "own_ip_addr=" + own + "\n";
  s += "eap_server=0\nauth_algs=1\n";
  if (auto r = conf_int(key(bss, "radius_retry"), 0, 86400, 600))
    s += strprintf("radius_retry_primary_interval=%lld\n", *r);
  s += wifi_ops().eap_types();
  server_lines(s, "auth", bss, "radius");
  std::string r2 = nvram_default_get(key(bss, "radius2_ipaddr"), "0.0.0.0");
  if (!r2.empty() && r2 != "0.0.0.0" && !nvram_safe_get(key(bss, "radius2_port")).empty())
    server_lines(s, "auth", bss, "radius2");
  if (nvram_match(key(bss, "acct"), "1")) server_lines(s, "acct", bss, "acct");
  return s;
}

// Returns the security lines of one BSS, and on the way sets nvram flags and calls security_led.
// first matters only for the TKIP fallback near the end.
std::string hostapd_security_text(std::string_view bss, bool first) {
  const suites u = suites_of(bss);
  std::string s;
  security_led(bss);
  if (nvram_match(key(bss, "bridged"), "1")) {
    std::string br = getBridge(bss);
    if (valid_ifname(br)) s += "bridge=" + br + "\n";
  }
  logger_lines(s, bss, true);
  s += eapol_line(bss);
  s += "eapol_key_index_workaround=0\n";
  if (nvram_matchi(key(bss, "disable_eapol_key_retries"), 1))
    s += "wpa_disable_eapol_key_retries=1\n";
  const bool any_psk = u.psk || u.psk2 || u.psk2_sha256 || u.psk3;
  const bool any_eap = u.wpa || u.wpa2 || u.wpa2_sha256 || u.wpa2_sha384 || u.wpa3 ||
                       u.wpa3_128 || u.wpa3_192;
  const bool rsn = u.psk2 || u.psk2_sha256 || u.psk3 || u.owe || u.wpa2 || u.wpa2_sha256 ||
                   u.wpa2_sha384 || u.wpa3 || u.wpa3_128 || u.wpa3_192;
  // A bit mask: 1 is WPA and 2 is RSN. psk with psk2 gives 3, psk3 alone gives 2.
  s += strprintf("wpa=%d\n", ((u.psk || u.wpa) ? 1 : 0) | (rsn ? 2 : 0));
  for (auto [on, name] : {std::pair{u.psk, "psk"}, {u.psk2, "psk2"}, {u.owe, "owe"},
                          {u.wpa, "wpa"}, {u.wpa2, "wpa2"}})
    if (on) nvram_nseti(1, "%s", key(bss, name).c_str());
  if (any_psk)
    if (auto k = psk_value(bss))
      s += (hex64(*k) ? "wpa_psk=" : "wpa_passphrase=") + *k + "\n";
  std::string mgmt;
  // psk and psk2 share one word, as they differ in the protocol version given by the wpa line and
  // not in key management. Testing them together keeps the word from appearing twice.
  if (u.psk || u.psk2) attach(mgmt, "WPA-PSK");
  if (u.psk2_sha256) attach(mgmt, "WPA-PSK-SHA256");
  if (u.psk3) attach(mgmt, "SAE");
  if (u.wpa || u.wpa2) attach(mgmt, "WPA-EAP");
  if (u.wpa2_sha256 || u.wpa3) attach(mgmt, "WPA-EAP-SHA256");
  if (u.wpa2_sha384) attach(mgmt, "WPA-EAP-SHA384");
  if (u.wpa3_128) attach(mgmt, "WPA-EAP-SUITE-B");
  if (u.wpa3_192) attach(mgmt, "WPA-EAP-SUITE-B-192");
  if (u.owe) attach(mgmt, "OWE");
  s += "wpa_key_mgmt=" + mgmt + "\n";
  // Management frame protection: required by SAE, OWE, the SHA-256 and
  // Suite-B suites; optional while older clients share the BSS.
  const bool legacy = u.psk || u.psk2 || u.wpa || u.wpa2;
  const bool pmf = u.psk3 || u.owe || u.psk2_sha256 || u.wpa2_sha256 || u.wpa2_sha384 ||
                   u.wpa3 || u.wpa3_128 || u.wpa3_192;
  // psk2 with psk3 gives 1, psk3 alone gives 2, and psk2 alone writes no line.
  if (pmf) s += legacy ? "ieee80211w=1\n" : "ieee80211w=2\n";
  if (u.psk3) {
    std::string groups;
    // Groups 19, 20 and 21 apply when the setting is unset. A word that is no number from 1 to 255
    // is logged and dropped, and the order of the rest is kept.
    for (const std::string &g : split_words(nvram_get(key(bss, "sae_groups")).value_or("19 20 21")))
      if (valid_int(g, 1, 255)) attach(groups, g);
      else check_failed(key(bss, "sae_groups"), g, "SAE group number");
    if (!groups.empty()) s += "sae_groups=" + groups + "\n";
    // With 1 above, protection is optional for the whole BSS; this line still demands it from
    // clients that use SAE.
    if (legacy) s += "sae_require_mfp=1\n";
  }
  // One group management cipher is written, so with both suites the 192-bit one wins.
  if (u.wpa3_192) s += "group_mgmt_cipher=BIP-GMAC-256\n";
  else if (u.wpa3_128) s += "group_mgmt_cipher=BIP-GMAC-128\n";
  if (any_eap) s += hostapd_radius_text(bss);
  // Same order as in psk_ciphers: old fallback flags go first, then the lists are built, then the
  // fallback is tried.
  clear_fallback_flags(bss);
  cipher_lists c = build_cipher_lists(bss, false);
  if (!c.pairwise.empty()) {
    s += "wpa_pairwise=" + c.pairwise + "\n";
  } else if (const crypto_fallback *f = fallback_of(bss)) {
    // 802.11n does not allow TKIP at its HT rates, so a BSS other than the first turns 802.11n off
    // with this cipher.
    if (std::string_view(f->crypto) == "tkip" && !first) s += "ieee80211n=0\n";
    s += strprintf("wpa_pairwise=%s\n", f->pairwise);
  }
  s += u.owe ? "okc=1\n" : "okc=0\ndisable_pmksa_caching=1\n";
  if (auto r = conf_int(key(bss, "wpa_gtk_rekey"), 0, 86400000, 3600))
    s += strprintf("wpa_group_rekey=%lld\n", *r);
  s += strprintf("wpa_strict_rekey=%lld\n",
                 conf_int(key(bss, "wpa_strict_rekey"), 0, 1, 0).value_or(0));
  return s;
}

// ---- Station, ad-hoc and mesh -------------------------------------------------------

std::optional<std::string> supplicant_config_text(std::string_view ifname, bool adhoc) {
  // The branches below have a fixed priority: PSK, SAE and OWE first, then the EAP methods, then
  // open or WEP. With "psk2 peap" in akm only the PSK form is written. nullopt means that none of
  // them fits.
  const bool mesh = nvram_match(key(ifname, "mode"), "mesh");
  // Storing the default lets an unset akm match "disabled" further down and produce an open
  // network.
  nvram_default_get(key(ifname, "akm"), "disabled");
  const suites u = suites_of(ifname);
  const std::string k = key(ifname, "akm");
  record_psk_flags(ifname, u);
  insmod(kCryptoModules);
  const std::string mode = nvram_safe_get(key(ifname, "net_mode"));
  const bool ax = wifi_ops().has_ax(ifname);
  const bool ht_modes = in(mode, {"n-only", "n2-only", "ac-only", "acn-mixed", "xacn-mixed",
                                  "ax-only", "n5-only", "na-only", "ng-only", "mixed",
                                  "axg-only"});
  const bool narrow = wifi_width(nvram_safe_get(key(ifname, "channelbw"))) < 40;
  std::string s;
  // Filled in at the middle of a network block: a station scans for its access point, while mesh
  // and ad-hoc state their frequency.
  auto station = [&] {
    if (!mesh && !adhoc) {
      fixed_bssid(s, ifname);
      s += "\tscan_ssid=1\n";
    } else {
      fixed_frequency(s, ifname, adhoc, mesh);
    }
  };
  if (u.psk || u.psk2 || u.psk3 || u.owe) {
    security_led(ifname);
    // In wpa_supplicant, ap_scan=2 lets an ad-hoc interface create its network without waiting for
    // a scan result; a mesh gets no ap_scan line.
    if (!mesh) s += adhoc ? "ap_scan=2\n" : "ap_scan=1\n";
    s += "ctrl_interface=/var/run/wpa_supplicant\nfast_reauth=1\n" + eapol_line(ifname) +
         "network={\n";
    if (!in(mode, {"ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed", "axg-only"})) {
      s += "\tdisable_vht=1\n";
      if (ax) s += "\tdisable_he=1\n";
    }
    if (ax && !in(mode, {"ax-only", "xacn-mixed", "mixed", "axg-only"})) s += "\tdisable_he=1\n";
    if (ht_modes)
      s += strprintf("\tsmps=%lld\n", conf_int(key(ifname, "smps"), 0, 3, 0).value_or(0));
    else
      s += "\tdisable_ht=1\n";
    if (narrow) s += "\tdisable_ht40=1\n";
    disable_sgi(s, ifname);
    ssid_line(s, ifname, std::nullopt);
    station();
    std::string bg = nvram_safe_get(key(ifname, "bgscan_mode"));
    if (bg == "simple" || bg == "learn") {
      // Reads 0 as not set and puts the last argument in its place, so a threshold of 0 becomes
      // -45. With all three unset the simple form is "simple:30:-45:300".
      auto num = [&](const char *n, long long min, long long max, long long zero) {
        long long v = conf_int(key(ifname, n), min, max, 0).value_or(0);
        return v == 0 ? zero : v;
      };
      long long si = num("bgscan_short_int", 0, 86400, 30);
      long long th = num("bgscan_threshold", -120, 0, -45);
      long long li = num("bgscan_long_int", 0, 86400, 300);
      if (bg == "simple")
        s += strprintf("\tbgscan=\"simple:%lld:%lld:%lld\"\n", si, th, li);
      else
        s += strprintf("\tbgscan=\"learn:%lld:%lld:%lld:/tmp/%s_bgscan.db\"\n", si, th, li,
                       std::string(ifname).c_str());
    }
    // A mesh takes SAE only: stock wpa_supplicant refuses WPA-PSK there.
    std::string mgmt;
    if ((u.psk || u.psk2) && !mesh) attach(mgmt, "WPA-PSK");
    // A mesh set to psk or psk2 keeps its passphrase and uses it with SAE.
    if (u.psk3 || (mesh && (u.psk || u.psk2))) attach(mgmt, "SAE");
    if (u.owe && !mesh) attach(mgmt, "OWE");
    s += "\tkey_mgmt=" + mgmt + "\n";
    const bool needs_pmf = u.psk3 || u.owe || mesh;
    // psk2 with psk3 gives 1, so access points without protection can still be joined; psk3 or owe
    // alone gives 2, and so does a mesh.
    if (needs_pmf) s += (u.psk || u.psk2) && !mesh ? "\tieee80211w=1\n" : "\tieee80211w=2\n";
    psk_ciphers(s, ifname, mesh);
    const bool rsn = u.psk2 || u.psk3 || u.owe || mesh;
    // psk with psk2 gives "WPA RSN" and psk alone gives WPA. A mesh gets RSN even when akm says
    // psk, because it runs SAE.
    s += u.psk && rsn && !mesh ? "\tproto=WPA RSN\n" : rsn ? "\tproto=RSN\n" : "\tproto=WPA\n";
    // OWE on its own has no shared secret, so it gets no key line.
    if (u.psk || u.psk2 || u.psk3) psk_key_line(s, ifname);
    s += "}\n";
  } else if (has_eap_method(k)) {
    s += eap_file_head(ifname);
    eap_networks(s, ifname, std::nullopt, true);
  } else if (nvram_match(k, "disabled") || nvhas(k, "wep")) {
    const bool wep = nvhas(k, "wep");
    if (wep) security_led(ifname);
    s += "ctrl_interface=/var/run/wpa_supplicant\n";
    if (!mesh) s += adhoc ? "ap_scan=2\n" : "ap_scan=1\n";
    s += "network={\n";
    if (!in(mode, {"ac-only", "acn-mixed", "ax-only", "xacn-mixed", "mixed"}))
      s += "\tdisable_vht=1\n";
    if (ht_modes) {
      // Turning off 40 MHz matters only while HT is on; the other branch turns HT off as a whole.
      if (narrow) s += "\tdisable_ht40=1\n";
    } else {
      s += "\tdisable_ht=1\n";
    }
    disable_sgi(s, ifname);
    ssid_line(s, ifname, std::nullopt);
    station();
    // Serves open and WEP networks alike; for WEP the key lines that follow make the difference.
    s += "\tkey_mgmt=NONE\n";
    if (wep) wep_network_lines(s, ifname);
    s += "}\n";
  } else {
    return std::nullopt;
  }
  s += supplicant_ext(ifname);
  return s;
}

void write_supplicant_config(std::string_view ifname, bool adhoc) {
  // The name becomes part of a path under /tmp, so it is checked before the path is built.
  if (!valid_ifname(ifname)) return;
  const std::string path = "/tmp/" + std::string(ifname) + "_wpa_supplicant.conf";
  if (auto text = supplicant_config_text(ifname, adhoc)) {
    // The file can hold a passphrase, hence 0600. Nothing is started here.
    write_file(path, *text, 0600);
  } else {
    no_supplicant(ifname, path);
  }
}

std::optional<std::string> wext_supplicant_text(std::string_view ifname,
                                                std::optional<std::string> ssid) {
  // The form for drivers on the wext interface. It knows PSK, EAP, open and WEP; psk3 or owe alone
  // match no branch and give nullopt.
  const suites u = suites_of(ifname);
  const std::string k = key(ifname, "akm");
  record_psk_flags(ifname, u);
  insmod(kCryptoModules);
  std::string s;
  if (u.psk || u.psk2) {
    security_led(ifname);
    s += "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nfast_reauth=1\n" +
         eapol_line(ifname) + "network={\n";
    ssid_line(s, ifname, ssid);
    fixed_bssid(s, ifname);
    s += "\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n";
    // Also clears and sets the fallback cipher flags in nvram, so building the text twice is not
    // free of effects.
    psk_ciphers(s, ifname, false);
    s += u.psk && u.psk2 ? "\tproto=WPA RSN\n" : u.psk2 ? "\tproto=RSN\n" : "\tproto=WPA\n";
    psk_key_line(s, ifname);
    s += "}\n";
  } else if (has_eap_method(k)) {
    s += eap_file_head(ifname);
    eap_networks(s, ifname, ssid, false);
  } else if (nvram_match(k, "disabled") || nvhas(k, "wep")) {
    const bool wep = nvhas(k, "wep");
    if (wep) security_led(ifname);
    s += "ctrl_interface=/var/run/wpa_supplicant\nap_scan=1\nnetwork={\n";
    ssid_line(s, ifname, ssid);
    fixed_bssid(s, ifname);
    s += "\tscan_ssid=1\n\tkey_mgmt=NONE\n";
    if (wep) wep_network_lines(s, ifname);
    s += "}\n";
  } else {
    return std::nullopt;
  }
  s += supplicant_ext(ifname);
  return s;
}

void setup_wext_supplicant(std::string_view ifname, std::optional<std::string> ssid) {
  if (!valid_ifname(ifname)) {
    check_failed("supplicant interface", ifname, "interface name");
    return;
  }
  const std::string i(ifname);
  const std::string conf = "/tmp/" + i + "_wpa_supplicant.conf";
  auto text = wext_supplicant_text(ifname, ssid);
  // With no text the old file is removed and the function ends, so no supplicant starts with
  // settings from an earlier run.
  if (!text) {
    no_supplicant(ifname, conf);
    return;
  }
  write_file(conf, *text, 0600);
  std::string dbg = nvram_safe_get(key(ifname, "wpa_debug"));
  // -B puts the supplicant in the background, each d raises the debug output, and s sends it to
  // syslog.
  const char *d = dbg == "1" ? "-Bds" : dbg == "2" ? "-Bdds" : dbg == "3" ? "-Bddds" : "-B";
  argv_t argv{"wpa_supplicant", "-P", "/var/run/" + i + "_wpa_supplicant.pid"};
  // Repeats the priority used in wext_supplicant_text, where psk and psk2 win over an EAP method.
  // Keep the two in step, or the bridge and hostroaming choices would not fit the file that was
  // written.
  const bool eap = !(nvhas(key(ifname, "akm"), "psk") || nvhas(key(ifname, "akm"), "psk2")) &&
                   has_eap_method(key(ifname, "akm"));
  if (nvram_matchi(key(ifname, "bridged"), 1) &&
      in(nvram_safe_get(key(ifname, "mode")), {"wdssta", "mesh", "wdssta_mtik"})) {
    // -b names the bridge that holds the interface, so the supplicant also receives EAPOL frames
    // delivered through it. EAP takes lan_ifname, the other forms ask getBridge, and an invalid
    // name leaves the option out.
    std::string br = eap ? nvram_safe_get("lan_ifname") : getBridge(ifname);
    if (valid_ifname(br)) {
      argv.push_back("-b");
      argv.push_back(br);
    }
  }
  for (std::string w : {std::string(d), std::string("-Dwext"), "-i" + i, std::string("-c"), conf})
    argv.push_back(w);
  _log_evalpid(argv, nullptr, 0, nullptr);
  if (eap) eval_va("iwpriv", i, "hostroaming", "2");
}

// With one argument the SSID comes from nvram; a second argument replaces it for this run only.
// Past the usage check the result is 0 even when no supplicant was started, since
// setup_wext_supplicant returns nothing.
int supplicant_main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: supplicant IFNAME [SSID]\n");
    return 1;
  }
  std::optional<std::string> ssid;
  if (argc > 2) ssid = argv[2];
  setup_wext_supplicant(argv[1], ssid);
  return 0;
}
