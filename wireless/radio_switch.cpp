// Switching radios on and off: every interface on the radio's phy goes up
// or down. Index -1 means every radio. Switching is one-shot; a stop exists
// so that restart works.
#include <string>

#include "platform/net.h"
#include "platform/shell.h"
#include "platform/wifi.h"
#include "wireless/wireless.h"
#include "wireless/wireless_internal.h"

namespace {

void switch_radio(int index, bool on) {
  std::vector<std::string> phys = wifi_ops().phys();
  for (int n = 0; n < static_cast<int>(phys.size()); n++) {
    if (index >= 0 && n != index) continue;
    for (const std::string &ifname : wifi_ops().phy_interfaces(phys[static_cast<size_t>(n)]))
      ifconfig(ifname, on ? IFUP : 0);
    kv_loginfo("wireless", "radio %d switched %s", n, on ? "on" : "off");
  }
}

}  // namespace

int start_radio_off() { return switch_radio(-1, false), 0; }
int start_radio_off_0() { return switch_radio(0, false), 0; }
int start_radio_off_1() { return switch_radio(1, false), 0; }
int start_radio_off_2() { return switch_radio(2, false), 0; }
int start_radio_on() { return switch_radio(-1, true), 0; }
int start_radio_on_0() { return switch_radio(0, true), 0; }
int start_radio_on_1() { return switch_radio(1, true), 0; }
int start_radio_on_2() { return switch_radio(2, true), 0; }

int stop_radio_off() { return 0; }
int stop_radio_off_0() { return 0; }
int stop_radio_off_1() { return 0; }
int stop_radio_off_2() { return 0; }
int stop_radio_on() { return 0; }
int stop_radio_on_0() { return 0; }
int stop_radio_on_1() { return 0; }
int stop_radio_on_2() { return 0; }
