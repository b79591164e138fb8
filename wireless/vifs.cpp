// The virtual interfaces of every radio brought up into their bridges (or
// given their own addresses) or taken down, without rebuilding the radios.
#include <string>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "wireless/wireless.h"
#include "wireless/wireless_internal.h"

namespace {

template <typename F>
void each_vif(F f) {
  for (int n = 0; n < wifi_radio_count(); n++) {
    const std::string k = "wlan" + std::to_string(n) + "_vifs";
    for (const std::string &vif : split_words(nvram_safe_get(k))) {
      if (valid_ifname(vif)) f(vif);
      else check_failed(k, vif, "interface name");
    }
  }
}

}  // namespace

int start_vifs() {
  each_vif([](const std::string &vif) {
    // A station vif and one switched off get no address here.
    if (nvram_default_match(vif + "_mode", "sta", "ap") || nvram_match(vif + "_mode", "disabled")) return;
    if (nvram_match(vif + "_bridged", "0")) {
      routed_setup(vif);
      return;
    }
    ifconfig(vif, IFUP, "0.0.0.0");
    std::string br = getBridge(vif);
    if (valid_ifname(br)) br_add_interface(br, vif);
  });
  return 0;
}

int stop_vifs() {
  each_vif([](const std::string &vif) { ifconfig(vif, 0); });
  return 0;
}
