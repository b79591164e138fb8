// The LAN: br0 with the board's member ports, its MAC and address, the
// loopback, the LAN default route and the host table.
#include <cstdio>
#include <string>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "wireless/wireless.h"

namespace {

constexpr const char *lan_bridge = "br0";

// The board whose first port is its WAN port and that has no ixp1.
constexpr long board_ixp0_wan = 10511;

struct board_ports {
  long board;
  const char *lan_ifnames;
  const char *wan_port;
};
constexpr board_ports board_table[] = {
    {board_ixp0_wan, "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm", "ixp0"},
};
constexpr board_ports any_board = {0, "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm", "ixp1"};

const board_ports &ports_of(long board) {
  for (const board_ports &b : board_table)
    if (b.board == board) return b;
  return any_board;
}

// Connection types that have no wired WAN port.
bool proto_without_wan_port(std::string_view proto) {
  return proto == "disabled" || proto == "3g" || proto == "iphone" || proto == "android";
}

// Writes only a changed value: every write may end on flash.
bool set_if_changed(std::string_view key, std::string_view value) {
  auto old = nvram_get(key);
  if (old && *old == value) return false;
  nvram_set(key, value);
  return true;
}

void lan_kernel_settings() {
  writeprocsysnet("bridge/bridge-nf-call-arptables", "0");
  writeprocsysnet("bridge/bridge-nf-call-ip6tables", "0");
  writeprocsysnet("bridge/bridge-nf-call-iptables", "0");
  writeprocsysnet("ipv4/neigh/default/gc_thresh1", "1");
  writeprocsysnet("ipv4/neigh/default/gc_interval",
                  std::to_string(setting_int("net.ipv4.neigh.default.gc_interval", 0, 2147483, 120)));
}

// An address pair for ifconfig, or nothing when either part fails its check.
bool checked_address(const std::string &ip_key, const std::string &mask_key, std::string &ip,
                     std::string &mask) {
  std::optional<std::string> a = setting_checked(ip_key, valid_ipv4, "IPv4 address");
  std::optional<std::string> m = setting_checked(mask_key, valid_ipv4_netmask, "netmask");
  if (!a || !m) return false;
  ip = *a;
  mask = *m;
  return true;
}

void bridge_up_with_lan_address() {
  std::string ip, mask;
  if (checked_address("lan_ipaddr", "lan_netmask", ip, mask))
    ifconfig(lan_bridge, IFUP, ip, mask);
  else
    ifconfig(lan_bridge, IFUP);
}

void set_bridge_stp(const char *br) {
  br_set_stp_state(br, getBridgeSTP(br));
}

// One member of the list: wired ports go to ead, the WAN port stays out of
// the bridge, the rest is brought up and attached.
void bring_up_member(const std::string &ifname, const std::string &wan_ifname,
                     argv_t &ead_argv) {
  if (!valid_ifname(ifname)) {
    check_failed("lan_ifnames", ifname, "interface name");
    return;
  }
  if (!ifexists(ifname)) return;
  if (!ifname.starts_with("wlan") && !ifname.starts_with("ra")) {
    ead_argv.push_back("-d");
    ead_argv.push_back(ifname);
  }
  fprintf(stderr, "check %s\n", ifname.c_str());
  if (ifname == wan_ifname) return;
  fprintf(stderr, "name=[%s] lan_ifname=[%s]\n", ifname.c_str(), lan_bridge);
  if (ifconfig(ifname, IFUP, "0.0.0.0") != 0) return;
  bool wlan = ifname.starts_with("wlan");
  if (!wlan) eval_va("ifconfig", ifname, "down");
  eval_va("ifconfig", ifname, "mtu", getMTU(ifname));
  eval_va("ifconfig", ifname, "txqueuelen", getTXQ(ifname));
  set_hwaddr_from_setting(ifname);
  if (!wlan) eval_va("ifconfig", ifname, "up");
  attach_lan_member(ifname);
}

bool clone_address_set(std::string_view key) {
  std::string v = nvram_safe_get(key);
  return !v.empty() && v != "00:00:00:00:00:00";
}

void lan_default_route() {
  std::optional<std::string> gw = setting_checked("lan_gateway", valid_ipv4, "IPv4 address");
  if (!gw || !usable_gateway(*gw)) return;
  eval_va("ip", "route", "add", "default", "via", *gw, "dev", lan_bridge);
}

}  // namespace

lan_layout lan_interface_layout() {
  const board_ports &board = ports_of(getRouterBrand());
  lan_layout l;
  l.lan_ifnames = board.lan_ifnames;
  if (getSTA().empty() && getWET().empty() &&
      !proto_without_wan_port(nvram_safe_get("wan_proto"))) {
    l.wan_ifname = setting_checked("wan_ifname2", valid_ifname, "interface name").value_or(board.wan_port);
  }
  return l;
}

void attach_lan_member(std::string_view ifname) {
  std::string name(ifname);
  auto bridged = nvram_get(name + "_bridged");
  if (!bridged || *bridged == "1") {
    br_add_interface(getBridge(name), name);
    return;
  }
  std::string ip, mask;
  if (!checked_address(name + "_ipaddr", name + "_netmask", ip, mask)) return;
  ifconfig(name, IFUP, ip, mask);
  log_eval_va("gratarp", name);
}

int start_lan() {
  lan_kernel_settings();

  // Which ports are LAN members and which one is the WAN on this board
  // (none in the wireless client modes or when the uplink needs no port);
  // the board's base MAC is learnt once, and the layout is stored only
  // when it changed.
  lan_layout layout = lan_interface_layout();
  set_if_changed("wan_ifnames", layout.wan_ifname);

  if (nvram_empty("et0macaddr")) {
    // Only a real address may become the board's base address.
    std::string hw = get_hwaddr("ixp0");
    if (mac_usable(hw)) nvram_set("et0macaddr", hw);
  }

  // An unset key differs too: nvram_invmatch would call it equal.
  if (nvram_get("lan_ifname") != lan_bridge || nvram_get("wan_ifname") != layout.wan_ifname ||
      nvram_get("lan_ifnames") != layout.lan_ifnames) {
    nvram_set("lan_ifname", lan_bridge);
    nvram_set("wan_ifname", layout.wan_ifname);
    nvram_set("lan_ifnames", layout.lan_ifnames);
    nvram_async_commit();
  }

  // The radio is torn down while the bridge is rebuilt; in client mode the
  // WAN MAC follows from the radio's.
  std::string wdev = get_wdev();
  start_deconfigurewifi();
  ifconfig(wdev, 0);
  if (!getSTA().empty()) {
    std::string wan_mac = compute_wan_hwaddr();
    if (!wan_mac.empty()) set_if_changed("wan_hwaddr", wan_mac);
  }
  ifconfig(wdev, IFUP);

  // The bridge with its spanning-tree timers; the old ead is killed, to be
  // started again on the new members.
  br_add_bridge(lan_bridge);
  eval_va("ifconfig", lan_bridge, "promisc");
  br_set_stp_state(lan_bridge, getBridgeSTP(lan_bridge));
  br_set_bridge_max_age(lan_bridge, getBridgeMaxAge(lan_bridge));
  br_set_bridge_forward_delay(lan_bridge, getBridgeForwardDelay(lan_bridge));
  killall("ead", 9);

  // Each LAN port brought up and bridged (or given its own address); the
  // wired ones are collected for ead.
  argv_t ead_argv{"ead"};
  for (const std::string &ifname : split_words(layout.lan_ifnames))
    bring_up_member(ifname, layout.wan_ifname, ead_argv);

  // The ead daemon on the wired ports, as an argument vector.
  if (ead_argv.size() > 1) {
    ead_argv.push_back("-B");
    _evalpid(ead_argv, nullptr, 0, nullptr);
  }

  // The bridge up, the old alias down, the cloned radio MAC applied, then
  // the LAN address on the bridge.
  ifconfig(lan_bridge, IFUP);
  eval_va("ifconfig", lan_bridge, "promisc");
  eval_va("ifconfig", "eth0:0", "down");
  if (nvram_match("mac_clone_enable", "1") && clone_address_set("def_whwaddr")) {
    eval_va("ifconfig", "wifi0", "down");
    if (auto clone = setting_checked("def_whwaddr", mac_usable, "MAC address"))
      set_hwaddr("wifi0", mac_format(*mac_parse(*clone)));
  }
  bridge_up_with_lan_address();

  // The radios configured, then the bridge's own address and MAC,
  // announced by a gratuitous ARP.
  start_configurewifi();
  set_if_changed("sta_ifname", getSTA());
  set_lan_hwaddr(lan_bridge);
  bridge_up_with_lan_address();
  log_eval_va("gratarp", lan_bridge);

  // The LAN's default route (when a gateway is set), loopback, the static
  // routes, spanning tree, and the host table.
  lan_default_route();
  ifconfig("lo", IFUP, "127.0.0.1", "255.0.0.0");
  route_add("lo", 0, "127.0.0.0", "0.0.0.0", "255.0.0.0");
  start_set_routes();
  set_bridge_stp(lan_bridge);
  write_hosts_file();
  return 0;
}

int stop_lan() {
  std::optional<std::string> checked_lan = setting_checked("lan_ifname", valid_ifname, "interface name");
  if (!checked_lan) return 0;
  const std::string &lan = *checked_lan;
  ifconfig(lan, 0);
  if (!lan.starts_with("br")) return 0;
  std::string wan = nvram_safe_get("wan_ifname");
  for (const std::string &ifname : split_words(nvram_safe_get("lan_ifnames"))) {
    if (ifname == wan || !valid_ifname(ifname) || !ifexists(ifname)) continue;
    ifconfig(ifname, 0);
    br_del_interface(lan, ifname);
  }
  br_del_bridge(lan);
  return 0;
}
