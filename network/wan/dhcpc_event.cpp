// Events of the uplink's DHCP client. udhcpc hands the lease over in its
// environment; every value there comes from the network and is checked by
// type before it is stored or used.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "firewall/firewall.h"
#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"
#include "wireless/wireless.h"

namespace {

// Stores value in key; true when it was different.
bool store(const char *key, const std::string &value) {
  if (nvram_match(key, value)) return false;
  nvram_set(key, value);
  return true;
}

void dhcpc_deconfig() {
  if (std::optional<std::string> ifname = env_checked("interface", valid_ifname, "interface name"))
    eval_va("ifconfig", *ifname, "0.0.0.0", "up");
  write_lease_expiry(0);
  nvram_set("wan_ipaddr", "0.0.0.0");
  nvram_set("wan_netmask", "0.0.0.0");
  nvram_set("wan_gateway", "0.0.0.0");
  nvram_set("wan_get_dns", "");
  nvram_set("wan_lease", "0");
  remove_file("/tmp/get_lease_time");
  remove_file("/tmp/lease_time");
}

void dhcpc_update() {
  const dhcp_event ev = read_dhcp_event();
  int changed = 0;
  if (ev.ip) changed += store("wan_ipaddr", *ev.ip);
  if (ev.subnet) changed += store("wan_netmask", *ev.subnet);
  if (ev.router) changed += store("wan_gateway", *ev.router);
  if (ev.dns) changed += store("wan_get_dns", *ev.dns);
  if (ev.domain) changed += store("wan_get_domain", *ev.domain);
  if (ev.lease) {
    changed += store("wan_lease", *ev.lease);
    write_lease_expiry(ev.lease_seconds);
  }
  if (changed > 0) set_host_domain_name();
}

void dns_host_routes(const std::string &ifname, const std::string &gw) {
  if (!usable_gateway(gw)) return;
  for (const std::string &s : get_dns_list(0))
    if (valid_ipv4(s)) route_add(ifname, 0, s, gw, kHostMask);
}

// Keeps the plain-side gateway while a tunnel takes over wan_gateway.
void keep_plain_gateway() {
  if (nvram_exists("wan_gateway"))
    nvram_set("wan_gateway_buf", nvram_safe_get("wan_gateway"));
  else
    nvram_unset("wan_gateway_buf");
}

std::string resolve_server(const char *name_key, const char *ip_key) {
  std::string ip = getIPFromName(nvram_safe_get(name_key));
  if (ip != "0.0.0.0") nvram_set(ip_key, ip);
  return nvram_safe_get(ip_key);
}

void carrier_pptp(const std::string &ifname) {
  const std::string gw = nvram_safe_get("wan_gateway");
  dns_to_resolv();
  dns_host_routes(ifname, gw);
  if (usable_gateway(gw)) route_add(ifname, 0, "", gw, "");
  keep_plain_gateway();
  std::string server = resolve_server("pptp_server_name", "pptp_server_ip");
  if (!valid_ipv4(server)) return;
  std::string mask = nvram_safe_get("wan_netmask");
  if (gw != "0.0.0.0" || mask == "0.0.0.0") {
    std::string via = nvram_safe_get("wan_gateway_buf");
    if (usable_gateway(via)) route_add(ifname, 0, server, via, kHostMask);
  } else if (valid_ipv4_netmask(mask)) {
    // No gateway on a real subnet: the server is on the link.
    route_add(ifname, 0, server, gw, mask);
  }
}

void carrier_l2tp(const std::string &ifname) {
  const std::string gw = nvram_safe_get("wan_gateway");
  dns_to_resolv();
  dns_host_routes(ifname, gw);
  keep_plain_gateway();
  std::string server = resolve_server("l2tp_server_name", "l2tp_server_ip");
  if (valid_ipv4(gw)) route_del(ifname, 0, gw, "", kHostMask);
  std::string via = nvram_safe_get("wan_gateway_buf");
  if (valid_ipv4(server) && usable_gateway(via)) route_add(ifname, 0, server, via, kHostMask);
  start_firewall();
  start_l2tp_boot();
}

void heartbeat_lease(const std::string &ifname) {
  // At most 11 deletions; the first failure means none is left.
  for (int i = 0; i < 11 && route_del(ifname, 0, "", "", "") == 0; i++) {
  }
  std::string gw = nvram_safe_get("wan_gateway");
  if (usable_gateway(gw)) route_add(ifname, 0, "", gw, "");
  dns_to_resolv();
  start_firewall();
  stop_wland();
  start_wland();
  start_heartbeat_boot();
}

int dhcpc_bound() {
  nvram_unset("dhcpc_done");
  const dhcp_event ev = read_dhcp_event();
  const std::optional<std::string> &ifname = ev.ifname, &ip = ev.ip, &subnet = ev.subnet;
  // A lease without a usable interface, address or netmask is no lease.
  if (!ifname || !ip || !subnet) {
    kv_loginfo("udhcpc", "lease refused: missing or invalid interface, ip or subnet");
    return 0;
  }
  const std::string proto = nvram_safe_get("wan_proto");
  if (proto == "iphone") stop_process("ipheth-loop", "IPhone Pairing Daemon");
  if (f_exists("/etc/cidrroute.sh")) kv_system("/etc/cidrroute.sh /tmp/udhcpstaticroutes");

  const bool carrier = ((proto == "pptp" || proto == "pppoe_dual") && nvram_match("pptp_use_dhcp", "1")) ||
                       (proto == "l2tp" && nvram_match("l2tp_use_dhcp", "1"));
  int changed = 0;
  // In carrier mode the plain-side address is stored too, and a new one
  // counts: the interface would otherwise keep the old address.
  changed += store("wan_ipaddr", *ip);
  if (!carrier) changed += store("wan_netmask", *subnet);
  // While the tunnel runs, wan_gateway is its peer and the plain side's
  // router is kept in wan_gateway_buf: a renew that keeps both is no change
  // and leaves the tunnel alone.
  const bool tunnel_up = carrier && proto != "pppoe_dual" && f_exists("/tmp/ppp/link");
  if (ev.router) changed += store(tunnel_up ? "wan_gateway_buf" : "wan_gateway", *ev.router);
  bool dns_changed = false;
  if (ev.dns) dns_changed = store("wan_get_dns", *ev.dns);
  if (ev.domain) changed += store("wan_get_domain", *ev.domain);
  if (ev.lease) {
    nvram_set("wan_lease", *ev.lease);
    write_lease_expiry(ev.lease_seconds);
  }

  if (changed == 0) {
    // New DNS servers alone still reach the resolver.
    if (dns_changed) dns_to_resolv();
    nvram_set("dhcpc_done", "1");
    return 0;
  }

  stop_firewall();
  eval_va("ifconfig", *ifname, *ip, "netmask", carrier ? *subnet : nvram_safe_get("wan_netmask"), "up");

  if (proto == "heartbeat")
    heartbeat_lease(*ifname);
  else if (carrier && proto == "pptp")
    carrier_pptp(*ifname);
  else if (carrier && proto == "l2tp")
    carrier_l2tp(*ifname);
  else if (carrier && proto == "pppoe_dual") {
    dns_to_resolv();
    start_firewall();
    start_pppoe_dual_connection(0);
  } else {
    wan_done(*ifname);
  }
  nvram_set("dhcpc_done", "1");
  return 0;
}

}  // namespace

void write_lease_expiry(long long seconds) {
  unsigned long long at = uptime_seconds() + static_cast<unsigned long long>(seconds < 0 ? 0 : seconds);
  write_file("/tmp/udhcpc.expires", strprintf("%llu", at));
}

int dhcpc_main(int argc, char **argv) {
  if (check_action()) return -1;
  if (argc < 2 || argv[1] == nullptr) return 22;
  std::string_view event = argv[1];
  auto has = [&](const char *word) { return event.find(word) != std::string_view::npos; };
  if (has("deconfig")) {
    airbag_setpostinfo("dhcpc deconfig");
    dhcpc_deconfig();
    return 0;
  }
  if (has("bound") || has("renew")) {
    airbag_setpostinfo(has("bound") ? "dhcpc bound" : "dhcpc renew");
    return dhcpc_bound();
  }
  if (has("update")) {
    airbag_setpostinfo("dhcpc update");
    dhcpc_update();
    return 0;
  }
  if (has("mbim")) {
    airbag_setpostinfo("dhcpc renew");
    stop_firewall();
    wan_done(nvram_safe_get("wan_ifname"));
    nvram_set("dhcpc_done", "1");
    return 0;
  }
  return 22;
}

int stop_dhcpc() {
  if (std::optional<std::string> text = read_file("/var/run/udhcpc.pid")) {
    const int pid = static_cast<int>(int_value(chomp(*text), 2, 0x7fffffff).value_or(0));
    if (pid > 1 && pid_has_name(pid, "udhcpc")) {
      kv_loginfo("udhcpc", "udhcp client process successfully stopped");
      send_signal(pid, SIGTERM);
      // Its last event script runs before it exits; wait for it, bounded.
      for (int i = 0; i < 30 && pid_has_name(pid, "udhcpc"); i++) kv_usleep(100000);
    }
  }
  if (nvram_match("3gdata", "sierradirectip")) hangup_sierra_modem();
  return 0;
}
