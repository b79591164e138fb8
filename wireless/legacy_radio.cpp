// A radio whose driver is not mac80211 (madwifi style): interfaces made
// with wlanconfig on wifiN, parameters through iwpriv, iwconfig and
// /proc/sys/dev/wifiN, then the address and security of each interface.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "wireless/wifi_files.h"
#include "wireless/wireless_internal.h"

namespace {

// Turns the nvram settings of one radio into a run of tool commands and proc writes, all driven by
// configure_legacy_radio. The helpers read their own settings under <if>_<name> keys and mostly
// store a default where none is set. Interfaces are created first, then tuned, then given
// addresses and security, with the WDS links last, because the later stages work on interfaces
// made by the earlier ones. The one value kept between calls is maxvaps_seen, so radio 0 has to be
// configured before the others.
std::string key(std::string_view ifname, std::string_view name) {
  return std::string(ifname) + "_" + std::string(name);
}

// Compares whole strings and respects case, so a v holding several words matches nothing unless
// the set holds that same text.
bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

// "infra" is not in this set, so configure_legacy_radio creates it as adhoc, gives it a channel
// and sends it to setup_legacy_ap_security.
bool station_type(std::string_view m) { return in(m, {"sta", "wdssta", "wdssta_mtik", "wet"}); }

// A number setting as the driver's tools take it; nullopt (logged) when it
// is no number, which leaves its command out.
std::optional<std::string> num(const std::string &k, const char *def) {
  // The default goes into nvram first, so later readers of the key find it too. def has to begin
  // with a number, since std::stoll throws on text without one.
  nvram_default_get(k, def);
  auto v = conf_int(k, -1000000000LL, 1000000000LL, std::stoll(def));
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Takes the optional from num as it is, so a setting that is no number sends nothing and the
// driver keeps its value.
void iwpriv(const std::string &ifname, const char *cmd, const std::optional<std::string> &v) {
  if (v) eval_va("iwpriv", ifname, cmd, *v);
}

// The maxvaps high-water mark of this run; radio 0 starts it afresh.
long long maxvaps_seen = 0;

// Takes the wifiN parent device, not the wlanN interface that most other helpers here work on.
void set_legacy_proc(const std::string &wifidev, const char *name, long long value) {
  writestr("/proc/sys/dev/" + wifidev + "/" + name, std::to_string(value));
}

// Where num would leave the command out, this falls back to def, so the caller always has a value
// to write to the proc file.
long long proc_value(const std::string &k, long long def) {
  nvram_default_get(k, std::to_string(def));
  return conf_int(k, -1000000000LL, 1000000000LL, def).value_or(def);
}

// Settings are read under the radio's name but the commands go to ifname, which lets a vif carry
// its radio's mode. A net_mode missing from the table sends no value from it.
void set_legacy_mode(const std::string &radio, const std::string &ifname) {
  // xr is cleared before the mode changes and is set from nvram again only in the branch for
  // widths other than 40; at 40 it stays 0.
  eval_va("iwpriv", ifname, "xr", "0");
  const std::string nm = nvram_default_get(key(radio, "net_mode"), "mixed");
  struct row {
    const char *mode, *value;
  };
  static constexpr row modes[] = {{"mixed", "0"},   {"b-only", "2"},  {"g-only", "3"}, {"ng-only", "7"},
                                  {"na-only", "6"}, {"bg-mixed", "3"}, {"a-only", "1"}};
  // "g-only" and "bg-mixed" both send 3; the pureg command below is what sets g-only apart.
  for (const row &r : modes)
    if (nm == r.mode) eval_va("iwpriv", ifname, "mode", r.value);
  if (nm == "g-only") eval_va("iwpriv", ifname, "pureg", "1");
  // At 40 a second mode command overrides the one from the table: g-only sends 3 and then 6,
  // a-only sends 1 and then 5.
  if (nvram_default_match(key(radio, "channelbw"), "40", "20")) {
    if (nm == "g-only") eval_va("iwpriv", ifname, "mode", "6");
    if (nm == "a-only") eval_va("iwpriv", ifname, "mode", "5");
  } else {
    eval_va("iwpriv", ifname, "xr", nvram_match(key(radio, "xr"), "1") ? "1" : "0");
  }
  eval_va("iwpriv", ifname, "ff", nvram_default_match(key(radio, "ff"), "1", "0") ? "1" : "0");
}

// The driver's list is emptied with -ALL before anything is added, so channels from an earlier
// setting do not linger. An empty list counts as "default" and puts all channels back.
void set_legacy_scanlist(const std::string &ifname) {
  eval_va("iwpriv", ifname, "setscanlist", "-ALL");
  std::string list = nvram_default_get(key(ifname, "scanlist"), "default");
  if (list.empty() || list == "default") {
    eval_va("iwpriv", ifname, "setscanlist", "+ALL");
    return;
  }
  // Each word is a command of its own: "2412 2437" sends +2412 and then +2437. A word that fails
  // the check is logged and skipped, and the others still go out.
  for (const std::string &w : split_words(list)) {
    if (w.size() <= 31 && valid_text(w)) eval_va("iwpriv", ifname, "setscanlist", "+" + w);
    else check_failed(key(ifname, "scanlist"), w, "channel word");
  }
}

// Checks minrate against the channel width, then sends maxrate and minrate where they are above
// zero. Settings come from radio and commands go to ifname, so the WDS loop can apply the radio's
// rates to another interface.
void set_legacy_rates(const std::string &radio, const std::string &ifname) {
  const std::string mk = key(radio, "minrate");
  std::string minr = nvram_default_get(mk, "0");
  std::string maxr = nvram_default_get(key(radio, "maxrate"), "0");
  // A rate in Mbit/s ("54", "13.5", "6.75") as hundredths; nullopt for
  // anything else ("." or "1..2" included, which would reach iwpriv as
  // written).
  auto number = [](const std::string &v) -> std::optional<long long> {
    // Without a dot this is npos, and substr(0, npos) then takes the whole text as the integer
    // part.
    const size_t dot = v.find('.');
    const std::string_view whole = std::string_view(v).substr(0, dot);
    const std::string_view frac = dot == std::string::npos ? std::string_view() : std::string_view(v).substr(dot + 1);
    auto digits = [](std::string_view d, size_t most) {
      return !d.empty() && d.size() <= most && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // The integer part needs one to five digits and a dot needs one or two after it: "54" and
    // "6.75" pass, "54.", ".5" and "1.234" do not. Five digits also keep n far from overflow.
    if (!digits(whole, 5) || (dot != std::string::npos && !digits(frac, 2))) return std::nullopt;
    long long n = 0;
    for (char c : whole) n = n * 10 + (c - '0');
    n *= 100;
    // A single fraction digit counts as tenths: "13.5" gives 1300 + 50 = 1350, and "6.75" gives
    // 600 + 70 + 5 = 675.
    if (!frac.empty()) n += (frac[0] - '0') * 10 + (frac.size() > 1 ? frac[1] - '0' : 0);
    return n;
  };
  auto r = number(minr);
  if (!r) {
    check_failed(mk, minr, "rate");
    // minr and r are replaced together, because the text is what gets sent and the number is what
    // gets compared.
    minr = "0";
    r = 0;
  }
  long long w = conf_int(key(radio, "channelbw"), 0, 100000, 20).value_or(20);
  bool in_list = in(minr, {"1.5", "2", "3", "4.5", "9", "13.5", "27"});
  // At 40, and at 20 without xr, the listed rates are refused. Narrower widths have a ceiling: 27
  // at width 10, 13.5 at 5 and 6.75 at 2. At width 5 a minrate of "18" becomes 1800, which is
  // above 1350, so it is a misfit. Other widths, and 20 with xr, refuse nothing.
  bool misfit = ((w == 20 && !nvram_match(key(radio, "xr"), "1")) || w == 40) ? in_list
                : w == 10                                                  ? (*r > 2700 || in(minr, {"1.5", "2", "13.5"}))
                : w == 5                                                   ? *r > 1350
                : w == 2                                                   ? *r > 675
                                                                           : false;
  if (misfit) {
    // Stored as well as used, so later reads of the key see 0 and not the refused rate.
    nvram_set(mk, "0");
    minr = "0";
    r = 0;
  }
  if (nvram_match(key(radio, "net_mode"), "b-only")) eval_va("iwconfig", ifname, "rate", "11M", "auto");
  auto mx = number(maxr);
  // number serves only as the test here; iwpriv gets the text as it was written, "13.5" and not
  // 1350.
  if (mx && *mx > 0) eval_va("iwpriv", ifname, "maxrate", maxr);
  if (*r > 0) eval_va("iwpriv", ifname, "minrate", minr);
}

// maccmd 3 goes out on every call, before the mode is looked at. With a macmode other than "deny"
// or "allow" the function ends there and maclist is not read.
void set_legacy_macfilter(const std::string &ifname) {
  eval_va("iwpriv", ifname, "maccmd", "3");
  std::string m = nvram_safe_get(key(ifname, "macmode"));
  if (m != "deny" && m != "allow") return;
  eval_va("iwpriv", ifname, "maccmd", m == "deny" ? "2" : "1");
  // The policy is already set when the addresses are added one by one; a malformed address is
  // logged and does not stop the rest.
  for (const std::string &mac : split_words(nvram_safe_get(key(ifname, "maclist")))) {
    if (valid_mac(mac)) eval_va("iwpriv", ifname, "addmac", mac);
    else check_failed(key(ifname, "maclist"), mac, "MAC address");
  }
}

void set_legacy_rts(const std::string &ifname) {
  // The protmode tests at the end rely on this default: an unset key becomes "None", which sends
  // protmode 0.
  nvram_default_get(key(ifname, "protmode"), "None");
  nvram_default_get(key(ifname, "rts"), "0");
  nvram_default_get(key(ifname, "rtsvalue"), "500");
  if (nvram_match(key(ifname, "rts"), "1")) {
    // When rtsvalue is no number, neither a threshold nor "off" is sent, and the driver keeps what
    // it has.
    if (auto v = conf_int(key(ifname, "rtsvalue"), 0, 2347, 500)) eval_va("iwconfig", ifname, "rts", std::to_string(*v));
  } else {
    eval_va("iwconfig", ifname, "rts", "off");
  }
  std::string p = nvram_safe_get(key(ifname, "protmode"));
  if (p == "None") eval_va("iwpriv", ifname, "protmode", "0");
  if (p == "CTS") eval_va("iwpriv", ifname, "protmode", "1");
  if (p == "RTS/CTS") eval_va("iwpriv", ifname, "protmode", "2");
}

// Polling mode forces wmm to 1 whatever the wmm setting says. Otherwise a value that is no number
// becomes 0, so callers always have something to send.
std::string wmm_of(const std::string &ifname) {
  if (nvram_match(key(ifname, "pollingmode"), "1")) return "1";
  return num(key(ifname, "wmm"), "0").value_or("0");
}

// The channel setting is a frequency in MHz kept under the radio's name, so its vifs share it:
// 2437 is sent as freq 2437M, and 0 as channel 0.
void legacy_channel(const std::string &radio, const std::string &ifname) {
  long long ch = conf_int(key(radio, "channel"), 0, 100000, 0).value_or(0);
  nvram_default_get(key(radio, "channel"), "0");
  if (ch == 0) eval_va("iwconfig", ifname, "channel", "0");
  else eval_va("iwconfig", ifname, "freq", std::to_string(ch) + "M");
}

void essid(const std::string &ifname, const char *def) {
  auto ssid = conf_text(key(ifname, "ssid"), def);
  // The -- makes iwconfig take the next word as the name itself, so a network called "off" or
  // "any" is not read as a keyword. A name over 32 bytes, the 802.11 limit, sends no command.
  if (ssid && ssid->size() <= 32) eval_va("iwconfig", ifname, "essid", "--", *ssid);
}

// Shifts in steps of 5 become a step count with the sign turned round: "15" gives -3 and "-10"
// gives 2. Any other value gives 0.
std::string channelshift(const std::string &radio) {
  std::string s = nvram_default_get(key(radio, "chanshift"), "0");
  if (s == "15") return "-3";
  if (s == "10") return "-2";
  if (s == "5") return "-1";
  if (s == "-5") return "1";
  if (s == "-10") return "2";
  if (s == "-15") return "3";
  return "0";
}

// Tells whether vif is the second field of an entry in bondings. An entry without both fields ends
// the search, so entries after it are not looked at.
bool bonded_second(const std::string &vif) {
  for (const std::string &entry : split_words(nvram_safe_get("bondings"))) {
    auto a = getentrybyidx(entry, 0), b = getentrybyidx(entry, 1);
    if (!a || !b) break;
    if (*b == vif) return true;
  }
  return false;
}

// Only a stored "0" selects routing; an unset key takes the bridge path. There the interface comes
// up without an address, and stays outside any bridge if getBridge gives no valid name.
void bridged_or_routed(const std::string &ifname) {
  if (nvram_match(key(ifname, "bridged"), "0")) {
    routed_setup(ifname);
    return;
  }
  ifconfig(ifname, IFUP, "0.0.0.0");
  std::string br = getBridge(ifname);
  if (valid_ifname(br)) br_add_interface(br, ifname);
}

}  // namespace

// Expects radio 0 first, since that call resets maxvaps_seen. A disabled radio returns before
// anything is created or written to proc.
void configure_legacy_radio(int n) {
  const std::string dev = "wlan" + std::to_string(n), wifi = "wifi" + std::to_string(n);
  if (nvram_default_match(key(dev, "net_mode"), "disabled", "mixed")) return;
  const std::string m = nvram_default_get(key(dev, "mode"), "ap");
  // A vif switched off is not created: it would come up as an open cell.
  std::vector<std::string> vifs;
  // The loops below run over this filtered list and not over nvram, so a bad or disabled name is
  // dropped once for all stages. Order matters, as the first entry can become primary.
  for (const std::string &v : split_words(nvram_safe_get(key(dev, "vifs")))) {
    if (!valid_ifname(v)) check_failed(key(dev, "vifs"), v, "interface name");
    else if (!nvram_match(key(v, "mode"), "disabled") && !nvram_match(key(v, "net_mode"), "disabled"))
      vifs.push_back(v);
  }

  set_legacy_proc(wifi, "pollingmode", proc_value(key(dev, "pollingmode"), 0));
  if (n == 0) maxvaps_seen = 0;
  // Counts the vifs plus the radio's own interface, with a floor of 4. If radio 0 has 6 vifs it
  // writes 7, and radio 1 with 2 vifs then writes 7 as well, not 4. It is written before the
  // interfaces are created.
  maxvaps_seen = std::max({maxvaps_seen, 4LL, static_cast<long long>(vifs.size()) + 1});
  set_legacy_proc(wifi, "maxvaps", maxvaps_seen);

  auto create = [&](const std::string &ifname, std::initializer_list<const char *> mode) {
    argv_t a{"wlanconfig", ifname, "create", "wlandev", wifi, "wlanmode"};
    for (const char *w : mode) a.push_back(w);
    _evalpid(a, nullptr, 0, nullptr);
  };
  // A lambda because its place in the order depends on the mode: after the radio's own interface
  // for an access point, before it otherwise.
  auto create_vifs = [&] {
    for (const std::string &v : vifs) {
      // The "ap" default stored here is needed later: the security loop reads the mode without a
      // default of its own.
      std::string vm = nvram_default_get(key(v, "mode"), "ap");
      if (station_type(vm)) create(v, {"sta", "nosbeacon"});
      else if (vm == "ap" || vm == "wdsap") create(v, {"ap"});
      else create(v, {"adhoc", "nosbeacon"});
      // The address can be read only once the interface exists; an empty answer leaves the stored
      // hwaddr as it was.
      std::string mac = get_hwaddr(v);
      if (!mac.empty()) nvram_set(key(v, "hwaddr"), upper_mac(mac));
    }
  };
  std::string primary;
  if (m == "ap" || m == "wdsap") {
    create(dev, {"ap"});
    primary = dev;
    create_vifs();
  } else {
    create_vifs();
    if (station_type(m)) {
      // The radio's own station gets nosbeacon only when vifs run beside it.
      if (vifs.empty()) create(dev, {"sta"});
      else create(dev, {"sta", "nosbeacon"});
    } else {
      create(dev, {"adhoc", "nosbeacon"});
    }
    // The WDS peers further down are added to primary: the radio's own interface for an access
    // point, otherwise the first vif, or dev when there are none.
    primary = vifs.empty() ? dev : vifs.front();
  }

  if (!vifs.empty()) set_legacy_mode(dev, vifs.front());
  set_legacy_mode(dev, dev);
  iwpriv(dev, "bintval", num(key(dev, "bcn"), "100"));
  iwpriv(dev, "dtim_period", num(key(dev, "dtim"), "2"));
  eval_va("iwpriv", dev, "wmm", wmm_of(dev));
  iwpriv(dev, "doth", num(key(dev, "doth"), "0"));
  set_legacy_scanlist(dev);
  if (!vifs.empty()) set_legacy_mode(dev, vifs.front());
  set_legacy_mode(dev, dev);
  set_legacy_rts(dev);
  std::string mac = get_hwaddr(dev);
  if (!mac.empty()) nvram_set(key(dev, "hwaddr"), upper_mac(mac));

  // An unset distance counts as 500. Polling mode and a distance below 1 both write 100000, and
  // the second also sets dynack_count to 20. A positive distance is written as it stands, after
  // dynack_count is set to 0.
  long long dist = proc_value(key(dev, "distance"), 500);
  if (nvram_match(key(dev, "pollingmode"), "1")) {
    set_legacy_proc(wifi, "distance", 100000);
  } else if (dist < 1) {
    set_legacy_proc(wifi, "distance", 100000);
    set_legacy_proc(wifi, "dynack_count", 20);
  } else {
    set_legacy_proc(wifi, "dynack_count", 0);
    set_legacy_proc(wifi, "distance", dist);
  }
  set_legacy_proc(wifi, "csma", proc_value(key(dev, "csma"), 1));
  set_legacy_proc(wifi, "intmit", proc_value(key(dev, "intmit"), -1));
  long long noise = proc_value(key(dev, "noise_immunity"), 4);
  // A negative noise_immunity is replaced by 4 here, while intmit above is passed on even when
  // negative, -1 being its default.
  set_legacy_proc(wifi, "noise_immunity", noise < 0 ? 4 : noise);
  set_legacy_proc(wifi, "ofdm_weak_det", proc_value(key(dev, "ofdm_weak_det"), 1));
  set_legacy_proc(wifi, "diversity", proc_value(key(dev, "diversity"), 0));
  set_legacy_proc(wifi, "rxantenna", proc_value(key(dev, "rxantenna"), 1));
  set_legacy_proc(wifi, "txantenna", proc_value(key(dev, "txantenna"), 1));

  iwpriv(dev, "maxassoc", num(key(dev, "maxassoc"), "256"));
  const std::string shift = channelshift(dev);
  eval_va("iwpriv", dev, "channelshift", shift);
  if (in(m, {"wdssta", "wdsap", "wdssta_mtik"})) eval_va("iwpriv", dev, "wds", "1");
  // Sent in every mode, so a radio that is no longer wdsap gets an explicit 0.
  eval_va("iwpriv", dev, "wdssep", m == "wdsap" ? "1" : "0");

  for (const std::string &v : vifs) {
    const std::string vm = nvram_default_get(key(v, "mode"), "ap");
    iwpriv(v, "maxassoc", num(key(v, "maxassoc"), "256"));
    eval_va("iwpriv", v, "channelshift", shift);
    set_legacy_scanlist(dev);
    set_legacy_rts(v);
    eval_va("iwpriv", v, "bgscan", "0");
    // A station follows the channel of the access point it joins, so only the other modes are
    // given the radio's channel.
    if (!station_type(vm)) legacy_channel(dev, v);
    essid(v, "korvan_vap");
    iwpriv(v, "hide_ssid", num(key(v, "closed"), "0"));
    eval_va("iwpriv", v, "wmm", wmm_of(v));
    if (nvram_default_match(key(v, "ap_isolate"), "1", "0")) eval_va("iwpriv", v, "ap_bridge", "0");
    if (in(vm, {"wdssta", "wdsap", "wdssta_mtik"})) eval_va("iwpriv", v, "wds", "1");
    eval_va("iwpriv", v, "addmtikie", "1");
    // A wdsap vif that is the second member of a bonding gets 0, the same as a vif in another
    // mode.
    eval_va("iwpriv", v, "wdssep", vm == "wdsap" && !bonded_second(v) ? "1" : "0");
  }

  eval_va("iwpriv", dev, "addmtikie", "1");
  if (nvram_match(key(dev, "ap_isolate"), "1")) eval_va("iwpriv", dev, "ap_bridge", "0");
  if (m == "infra") {
    if (auto cell = setting_checked(key(dev, "cellid"), valid_mac, "MAC address"))
      eval_va("iwconfig", dev, "ap", *cell);
  }
  essid(dev, "korvan");
  iwpriv(dev, "hide_ssid", num(key(dev, "closed"), "0"));
  eval_va("iwpriv", dev, "bgscan", "0");
  eval_va("iwpriv", dev, "shpreamble", nvram_default_match(key(dev, "preamble"), "1", "1") ? "1" : "0");
  if (in(m, {"sta", "infra", "wet", "wdssta", "wdssta_mtik"})) essid(dev, "korvan");
  // An unset txpwrdbm gives 16 and is sent as "16dBm".
  long long dbm = conf_int(key(dev, "txpwrdbm"), 0, 100, 16).value_or(16);
  eval_va("iwconfig", dev, "txpower", std::to_string(dbm) + "dBm");
  set_legacy_rates(dev, dev);
  set_legacy_mode(dev, dev);
  set_legacy_macfilter(dev);
  for (const std::string &v : vifs) set_legacy_macfilter(v);
  if (!station_type(m)) legacy_channel(dev, dev);
  iwpriv(dev, "inact_tick", num(key(dev, "inact_tick"), "15"));
  iwpriv(dev, "inact", num(key(dev, "inact"), "300"));

  // Plain sta and wet interfaces join no bridge here: they get routed_setup when bridged is "0",
  // and wet is brought up first. The remaining modes, wdssta among them, go through
  // bridged_or_routed.
  if (m == "sta") {
    if (nvram_match(key(dev, "bridged"), "0")) routed_setup(dev);
  } else if (m == "wet") {
    ifconfig(dev, IFUP, "0.0.0.0");
    if (nvram_match(key(dev, "bridged"), "0")) routed_setup(dev);
  } else {
    bridged_or_routed(dev);
  }
  for (const std::string &v : vifs) {
    iwpriv(v, "inact_tick", num(key(v, "inact_tick"), "15"));
    iwpriv(v, "inact", num(key(v, "inact"), "300"));
    // Only the exact mode "sta" is left out; a wdssta or wet vif is still bridged or routed.
    if (!nvram_match(key(v, "mode"), "sta")) bridged_or_routed(v);
  }

  // Runs after the bridge and address steps, since setup_wext_supplicant asks getBridge which
  // bridge the interface is in.
  if (station_type(m)) setup_wext_supplicant(dev, std::nullopt);
  else setup_legacy_ap_security(dev);
  for (const std::string &v : vifs) {
    if (station_type(nvram_safe_get(key(v, "mode")))) setup_wext_supplicant(v, std::nullopt);
    else setup_legacy_ap_security(v);
  }

  std::vector<std::string> wds;
  // Ten numbered slots, with keys such as wlan0_wds1_if, wlan0_wds1_hwaddr and wlan0_wds1_enable.
  // An unused slot is skipped and does not end the loop, so gaps are allowed.
  for (int k = 1; k <= 10; k++) {
    const std::string p = dev + "_wds" + std::to_string(k);
    auto wif = setting_checked(p + "_if", valid_ifname, "interface name");
    auto peer = setting_checked(p + "_hwaddr", valid_mac, "MAC address");
    std::string en = nvram_safe_get(p + "_enable");
    if (!wif || !peer || en.empty() || en == "0") continue;
    eval_va("iwpriv", primary, "wds_add", *peer);
    set_legacy_rates(dev, primary);
    wds.push_back(*wif);
  }
  // The links come up only after all peers are added, and in reverse: slots 1, 2 and 3 come up as
  // 3, 2, 1.
  for (auto it = wds.rbegin(); it != wds.rend(); ++it) ifconfig(*it, IFUP, "0.0.0.0");

  // Kept at the end so that the interface goes down and up again with its cell, ESSID and channel
  // already set.
  if (m == "infra") {
    ifconfig(dev, 0);
    kv_sleep(1);
    ifconfig(dev, IFUP, "0.0.0.0");
  }
}
