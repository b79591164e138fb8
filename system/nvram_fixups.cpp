// Early in every boot: clear run-time state left in the store, normalise old
// value formats, and migrate the store's schema step by step.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// Cleans the settings store on each call and then upgrades an older one to the current schema.
// Clearing, value fixes and the QoS rebuild run whatever the version, so they have to bear
// repetition. The stored version is read once, and an old store passes through each later step in
// turn. The steps build on each other's results and must stay in ascending order.
constexpr int current_version = 10;

constexpr const char *deleted_runtime_keys[] = {"wl0_hwaddr", "action_service", "sshd_keyready"};
constexpr const char *emptied_runtime_keys[] = {"wan_get_dns",    "openvpn_get_dns", "ddns_change",
                                                "wan_get_domain", "ping_ip",         "ping_times",
                                                "filter_port",    "upnp_wan_proto"};
constexpr const char *obsolete_keys[] = {"3gcontrol",     "3gdata",        "wan_3g_mode",
                                         "wan_3g_signal", "wan_3g_status", "wan_3g_imsi"};

// An empty string is no number, so "ath" and "ath0." are not taken for interface names.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Old wireless interface names: "ath" and a number, perhaps with ".N".
// Only a whole name is one; "ath1secret" in a passphrase is not.
bool is_old_ifname(std::string_view w) {
  if (!w.starts_with("ath")) return false;
  std::string_view rest = w.substr(3);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return all_digits(rest);
  return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

// "ath0_ssid" becomes "wlan0_ssid" and "bat_ath0" becomes "bat_wlan0". The digit test leaves a key
// such as "athens" alone.
std::string new_key_name(const std::string &key) {
  auto digit_at = [&](size_t i) { return key.size() > i && isdigit(static_cast<unsigned char>(key[i])); };
  if (key.starts_with("ath") && digit_at(3)) return "wlan" + key.substr(3);
  if (key.starts_with("bat_ath") && digit_at(7)) return "bat_wlan" + key.substr(7);
  return key;
}

std::string new_value(const std::string &value) {
  std::vector<std::string> words;
  bool changed = false;
  size_t pos = 0;
  // The "<=" gives a value ending in a blank one last empty word, so that blank survives the
  // joining. "ath0 ath1" becomes "wlan0 wlan1"; a value without an old name is returned untouched.
  while (pos <= value.size()) {
    size_t sp = value.find(' ', pos);
    if (sp == std::string::npos) sp = value.size();
    std::string w = value.substr(pos, sp - pos);
    if (is_old_ifname(w)) {
      w = "wlan" + w.substr(3);
      changed = true;
    }
    words.push_back(std::move(w));
    pos = sp + 1;
  }
  if (!changed) return value;
  std::string r;
  for (const auto &w : words) {
    if (!r.empty()) r += ' ';
    r += w;
  }
  return r;
}

// Fields are addressed by position, so empty ones must count: "a>>b" gives three parts, and an
// empty text gives one.
std::vector<std::string> split_keep_empty(std::string_view s, char sep) {
  std::vector<std::string> r;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      r.emplace_back(s.substr(pos));
      return r;
    }
    r.emplace_back(s.substr(pos, at - pos));
    pos = at + 1;
  }
}

std::string join(const std::vector<std::string> &parts, char sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

// ifname_field counts from 0: in static_route, 4 is the fifth field.
struct list_format {
  const char *key;
  char sep;
  size_t ifname_field;
};

constexpr list_format interface_lists[] = {
    {"bridgesif", '>', 1},  {"vlan_tags", '>', 0},        {"static_route", ':', 4},
    {"mdhcpd", '>', 0},     {"olsrd_interfaces", '>', 0},
};

void rename_list_interfaces(const list_format &lf) {
  auto value = nvram_get(lf.key);
  if (!value || value->empty()) return;
  std::vector<std::string> out;
  for (const std::string &entry : split_words(*value, " ")) {
    std::vector<std::string> f = split_keep_empty(entry, lf.sep);
    // Only the prefix is tested here, not the digits. An entry too short to have the field is kept
    // as it is.
    if (f.size() > lf.ifname_field && f[lf.ifname_field].starts_with("ath"))
      f[lf.ifname_field] = "wlan" + f[lf.ifname_field].substr(3);
    // Bridge ports gained priority, hairpin and path cost fields.
    if (std::string_view(lf.key) == "bridgesif" && f.size() >= 3) {
      // Each test sees the field added before it, so "br0>wlan0>1" grows to "br0>wlan0>1>0>1>100",
      // while a six-field entry stays unchanged.
      if (f.size() < 4) f.push_back("0");
      if (f.size() < 5) f.push_back("1");
      if (f.size() < 6) f.push_back("100");
    }
    out.push_back(join(f, lf.sep));
  }
  nvram_set(lf.key, join(out, ' '));
}

void migrate_to_5() {
  nvram_seti("nvram_ver", 5);
  nvram_seti("block_multicast", 1);
  for (const auto &[key, value] : nvram_getall()) {
    std::string nk = new_key_name(key);
    std::string nv = new_value(value);
    if (nk == key && nv == value) continue;
    // The old key goes before the new one is written; a value already under the new name is
    // replaced.
    if (nk != key) nvram_unset(key);
    nvram_set(nk, nv);
  }
  // new_value splits at blanks only and misses the name inside "br0>ath0", so these lists need
  // their own pass.
  for (const list_format &lf : interface_lists) rename_list_interfaces(lf);
  nvram_async_commit();
}

// 16 to 31 are multiplied by 1000, except that 18 to 21 change places: 18 gives 19000, 21 gives
// 18000, 22 gives 22000. Lower numbers stay.
int new_vlan_number(int n) {
  switch (n) {
    case 18: return 19000;
    case 19: return 20000;
    case 20: return 21000;
    case 21: return 18000;
    default: return n >= 16 && n <= 31 ? n * 1000 : n;
  }
}

void migrate_to_6() {
  nvram_seti("nvram_ver", 6);
  nvram_seti("portvlan_count", 16);
  for (int port = 0; port <= 6; ++port) {
    std::string key = strprintf("port%dvlans", port);
    auto value = nvram_get(key);
    if (!value) continue;
    std::vector<std::string> out;
    // Nine digits always fit an int, so stoi cannot throw; longer numbers and other words are
    // copied as they are. "3 18" becomes "3 19000".
    for (const std::string &w : split_words(*value, " "))
      out.push_back(all_digits(w) && w.size() <= 9 ? std::to_string(new_vlan_number(std::stoi(w))) : w);
    nvram_set(key, join(out, ' '));
  }
  nvram_set("portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15");
}

void clear_runtime_state() {
  for (const char *k : deleted_runtime_keys) nvram_unset(k);
  for (const char *k : emptied_runtime_keys) nvram_set(k, "");
  nvram_seti("filter_id", 1);
  for (int i = 0; i < 1000; ++i) nvram_unset(strprintf("forward_port%d", i));
  nvram_seti("forward_cur", 0);
  if (check_hw_type() == 6) {
    nvram_seti("opo", 0);
    nvram_seti("ag0", 0);
  }
}

void fix_values() {
  for (int i = 1; i <= 4; ++i)
    if (nvram_nmatch("full", "svqos_port%dbw", i)) nvram_nset("FULL", "svqos_port%dbw", i);
  for (int i = 0; i <= 7; ++i) nvram_unset(strprintf("filter_services%d", i));
  for (int i = 1; i <= 20; ++i) nvram_unset(strprintf("tod%d_enabled", i));
  for (const char *k : obsolete_keys) nvram_unset(k);
  for (const char *k : {"openvpn_lzo", "openvpncl_lzo"}) {
    if (nvram_match(k, "0")) nvram_set(k, "no");
    if (nvram_match(k, "1")) nvram_set(k, "adaptive");
  }
  for (const char *k : {"vdsl_state", "fromvdsl", "do_reboot"}) nvram_unset(k);
  nvram_seti("auth_time", 0);
  nvram_set("dist_type", "std");
  // The two settings go together: if either is empty, both are reset.
  if (nvram_empty("hopseq") || nvram_empty("hopdwell")) {
    nvram_seti("hopdwell", 1000);
    nvram_seti("hopseq", 0);
  }
  nvram_unset("lasthour");

  std::string aqd = nvram_safe_get("svqos_aqd");
  // An unset value also ends up as "sfq".
  if (aqd != "codel" && aqd != "fq_codel" && aqd != "pie") nvram_set("svqos_aqd", "sfq");
}

// Rebuilds a QoS list of fixed-width entries, each ending at the next "|".
// words: fields per entry, the closing "|" counted; a "|" read where a
// field should be marks the entry as short, and the fields from there are
// "0". drop_hostapd: entries of the daemons' own classes go.
std::string rebuild_qos_list(const std::string &list, size_t words, bool drop_daemons) {
  std::string out;
  size_t pos = 0;
  while (pos < list.size()) {
    std::vector<std::string> w = split_words(std::string_view(list).substr(pos), " \t\n");
    // Too few words remain for an entry, which is also how the text after the last "|" ends the
    // loop.
    if (w.size() < words) break;
    w.resize(words);
    // A "|" before the last two fields: a malformed entry ends the rebuild.
    if (std::find(w.begin(), w.end() - 2, "|") != w.end() - 2) break;
    // With five words, "a 10 20 | b" becomes "a 10 20 0 0 |". The last word belongs to the next
    // entry here, so it is overwritten too.
    if (w[words - 2] == "|") w[words - 2] = w[words - 1] = "0";
    if (w[words - 1] == "|") w[words - 1] = "0";
    bool dropped = drop_daemons && (w[3] == "hostapd" || w[3] == "pppd");
    if (!dropped) {
      if (!out.empty()) out += ' ';
      out += join(w, ' ') + " |";
    }
    // The position moves on by the text and not by the words taken, so words borrowed from the
    // next entry are read again as its own.
    size_t bar = list.find('|', pos);
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  return out;
}

void rebuild_qos_lists() {
  std::string macs = nvram_safe_get("svqos_macs");
  if (!macs.empty()) nvram_set("svqos_macs", rebuild_qos_list(macs, 6, true));
  std::string ips = nvram_safe_get("svqos_ips");
  if (!ips.empty()) nvram_set("svqos_ips", rebuild_qos_list(ips, 5, false));
}

}  // namespace

int start_nvram() {
  clear_runtime_state();
  fix_values();
  rebuild_qos_lists();

  int ver = nvram_geti("nvram_ver");
  // A current store leaves without a commit here, though the passes above have already changed
  // settings.
  if (ver >= current_version) return 0;
  if (ver <= 4) migrate_to_5();
  // Tests the version read at the start, so a store at 4 or below gets this step too.
  if (ver < 6) migrate_to_6();
  if (ver < 7) {
    nvram_seti("nvram_ver", 7);
    nvram_set("wifi_display", "wlan0");
  }
  if (ver < 9) nvram_seti("nvram_ver", 9);
  nvram_seti("nvram_ver", 10);
  // These go for each upgraded store, including the values migrate_to_6 has just rewritten.
  for (int port = 0; port <= 6; ++port) nvram_unset(strprintf("port%dvlans", port));
  nvram_seti("vlans", 0);
  // One commit at the end covers the last version number together with the removed keys.
  nvram_commit();
  return 0;
}
