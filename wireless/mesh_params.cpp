// 802.11s mesh parameters, applied to every mesh interface once the
// interfaces are up.
#include <string>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "wireless/wireless.h"
#include "wireless/wireless_internal.h"

namespace {

// Walks the radios and, for an interface in mesh mode, hands the whole kMeshParams table to iw,
// the radio's own interface before its vifs. A value comes from nvram, or from the table when
// unset, and is checked as a power mode word or as a number before it is used. A refused value is
// logged and skipped, so the parameters after it are still applied.
struct mesh_param {
  const char *name;
  const char *def;
};

// In the order they are applied.
constexpr mesh_param kMeshParams[] = {
    {"mesh_fwding", "1"},
    {"mesh_retry_timeout", "100"},
    {"mesh_confirm_timeout", "100"},
    {"mesh_holding_timeout", "100"},
    {"mesh_max_peer_links", "3"},
    {"mesh_max_retries", "3"},
    {"mesh_ttl", "5"},
    {"mesh_element_ttl", "3"},
    {"mesh_auto_open_plinks", "1"},
    {"mesh_hwmp_max_preq_retries", "2"},
    {"mesh_path_refresh_time", "1000"},
    {"mesh_min_discovery_timeout", "100"},
    {"mesh_hwmp_active_path_timeout", "5000"},
    {"mesh_hwmp_preq_min_interval", "10"},
    {"mesh_hwmp_net_diameter_traversal_time", "50"},
    {"mesh_hwmp_rootmode", "0"},
    {"mesh_hwmp_rann_interval", "5000"},
    {"mesh_gate_announcements", "0"},
    {"mesh_sync_offset_max_neighor", "10"},
    {"mesh_rssi_threshold", "-80"},
    {"mesh_hwmp_active_path_to_root_timeout", "6000"},
    {"mesh_hwmp_confirmation_interval", "5000"},
    {"mesh_power_mode", "active"},
    {"mesh_awake_window", "10"},
    {"mesh_plink_timeout", "0"},
    {"mesh_nolearn", "0"},
    {"mesh_connected_to_gate", "0"},
    {"mesh_connected_to_as", "0"},
};

bool valid_power_mode(std::string_view v) { return v == "active" || v == "light" || v == "deep"; }
// The range joins signed and unsigned 32 bits, since one check serves both negative values such as
// -80 and large counts. It does not test the limits of a single parameter.
bool valid_param_number(std::string_view v) { return valid_int(v, -2147483648LL, 4294967295LL); }

// The value (its default stored when unset), checked before it reaches iw.
void set_mesh_param(const std::string &ifname, const mesh_param &p) {
  // For wlan0 and mesh_ttl the key is wlan0_mesh_ttl.
  const std::string k = ifname + "_" + p.name;
  std::string v = nvram_default_get(k, p.def);
  bool ok = std::string_view(p.name) == "mesh_power_mode" ? valid_power_mode(v) : valid_param_number(v);
  if (!ok) {
    check_failed(k, v, std::string_view(p.name) == "mesh_power_mode" ? "mesh power mode" : "number");
    return;
  }
  eval_va("iw", "dev", ifname, "set", "mesh_param", p.name, v);
}

void set_mesh_params(const std::string &ifname) {
  kv_debug(1, "mac80211: start %s\n", "set_mesh_params");
  for (const mesh_param &p : kMeshParams) set_mesh_param(ifname, p);
  kv_debug(1, "mac80211: leave %s\n", "set_mesh_params");
}

}  // namespace

int mesh_params_main(int, char **) {
  kv_debug(1, "mac80211: start %s\n", "mesh_params_main");
  for (int n = 0; n < wifi_radio_count(); n++) {
    const std::string dev = "wlan" + std::to_string(n);
    // Either key skips the radio together with its vifs.
    if (nvram_match(dev + "_net_mode", "disabled") || nvram_match(dev + "_mode", "disabled")) continue;
    // Waits once for each radio that is not disabled, even one without a mesh interface, so three
    // such radios wait three times.
    kv_sleep(3);
    if (nvram_match(dev + "_mode", "mesh")) set_mesh_params(dev);
    for (const std::string &vif : split_words(nvram_safe_get(dev + "_vifs"))) {
      // The name becomes part of nvram keys and of the iw command, so a bad one is passed over
      // before either use.
      if (!valid_ifname(vif)) {
        check_failed(dev + "_vifs", vif, "interface name");
        continue;
      }
      if (nvram_match(vif + "_mode", "mesh")) set_mesh_params(vif);
    }
  }
  kv_debug(1, "mac80211: leave %s\n", "mesh_params_main");
  return 0;
}
