// MAC addresses of the LAN bridge and the WAN side, derived from the board's
// base address.
#include <string>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// The board whose WAN uses the system address itself.
constexpr long board_wan_is_system_mac = 48409;
// The board that once stored et0macaddr without separators.
constexpr long board_bare_et0macaddr = 15895;

// Board 15895 once stored its base address as twelve bare hex digits. The
// radio's address is one above the real base, so the base is recovered from
// it; only a radio address that is a real MAC may replace the stored one,
// since whatever lands here becomes the router's identity after the commit.
void repair_bare_et0macaddr() {
  if (getRouterBrand() != board_bare_et0macaddr) return;
  if (nvram_safe_get("et0macaddr").size() != 12) return;
  std::string wl0 = nvram_safe_get("wl0_hwaddr");
  if (!mac_usable(wl0)) {
    check_failed("wl0_hwaddr", wl0, "MAC address to repair et0macaddr from");
    return;
  }
  MAC_SUB(wl0);
  if (!mac_usable(wl0)) return;
  nvram_set("et0macaddr", wl0);
  nvram_unset("lan_hwaddr");
  nvram_unset("wan_hwaddr");
  nvram_commit();
  eval_va("event", "5", "1", "15");
}

}  // namespace

std::string compute_wan_hwaddr() {
  std::string mac = getSystemMac();
  if (mac.empty()) return mac;
  if (getRouterBrand() == board_wan_is_system_mac) return mac;
  if (nvram_match("wan_proto", "disabled")) return mac;
  MAC_ADD(mac);
  if (nvram_match("port_swap", "1")) {
    std::string et1 = nvram_safe_get("et1macaddr");
    if (!et1.empty()) {
      if (mac_usable(et1))
        mac = mac_format(*mac_parse(et1));
      else
        check_failed("et1macaddr", et1, "MAC address");
    }
    MAC_ADD(mac);
  }
  return mac;
}

void set_lan_hwaddr(std::string_view ifname) {
  std::string current = get_hwaddr(ifname);
  if (mac_usable(current)) {
    if (nvram_empty("lan_hwaddr")) nvram_set("lan_hwaddr", current);
    repair_bare_et0macaddr();
  }
  if (nvram_empty("lan_hwaddr")) {
    std::string et0 = nvram_safe_get("et0macaddr");
    if (mac_usable(et0)) nvram_set("lan_hwaddr", et0);
  }
  // set_hwaddr wants the colon form; a stored value may use either case.
  if (auto lan = setting_checked("lan_hwaddr", mac_usable, "MAC address")) set_hwaddr(ifname, mac_format(*mac_parse(*lan)));
}

void set_hwaddr_from_setting(const std::string &ifname) {
  std::string key = ifname + "_hwaddr";
  if (auto hw = setting_checked(key, mac_usable, "MAC address")) set_hwaddr(ifname, mac_format(*mac_parse(*hw)));
}
