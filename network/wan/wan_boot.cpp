// WAN bring-up: prepares the WAN port for the connection type and starts
// its client, or configures the static address itself.
#include <climits>
#include <cstdio>
#include <string>

#include "firewall/firewall.h"
#include "network/dns/dns.h"
#include "network/lan/lan.h"
#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"

namespace {

// The board whose station MAC is its second radio's own address.
constexpr long board_pci_mac = 48409;

bool is_lan_bridge(const std::string &ifname) {
  return ifname == "br0" || ifname == nvram_safe_get("lan_ifname");
}

bool is_tunnel_proto(std::string_view p) {
  return p == "pppoe" || p == "pppoe_dual" || p == "pptp" || p == "l2tp";
}

// A MAC stepped up n times, "" when it does not parse.
std::string mac_plus(std::string mac, int n) {
  if (!mac_parse(mac)) return {};
  for (int i = 0; i < n; i++) MAC_ADD(mac);
  return mac;
}

// Picks the address in order: an enabled clone that is neither empty nor all zeros, then one
// derived for a wireless client, then compute_wan_hwaddr. The client case applies when dev is the
// client's interface or a tunnel is used. With swapped ports it is et1macaddr plus 2, or
// et0macaddr plus 3 when that is empty. The result can be "", which the caller must check.
std::string choose_wan_mac(std::string_view proto, const std::string &dev) {
  std::string clone = nvram_safe_get("def_hwaddr");
  if (nvram_match("mac_clone_enable", "1") && !clone.empty() && clone != "00:00:00:00:00:00")
    return clone;
  std::string client = getSTA();
  if (client.empty()) client = getWET();
  if (!client.empty() && (client == dev || is_tunnel_proto(proto))) {
    if (nvram_match("port_swap", "1")) {
      std::string et1 = nvram_safe_get("et1macaddr");
      return et1.empty() ? mac_plus(nvram_safe_get("et0macaddr"), 3) : mac_plus(et1, 2);
    }
    if (getRouterBrand() == board_pci_mac) return nvram_safe_get("pci/1/1/macaddr");
    return mac_plus(getSystemMac(), 2);
  }
  return compute_wan_hwaddr();
}

// Without a valid address and netmask it returns before wan_done, so none of the WAN-up steps run
// for an uplink that has no usable settings.
void bring_up_static(const std::string &face) {
  std::optional<std::string> ip = setting_checked("wan_ipaddr", valid_ipv4, "IPv4 address");
  std::optional<std::string> mask = setting_checked("wan_netmask", valid_ipv4_netmask, "IPv4 netmask");
  if (!ip || !mask) {
    kv_loginfo("wan", "static WAN on %s left down: no valid wan_ipaddr and wan_netmask", face.c_str());
    return;
  }
  if (ifconfig(face, IFUP, *ip, *mask) != 0)
    kv_loginfo("wan", "cannot give %s its address %s", face.c_str(), ip->c_str());
  wan_done(face);
  log_eval_va("gratarp", face);
}

}  // namespace

// The physical side of the uplink: the station interface if there is one, otherwise wan_ifname. It
// is empty when that name is not valid, so callers test for that before using it.
std::string wan_port() {
  if (wan_is_station()) return getSTA();
  std::string w = nvram_safe_get("wan_ifname");
  return valid_ifname(w) ? w : std::string();
}

bool wan_is_station() { return !getSTA().empty(); }

void settle_wan_mtu(std::string_view proto) {
  const std::string text = nvram_safe_get("wan_mtu");
  // The rules clamp, so any number keeps its side of the range; what is
  // no number becomes 1500 before the clamp.
  const long long mtu = setting_int_clamped("wan_mtu", INT_MIN, INT_MAX, -1);
  // Writes only when the value changes. For PPPoE 1500 is stored as 1492, while 1400 stays
  // untouched. A negative value counts as 1500, which the pptp and l2tp range then cuts to 1460.
  auto clamp = [&](long long lo, long long hi) {
    long long v = mtu < 0 ? 1500 : mtu;
    v = v < lo ? lo : v > hi ? hi : v;
    if (v != mtu) nvram_seti("wan_mtu", static_cast<int>(v));
  };
  if (proto == "pppoe" || proto == "pppoe_dual") {
    // PPPoE puts 8 bytes of its own into each 1500-byte Ethernet frame. A disabled MTU setting is
    // therefore turned on with 1492, not left at the usual 1500.
    if (nvram_match("mtu_enable", "0")) {
      nvram_set("mtu_enable", "1");
      nvram_set("wan_mtu", "1492");
    } else {
      clamp(576, 1492);
    }
  } else if (proto == "pptp" || proto == "l2tp") {
    clamp(1200, 1460);
  } else if (nvram_match("mtu_enable", "0")) {
    // Compares the stored text, not the number, so that an unreadable value is replaced too.
    if (text != "1500") nvram_set("wan_mtu", "1500");
  } else {
    clamp(576, 65535);
  }
}

// Runs in a fixed order: take the port down, set MAC and MTU, bring it up, then start the client
// for the protocol or set the static address. redial is only handed on to start_wan_dialled, and
// test mode forces it to 0.
void start_wan_connection(int redial) {
  const std::string face = safe_get_wan_face();
  const std::string proto = nvram_safe_get("wan_proto");

  // A station interface may appear late, so this waits up to 10 seconds for it and then goes on
  // either way.
  if (wan_is_station()) {
    for (int i = 0; i < 10 && !ifexists(face); i++) kv_sleep(1);
  }
  rmmod("n_hdlc");
  const std::string port = wan_port();
  if (face != "wwan0" && !port.empty()) eval_va("ifconfig", port, "allmulti", "promisc");

  start_firewall();

  if (nvram_match("wan_testmode", "1")) {
    fprintf(stderr, "[SERVICE WAN] testmode\n");
    redial = 0;
  }
  if ((!nvram_match("dtag_vlan8", "1") && nvram_match("dtag_bng", "1")) || nvram_match("wan_vdsl", "0"))
    stop_igmprt();

  // A tunnel type is prepared on the physical port that carries it; other types work on the face
  // itself. dev can be empty, so the steps below that change the interface check it first.
  const std::string dev = is_tunnel_proto(proto) ? port : face;
  // Without an uplink the face is the LAN bridge, which must stay up.
  if (!dev.empty() && !is_lan_bridge(dev)) ifconfig(dev, 0);

  const std::string mac = choose_wan_mac(proto, dev);
  if (proto != "disabled") {
    std::optional<uint64_t> bytes = mac_parse(mac);
    if (!bytes || *bytes == 0) {
      perror("Write WAN mac fail : ");
    } else if (getSTA().empty() && getWET().empty() && face != "br0" && face != "wwan0" &&
               !dev.empty()) {
      // The interface goes down first because many drivers refuse a new MAC address while it is
      // up. ifconfig(dev, IFUP) further below brings it back.
      eval_va("ifconfig", dev, "down");
      if (set_hwaddr(dev, mac) != 0) kv_loginfo("wan", "cannot set the MAC address of %s", dev.c_str());
    }
  }

  // Must come before wan_mtu is read below, since it may store a corrected value there.
  settle_wan_mtu(proto);
  long long mtu = int_value(getMTU(dev), 1, INT_MAX).value_or(1500);
  // For tunnel types wan_mtu belongs to the session, so the port keeps what getMTU gives. With
  // dhcp and a wan_mtu of 1400 the interface itself gets 1400.
  if (!is_tunnel_proto(proto) && !nvram_match("wan_mtu", "1500"))
    mtu = int_value(nvram_safe_get("wan_mtu"), 1, INT_MAX).value_or(mtu);
  if (!dev.empty()) set_mtu(dev, static_cast<int>(mtu));
  if (!face.empty()) eval_va("ifconfig", face, "txqueuelen", getTXQ(face));

  // A disabled WAN still records its MAC address and runs wan_done, but starts no client and skips
  // everything below, including the bridge's STP state.
  if (proto == "disabled") {
    nvram_set("wan_hwaddr", get_hwaddr(dev));
    wan_done(face);
    return;
  }

  if (!dev.empty()) ifconfig(dev, IFUP);
  if (nvram_match("wl0_mode", "infra")) {
    eval_va("wl", "infra", "0");
    // An empty SSID is still one: only a refused value is left out.
    std::string ssid = nvram_safe_get("wl0_ssid");
    if (ssid.empty() || setting_checked("wl0_ssid", valid_text, "text")) eval_va("wl", "ssid", ssid);
  }
  set_host_domain_name();
  nvram_set("pppd_pppifname", "");
  // Cleared so that stop_wan does not run the hang-up step of a modem from an earlier connection.
  nvram_set("3gdata", "");

  if (proto == "dhcp" || proto == "dhcp_auth") {
    start_dhcp_client(face);
  } else if (proto == "heartbeat") {
    // The login runs over PPP-like names, but its lease is on the port.
    start_dhcp_client(port);
  } else if (is_tunnel_proto(proto) || proto == "3g") {
    start_wan_dialled(proto, redial);
  } else {
    bring_up_static(face);
  }

  // A PPP interface has no Ethernet address of its own, so the one recorded is taken from the port
  // beneath it.
  const std::string hw_from = face.starts_with("ppp") ? port : face;
  nvram_set("wan_hwaddr", get_hwaddr(hw_from));
  // Repeats until route_del reports a failure, because a single call may leave further matching
  // routes on the face.
  if (proto == "l2tp") {
    // Bounded: a kernel that keeps answering yes must not hang the boot.
    for (int i = 0; i < 16 && route_del(face, 0, "", "", "") == 0; i++) {
    }
  }
  br_set_stp_state("br0", getBridgeSTP("br0"));
}

int start_wan_boot() {
  start_wan_connection(0);
  return 0;
}

int start_wan_redial() {
  start_wan_connection(1);
  return 0;
}
