// Supervision of the access-point daemon and the supplicant: a dead
// hostapd is restarted alone; a dead supplicant rebuilds the wireless
// configuration and then the WAN, which rides on the station interface.
#include <signal.h>

#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "wireless/wifi_files.h"
#include "wireless/wireless.h"
#include "wireless/wireless_internal.h"

namespace {

enum check_mode { kCheck = 0, kForce = 1, kCheckOrMissing = 2 };

std::string key(std::string_view ifname, std::string_view name) {
  return std::string(ifname) + "_" + std::string(name);
}

// What the pid file says: no file, no usable pid, or the pid and whether
// that process runs under the daemon's name.
struct pid_state {
  bool file = false;
  long long pid = 0;
  bool alive = false;
};

pid_state read_pid(const std::string &path, const char *daemon) {
  pid_state st;
  auto t = read_file(path);
  if (!t) return st;
  st.file = true;
  std::string v = *t;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  st.pid = int_value(v, 2, 4194304).value_or(0);
  // pid_has_name compares base names: /usr/sbin/hostapd is hostapd.
  st.alive = st.pid > 1 && pid_has_name(static_cast<pid_t>(st.pid), daemon);
  return st;
}

// Whether the daemon needs a restart; logs the reason once.
bool needs_restart(const std::string &ifname, const char *daemon, const std::string &pidfile, int mode) {
  pid_state st = read_pid(pidfile, daemon);
  if (!st.file) {
    if (mode == kCheck) return false;
    mode = kForce;
  } else if (st.pid < 1 && mode != kForce) {
    return false;
  } else if (st.pid >= 1) {
    if (mode == kForce) {
      // Only the daemon itself is killed, never whatever took its pid.
      if (st.alive) send_signal(static_cast<pid_t>(st.pid), SIGKILL);
    } else if (st.alive) {
      return false;
    }
  }
  if (mode == kForce)
    kv_loginfo(daemon, "daemon on %s with pid %lld is forced to be restarted....", ifname.c_str(), st.pid);
  else
    kv_loginfo(daemon, "daemon on %s with pid %lld died, restarting....", ifname.c_str(), st.pid);
  return true;
}

void restart_hostapd(const std::string &ifname) {
  start_hostapd("/tmp/" + ifname + "_hostap.conf", ifname);
  if (nvram_match(key(ifname, "mode"), "sta")) return;
  if (nvram_match(key(ifname, "bridged"), "0")) routed_setup(ifname);
  for (const std::string &vif : split_words(nvram_safe_get(key(ifname, "vifs"))))
    if (valid_ifname(vif) && nvram_match(key(vif, "bridged"), "0")) routed_setup(vif);
}

// Returns true when the whole sequence was rebuilt (nothing more to check).
bool check_wifi_daemon(const std::string &ifname, int mode) {
  const std::string m = nvram_safe_get(key(ifname, "mode"));
  if (is_client_mode(m)) {
    if (m != "tdma" &&
        needs_restart(ifname, "wpa_supplicant", "/var/run/" + ifname + "_wpa_supplicant.pid", mode)) {
      {
        wifi_lock lock;
        deconfigure_wifi();
        configure_wifi();
      }
      call_service("start", "wan_boot");
      return true;
    }
    // A repeater's access point has a hostapd of its own to watch.
    if (ap_vif_position(ifname) == 0) return false;
  }
  if (needs_restart(ifname, "hostapd", "/var/run/" + ifname + "_hostapd.pid", mode)) {
    wifi_lock lock;
    restart_hostapd(ifname);
  }
  return false;
}

void check_wifi_daemons(int mode) {
  for (int n = 0; n < wifi_radio_count(); n++) {
    const std::string dev = "wlan" + std::to_string(n);
    if (nvram_match(key(dev, "net_mode"), "disabled")) continue;
    if (check_wifi_daemon(dev, mode)) return;
    // A legacy radio runs a daemon per virtual interface.
    if (!is_legacy_radio(n)) continue;
    for (const std::string &vif : split_words(nvram_safe_get(key(dev, "vifs"))))
      if (valid_ifname(vif) && check_wifi_daemon(vif, mode)) return;
  }
}

}  // namespace

int start_checkhostapd() {
  check_wifi_daemons(kCheck);
  return 0;
}

int start_restarthostapd() {
  check_wifi_daemons(kForce);
  return 0;
}

int start_restarthostapd_ifneeded() {
  check_wifi_daemons(kCheckOrMissing);
  return 0;
}
