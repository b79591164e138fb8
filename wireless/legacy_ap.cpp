// Security of an access point on a legacy (madwifi) radio.
#include <string>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "wireless/wifi_files.h"

namespace {

std::string key(std::string_view ifname, std::string_view name) {
  return std::string(ifname) + "_" + std::string(name);
}

// nvhas looks for a word in the akm list, so one matching suite is enough, whatever else is
// listed.
bool has_wpa_suite(std::string_view ifname) {
  for (const char *w : {"psk2", "psk2-sha256", "psk", "psk3", "wpa", "wpa2", "wpa2-sha256",
                        "wpa2-sha384", "wpa3", "wpa3-192", "wpa3-128", "owe"})
    if (nvhas(key(ifname, "akm"), w)) return true;
  return false;
}

// The MAC authenticator, in the background. Its secret is an argument, so
// the log line names the server only.
void start_radauth(const std::string &ifname) {
  std::string t = nvram_safe_get(key(ifname, "radmactype"));
  argv_t argv{"wrt-radauth"};
  // An unset type counts as 0. A value other than 0, 1 or 2 adds no -n option.
  if (t.empty() || t == "0") argv.push_back("-n1");
  else if (t == "1") argv.push_back("-n2");
  else if (t == "2") argv.push_back("-n3");
  auto ip = setting_checked(key(ifname, "radius_ipaddr"), valid_ipv4, "IPv4 address");
  auto port = setting_checked(key(ifname, "radius_port"), valid_port, "port");
  auto secret = conf_text(key(ifname, "radius_key"));
  // All three settings must be usable. An unset key arrives as an empty string rather than
  // nullopt, so it is tested separately.
  if (!ip || !port || !secret || secret->empty()) {
    kv_loginfo("wrt-radauth", "%s: no usable RADIUS server, not started", ifname.c_str());
    return;
  }
  // These arguments go by position, so their order must not change.
  for (const std::string &a : {ifname, *ip, *port, *secret, std::string("1"), std::string("1"),
                               std::string("0")})
    argv.push_back(a);
  pid_t pid = 0;
  int r = _evalpid(argv, nullptr, 0, &pid);
  kv_loginfo("wrt-radauth", "%s: server %s:%s %s", ifname.c_str(), ip->c_str(), port->c_str(),
             r == 0 ? "started" : "could not be started");
}

}  // namespace

// Gives the whole hostapd file for one interface, or nullopt if the interface needs no hostapd.
// WEP is tested first and wins if a WPA suite is listed too.
std::optional<std::string> legacy_ap_text(std::string_view ifname) {
  const std::string i(ifname);
  if (nvram_match(key(i, "akm"), "8021X")) return std::nullopt;
  std::string s = "interface=" + i + "\n";
  if (nvhas(key(i, "akm"), "wep")) {
    if (i == "wlan0") led_control(17, 0);
    if (i == "wlan1") led_control(18, 0);
    if (nvram_match(key(i, "bridged"), "1")) {
      std::string br = getBridge(i);
      if (valid_ifname(br)) s += "bridge=" + br + "\n";
    }
    s += "driver=madwifi\nlogger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\n"
         "logger_stdout_level=2\ndebug=0\n";
    std::string auth = nvram_safe_get(key(i, "authmode"));
    s += auth == "shared" ? "auth_algs=2\n" : auth == "auto" ? "auth_algs=3\n" : "auth_algs=1\n";
    for (int k = 1; k <= 4; k++) {
      auto v = conf_text(key(i, "key" + std::to_string(k)));
      if (v && !v->empty()) s += strprintf("wep_key%d=%s\n", k - 1, v->c_str());
    }
    // Unset and out-of-range indexes both become the first key, here without a report. Key 3 is
    // written as 2, because hostapd counts from 0.
    long long idx = int_value(nvram_safe_get(key(i, "key")), 1, 4).value_or(1);
    s += strprintf("wep_default_key=%lld\n", idx - 1);
    return s;
  }
  if (has_wpa_suite(i)) {
    // The interface has the file to itself, so its security text is asked for as the first
    // section.
    s += "driver=madwifi\n" + hostapd_security_text(i, true) + "\n";
    s += nvram_safe_get(key(i, "config"));  // the administrator's own lines
    return s;
  }
  return std::nullopt;
}

// Picks one of three ways: hostapd for WEP and WPA, the MAC authenticator for radius, and
// otherwise the key is switched off.
void setup_legacy_ap_security(std::string_view ifname) {
  if (!valid_ifname(ifname)) return;
  const std::string i(ifname);
  // legacy_ap_text gives nullopt for 8021X as well. Without this early return such an interface
  // would reach the last branch and have its key switched off.
  if (nvram_match(key(i, "akm"), "8021X")) return;
  if (auto text = legacy_ap_text(i)) {
    const std::string conf = "/tmp/" + i + "_hostap.conf";
    // The file must be complete before start_hostapd runs. It holds keys, hence the mode 0600.
    write_file(conf, *text, 0600);
    start_hostapd(conf, i);
  } else if (nvram_match(key(i, "akm"), "radius")) {
    start_radauth(i);
  } else {
    eval_va("iwconfig", i, "key", "off");
  }
}
