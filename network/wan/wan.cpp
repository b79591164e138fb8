// The uplink's teardown, the steps that follow a WAN-up, and the policy
// routing of a router with two radio uplinks.
#include <unistd.h>

#include <string>

#include "firewall/firewall.h"
#include "network/dns/dns.h"
#include "network/wan/ppp_files.h"
#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/misc/misc.h"
#include "services/vpn/vpn.h"
#include "system/system.h"

namespace {

// "<ip>/<mask>" of a radio uplink, checked.
bool radio_net(int radio, std::string &ip, std::string &mask, std::string &parent) {
  // The three strings are overwritten even when the check fails, so they may be used only after
  // true. start_duallink reuses one set for both radios and skips just the radio that is refused.
  ip = nvram_nget("wlan%d_ipaddr", radio);
  mask = nvram_nget("wlan%d_netmask", radio);
  parent = nvram_nget("wlan%d_duallink_parent", radio);
  if (!valid_ipv4(ip) || !valid_ipv4_netmask(mask) || !valid_ipv4(parent)) {
    check_failed(strprintf("wlan%d_ipaddr", radio), ip + "/" + mask + " via " + parent,
                 "IPv4 address, netmask and gateway");
    return false;
  }
  return true;
}

}  // namespace

void hangup_sierra_modem() {
  if (auto ctl = setting_checked("3gcontrol", valid_tty, "device path"))
    eval_va("comgt", "-d", *ctl, "-s", "/etc/comgt/hangup-dip.comgt");
}

int stop_wan() {
  wan_lock lock;
  if (!lock.held()) return 0;
  // Read once, before the steps below clear pppd_pppifname and stop the clients, so that the
  // tunnel and the interface are taken down under the same name.
  const std::string face = safe_get_wan_face();
  nvram_set("wanup", "0");
  led_control(4, 1);
  remove_file("/tmp/.wanuptime");

  stop_openvpnserverwan();
  stop_openvpn_wandone();
  stop_dhcpfwd();

  // 3gdata tells which kind of modem was in use. Only these two kinds have a hang-up step here; a
  // serial port path or an empty value passes through.
  if (nvram_match("3gdata", "sierradirectip"))
    hangup_sierra_modem();
  else if (nvram_match("3gdata", "mbim"))
    kv_system("/jffs/bin/stop-mbim.sh");

  stop_firewall();
  ipv6_tunnel_down(face);
  stop_pppoe();
  stop_pppoe_dual();
  stop_l2tp();
  stop_dhcpc();
  stop_heartbeat();
  stop_pptp();
  stop_ntpc();
  stop_redial();

  nvram_set("wan_get_dns", "");
  nvram_set("pppd_pppifname", "");

  // Without an uplink the face is the LAN bridge: the LAN stays up.
  if (valid_ifname(face) && face != "br0" && face != nvram_safe_get("lan_ifname")) {
    // A client stopped without a release leaves its address behind; the
    // uplink is down, so is its address.
    ifconfig(face, IFUP, "0.0.0.0");
    ifconfig(face, 0);
    eval_va("ifconfig", face, "down");
  }
  return 0;
}

// Stops both services before starting them again. The results are dropped, so the dynamic DNS
// handlers, which only report not_available in this build, do not make this step fail.
int start_wan_service() {
  stop_process_monitor();
  stop_ddns();
  start_process_monitor();
  start_ddns();
  return 0;
}

int start_wanup() {
  run_user_scripts(".wanup");
  return 0;
}

// Gives each radio its own routing table, 100 for wlan0 and 200 for wlan1. Traffic entering from
// br0 gets mark 1, and one rule sends that mark to table 200 on a master or table 100 on a slave.
// Any other mode, such as the default "0", returns before anything is changed.
int start_duallink() {
  const std::string mode = nvram_safe_get("duallink");
  if (mode != "master" && mode != "slave") return 0;
  const bool master = mode == "master";
  eval_va("ip", "route", "flush", "table", "100");
  eval_va("ip", "route", "flush", "table", "200");
  eval_va("ip", "rule", "del", "fwmark", "1", "table", master ? "200" : "100");
  // Empties the whole chain, not just the MARK rule added below; without it each run would append
  // another copy of that rule.
  eval_va("iptables", "-t", "mangle", "-F", "PREROUTING");
  std::string ip, mask, parent;
  if (radio_net(0, ip, mask, parent)) {
    eval_va("ip", "route", "add", ip + "/" + mask, "dev", "wlan0", "src", ip, "table", "100");
    eval_va("ip", "route", "add", "default", "via", parent, "table", "100");
  }
  if (radio_net(1, ip, mask, parent)) {
    eval_va("ip", "route", "add", ip + "/" + mask, "dev", "wlan1", "src", ip, "table", "200");
    eval_va("ip", "route", "add", "default", "via", parent, "table", "200");
  }
  eval_va("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", "br0", "-j", "MARK", "--set-mark", "1");
  // Added last, so marked traffic is not sent to a table before its routes have been set up.
  eval_va("ip", "rule", "add", "fwmark", "1", "table", master ? "200" : "100");
  return 0;
}
