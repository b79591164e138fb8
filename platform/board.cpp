// Board facts, all derived from the store and the kernel at the moment they
// are asked for.
#include "platform/board.h"

#include <cstdio>

#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// The order is a priority: the searches below return the first radio that fits.
constexpr const char *radios[] = {"wlan0", "wlan1", "wlan2", "wlan3"};

// Field idx of the `bridges` entry for br; nullopt without such an entry.
std::optional<std::string> bridges_entry_field(std::string_view br, int idx) {
  // The first entry for br wins. nullopt can also mean that the entry exists but lacks field idx;
  // bridges_has_entry tells the two apart.
  for (const std::string &entry : split_words(nvram_safe_get("bridges"))) {
    auto name = getentrybyidx(entry, 0);
    if (!name || *name != br) continue;
    return getentrybyidx(entry, idx);
  }
  return std::nullopt;
}

bool bridges_has_entry(std::string_view br) {
  for (const std::string &entry : split_words(nvram_safe_get("bridges"))) {
    auto name = getentrybyidx(entry, 0);
    if (name && *name == br) return true;
  }
  return false;
}

// An absent or empty field gives def silently; an unusable one is logged first. A forward delay of
// 45 lies outside 2-30, so getBridgeForwardDelay returns 15. idx also picks the log text, so a
// further field needs its own wording here.
int bridge_timer(std::string_view br, int idx, long long min, long long max, int def) {
  auto v = bridges_entry_field(br, idx);
  if (!v || v->empty()) return def;
  std::optional<long long> n = int_value(*v, min, max);
  if (!n) {
    check_failed(strprintf("bridges %.*s", static_cast<int>(br.size()), br.data()), *v,
                 idx == 4 ? "forward delay of 2-30 s" : "maximum age of 6-40 s");
    return def;
  }
  return static_cast<int>(*n);
}

// The first client interface in the given mode, radio before its virtual
// interfaces.
std::string client_in_mode(std::string_view mode) {
  for (const char *radio : radios) {
    // A disabled radio is skipped together with its virtual interfaces, whatever their mode.
    if (nvram_nmatch("disabled", "%s_net_mode", radio)) continue;
    if (nvram_nmatch(mode, "%s_mode", radio)) return radio;
    for (const std::string &vif : split_words(nvram_nget("%s_vifs", radio))) {
      if (!valid_ifname(vif)) continue;
      if (nvram_nmatch(mode, "%s_mode", vif.c_str())) return vif;
    }
  }
  return {};
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint64_t mac_mask = 0xffffffffffffULL;

// The delta is sign-extended to 64 bits, added modulo 2^64 and cut to 48 bits, so carries and
// borrows cross bytes and the ends wrap: 00:11:22:33:44:FF plus 1 is 00:11:22:33:45:00, and all
// zeros minus 1 is all FF. An unparsable mac stays unchanged and gives false.
bool mac_step(std::string &mac, int delta) {
  auto v = mac_parse(mac);
  if (!v) return false;
  mac = mac_format((*v + static_cast<uint64_t>(static_cast<int64_t>(delta))) & mac_mask);
  return true;
}

// 3g is left out on purpose: safe_get_wan_face handles it separately, as some modems appear as
// wwan0 instead of a PPP interface.
bool is_ppp_proto(std::string_view proto) {
  return proto == "pppoe" || proto == "pppoe_dual" || proto == "pptp" || proto == "l2tp" ||
         proto == "heartbeat";
}

}  // namespace

long getRouterBrand() {
  auto v = nvram_get("router_brand");
  if (!v || v->empty()) return 0;
  // The check must precede std::stol, which throws on text that is no number or does not fit a
  // long.
  if (!valid_int(*v, 0, 2147483647LL)) {  // long is 32 bits on the board
    check_failed("router_brand", *v, "board number");
    return 0;
  }
  return std::stol(*v);
}

std::string getSTA() { return client_in_mode("sta"); }
std::string getWET() { return client_in_mode("wet"); }

// Falls back to wlan0 even when no radio exists, so the result is a name, not proof of an
// interface.
std::string get_wdev() {
  for (const char *radio : radios)
    if (ifexists(radio)) return radio;
  return "wlan0";
}

// An entry without both fields ends the search; one with an invalid bridge name is logged and
// passed over. With no match the answer is the LAN bridge, so it is never empty.
std::string getBridge(std::string_view ifname) {
  for (const std::string &entry : split_words(nvram_safe_get("bridgesif"))) {
    auto br = getentrybyidx(entry, 0);
    auto port = getentrybyidx(entry, 1);
    if (!br || !port) break;
    if (*port != ifname || br->starts_with("EOP")) continue;
    if (valid_ifname(*br)) return *br;
    check_failed("bridgesif", *br, "bridge name");
  }
  std::string lan = nvram_safe_get("lan_ifname");
  return valid_ifname(lan) ? lan : "br0";
}

// An entry in `bridges` takes precedence over lan_stp, even for br0. lan_stp counts only when br0
// has no entry; other bridges without one are "Off".
std::string getBridgeSTPType(std::string_view br) {
  if (bridges_has_entry(br)) {
    // As start_bridging reads it: only "Off" is off.
    auto type = bridges_entry_field(br, 1);
    return type ? *type : std::string("Off");
  }
  if (br == "br0") return nvram_match("lan_stp", "1") ? "STP" : "Off";
  return "Off";
}

int getBridgeSTP(std::string_view br) { return getBridgeSTPType(br) == "Off" ? 0 : 1; }

int getBridgeMaxAge(std::string_view br) { return bridge_timer(br, 5, 6, 40, 20); }

int getBridgeForwardDelay(std::string_view br) { return bridge_timer(br, 4, 2, 30, 15); }

// Takes exactly two forms: six colon-separated pairs, with colons at 2, 5, 8, 11 and 14, or 12
// bare hex digits. The first byte ends up in bits 40-47, so 00:11:22:33:44:55 becomes
// 0x001122334455.
std::optional<uint64_t> mac_parse(std::string_view text) {
  uint64_t v = 0;
  if (text.size() == 17) {
    for (size_t i = 0; i < 17; ++i) {
      if (i % 3 == 2) {
        if (text[i] != ':') return std::nullopt;
        continue;
      }
      int h = hexval(text[i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<uint64_t>(h);
    }
    return v;
  }
  if (text.size() == 12) {
    for (char c : text) {
      int h = hexval(c);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<uint64_t>(h);
    }
    return v;
  }
  return std::nullopt;
}

std::string mac_format(uint64_t mac) {
  // 17 characters and the terminating null.
  char out[18];
  snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X",
           static_cast<unsigned>(mac >> 40 & 0xff), static_cast<unsigned>(mac >> 32 & 0xff),
           static_cast<unsigned>(mac >> 24 & 0xff), static_cast<unsigned>(mac >> 16 & 0xff),
           static_cast<unsigned>(mac >> 8 & 0xff), static_cast<unsigned>(mac & 0xff));
  return out;
}

// Rejects all zeros, broadcast and group addresses, none of which can identify one station.
// 01:00:5E:00:00:01 fails on the lowest bit of its first byte; 02:00:00:00:00:01 passes.
bool mac_usable(std::string_view text) {
  auto v = mac_parse(text);
  if (!v) return false;
  if (*v == 0 || *v == mac_mask) return false;
  return (*v >> 40 & 0x01) == 0;  // group bit of the first byte
}

bool MAC_ADD(std::string &mac) { return mac_step(mac, 1); }
bool MAC_SUB(std::string &mac) { return mac_step(mac, -1); }

// The stored address wins over the hardware ones. mac_usable has already parsed the text, so the
// dereference always has a value, and formatting gives upper case with colons whatever the input
// form.
std::string getSystemMac() {
  std::string et0 = nvram_safe_get("et0macaddr");
  if (mac_usable(et0)) return mac_format(*mac_parse(et0));
  for (const char *port : {"ixp0", "eth0"}) {
    std::string hw = get_hwaddr(port);
    if (mac_usable(hw)) return mac_format(*mac_parse(hw));
  }
  return {};
}

std::string safe_get_wan_face() {
  std::string proto = nvram_safe_get("wan_proto");
  auto ppp_face = [] {
    std::string ppp = nvram_safe_get("pppd_pppifname");
    return valid_ifname(ppp) ? ppp : std::string("ppp0");
  };
  if (is_ppp_proto(proto)) return ppp_face();
  if (proto == "3g") {
    if (nvram_match("3gdata", "qmi") || nvram_match("3gdata", "sierradirectip") ||
        nvram_match("3gdata", "mbim"))
      return "wwan0";
    return ppp_face();
  }
  if (proto == "disabled") {
    std::string lan = nvram_safe_get("lan_ifname");
    return valid_ifname(lan) ? lan : "br0";
  }
  // A wireless station carrying the WAN goes before wan_ifname. Only the return after it can be
  // empty, so callers must check for "".
  std::string sta = getSTA();
  if (!sta.empty()) return sta;
  std::string wan = nvram_safe_get("wan_ifname");
  return valid_ifname(wan) ? wan : std::string();
}

std::string get_wan_ipaddr() {
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "disabled") return "0.0.0.0";
  std::string ip = nvram_safe_get(proto == "pptp"   ? "pptp_get_ip"
                                   : proto == "l2tp" ? "l2tp_get_ip"
                                                     : "wan_ipaddr");
  return valid_ipv4(ip) ? ip : "0.0.0.0";
}

void getPortMapping(int ports[6]) {
  // The identity mapping is written first and replaced only after all six words have passed. "0 1
  // 2 3 4 16" fails on 16, so ports stays 0 to 5 rather than half changed. Duplicates are
  // accepted.
  for (int i = 0; i < 6; ++i) ports[i] = i;
  auto v = nvram_get("port_mapping");
  if (!v || v->empty()) return;
  std::vector<std::string> words = split_words(*v);
  if (words.size() != 6) {
    check_failed("port_mapping", *v, "list of six port numbers");
    return;
  }
  for (const std::string &w : words) {
    if (!valid_int(w, 0, 15)) {
      check_failed("port_mapping", *v, "list of six port numbers");
      return;
    }
  }
  for (int i = 0; i < 6; ++i) ports[i] = std::stoi(words[static_cast<size_t>(i)]);
}

int check_hw_type() { return 0; }

bool check_now_boot() { return false; }

bool setWifiPass() {
  const std::string pass = nvram_safe_get("def_wpa_psk");
  if (pass.empty()) return false;
  // WPA passphrases have 8 to 63 characters. The log gets "(hidden)" so that the passphrase does
  // not appear there.
  if (pass.size() < 8 || pass.size() > 63 || !valid_text(pass)) {
    check_failed("def_wpa_psk", "(hidden)", "passphrase of 8 to 63 printable characters");
    return false;
  }
  bool set = false;
  for (int n = 0; n < 3; n++) {
    const std::string k = "wlan" + std::to_string(n) + "_wpa_psk";
    // Only a radio with an SSID setting and no key of its own gets the default, so a key already
    // chosen is kept. The result is true only if at least one was written.
    if (!nvram_exists("wlan" + std::to_string(n) + "_ssid") || !nvram_safe_get(k).empty()) continue;
    nvram_set(k, pass);
    set = true;
  }
  return set;
}

// Unit 0, index 2 removes wlan0_wds2_wsec and wlan0_wds2_wpa_psk; keys that do not exist are
// skipped.
void del_wds_wsec(int unit, int index) {
  const std::string p = "wlan" + std::to_string(unit) + "_wds" + std::to_string(index);
  for (const char *suffix : {"_wsec", "_wpa_psk"})
    if (nvram_exists(p + suffix)) nvram_unset(p + suffix);
}
