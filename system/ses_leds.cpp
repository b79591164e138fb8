// The security LEDs of the first two radios: lit while an access point on
// that radio is protected.
#include <string>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr const char *secure_akms[] = {"psk",      "psk2",     "psk3",        "owe",
                                       "psk2-sha256", "wpa",  "wpa2",        "wpa3",
                                       "wpa3-128", "wpa3-192", "wpa2-sha256", "wpa2-sha384"};

bool secured(const std::string &ifname) {
  std::string key = ifname + "_akm";
  if (nvram_match(key, "wep")) return true;
  for (const char *a : secure_akms)
    if (nvhas(key, a)) return true;
  return false;
}

void light_if_secured(const std::string &ifname) {
  if (!secured(ifname)) return;
  if (ifname.starts_with("wlan0")) led_control(17, 0);
  if (ifname.starts_with("wlan1")) led_control(18, 0);
}

}  // namespace

int start_ses_led_control() {
  led_control(17, 1);
  led_control(18, 1);
  int radios = system_radio_count();
  for (int i = 0; i < radios; ++i) {
    std::string ifname = strprintf("wlan%d", i);
    // A switched-off radio lights nothing, not even for its virtual APs.
    if (nvram_match(ifname + "_net_mode", "disabled")) continue;
    std::string mode = nvram_safe_get(ifname + "_mode");
    if (mode == "ap" || mode == "wdsap" || mode == "apup") light_if_secured(ifname);
    for (const std::string &vif : split_words(nvram_safe_get(ifname + "_vifs"))) light_if_secured(vif);
  }
  return 0;
}
