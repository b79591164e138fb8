// WAN-up completion: once the uplink has an address, its routes, the
// resolver files, IPv6, and the restart of everything that depends on the
// WAN address, in a fixed order, the firewall last.
#include <cstdio>
#include <string>

#include "firewall/firewall.h"
#include "network/dns/dns.h"
#include "network/lan/lan.h"
#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"
#include "services/misc/misc.h"
#include "services/vpn/vpn.h"
#include "system/system.h"
#include "wireless/wireless.h"

namespace {

// A route deletion that keeps succeeding must still end.
constexpr int kMaxRouteDeletes = 16;

// Each in-process step says its name on the debug console, so the order
// can be followed on a live router and checked by the tests.
void step(const char *name, int (*handler)()) {
  // The name is logged before the handler runs, so a step that hangs is the last one shown. The
  // handler's return value is dropped: a service that fails to start does not stop the chain.
  kv_debug(2, "wan_done: %s", name);
  handler();
}

// Removes one default route per round until route_del returns nonzero, so duplicates go as well.
// An invalid name deletes nothing, which lets wan_done pass raw settings.
void delete_default_routes(const std::string &ifname) {
  if (!valid_ifname(ifname)) return;
  for (int i = 0; i < kMaxRouteDeletes && route_del(ifname, 0, "", "", "") == 0; i++) {
  }
}

std::optional<std::string> ipv4_setting(const char *key) {
  return setting_checked(key, valid_ipv4, "IPv4 address");
}

// On Linux, accept_ra 1 is ignored once forwarding is on; 2 keeps router advertisements accepted
// on a machine that forwards, as a router does.
void accept_ra(const std::string &ifname) {
  if (!valid_ifname(ifname)) {
    check_failed("wan_iface", ifname, "interface name");
    return;
  }
  writeprocsysnet("ipv6/conf/" + ifname + "/accept_ra", "2");
}

// 0 and anything unusable mean the usual /64.
std::string prefix_len_key(const char *key) {
  std::string v = nvram_safe_get(key);
  if (!valid_prefix_len(v, 128) || v == "0") return "64";
  return v;
}

std::string lan_ifname() {
  std::string lan = nvram_safe_get("lan_ifname");
  return valid_ifname(lan) ? lan : std::string("br0");
}

// The prefix's ::1: its last 16 bits set to 1.
std::string prefix_router_addr(const std::string &prefix) {
  // Works on the text: "2001:db8:1::" gets a "1" appended, while "2001:db8:0:1:0:0:0:0" is cut
  // after its last colon and becomes "2001:db8:0:1:0:0:0:1". An invalid prefix gives "", which
  // ipv6_up takes as no address to add.
  if (!valid_ipv6(prefix)) return {};
  if (prefix.ends_with("::")) return prefix + "1";
  size_t colon = prefix.rfind(':');
  if (colon == std::string::npos) return {};
  return prefix.substr(0, colon + 1) + "1";
}

void ipv6_up(const std::string &ifname, const std::string &proto) {
  // Old global addresses go from every interface before new ones are added. Link-local addresses
  // have another scope and survive.
  eval_va("ip", "-6", "addr", "flush", "scope", "global");
  const std::string typ = nvram_safe_get("ipv6_typ");
  const std::string lan = lan_ifname();
  // Without a WAN the router is itself a client on the LAN, so advertisements and the default
  // route belong to the bridge.
  const std::string ra_if = proto == "disabled" ? lan : ifname;
  if (typ == "ipv6native") {
    accept_ra(ra_if);
    std::string addr = setting_checked("ipv6_addr", valid_ipv6, "IPv6 address")
                           .value_or(prefix_router_addr(nvram_safe_get("ipv6_prefix")));
    if (!addr.empty()) eval_va("ip", "-6", "addr", "add", addr + "/" + prefix_len_key("ipv6_pf_len"), "dev", lan);
    // Linux prefers the lowest metric, so 2048 makes this a fallback behind a default route with a
    // smaller one.
    eval_va("ip", "route", "add", "::/0", "dev", ra_if, "metric", "2048");
  } else if (typ == "ipv6pd") {
    accept_ra(ifname);
    eval_va("stopservice", "dhcp6c", "-f");
    eval_va("startservice", "dhcp6c", "-f");
    eval_va("ip", "route", "add", "::/0", "dev", ra_if, "metric", "2048");
  } else if (typ == "ipv6in4") {
    ipv6_tunnel_down(ifname);
    ipv6in4_tunnel_up(ifname);
  }
  // Runs for each ipv6_typ, after the addresses above have been changed.
  eval_va("stopservice", "dhcp6s", "-f");
  eval_va("startservice", "dhcp6s", "-f");
}

void tunnel_host_routes(const std::string &proto) {
  // wan_done rewrites wan_iface only further down, so this is the value stored before that point.
  const std::string iface = nvram_safe_get("wan_iface");
  if (!valid_ifname(iface)) return;
  const std::optional<std::string> gw = ipv4_setting("wan_gateway");
  if (proto == "pptp") {
    if (gw) route_del(iface, 0, *gw, "", kHostMask);
    if (auto server = ipv4_setting("pptp_server_ip")) route_del(iface, 0, *server, "", kHostMask);
    if (auto local = ipv4_setting("pptp_get_ip")) route_add(iface, 0, *local, "", kHostMask);
  } else if (proto == "l2tp") {
    if (gw) route_del(iface, 0, *gw, "", kHostMask);
    if (auto local = ipv4_setting("l2tp_get_ip")) route_add(iface, 0, *local, "", kHostMask);
    // The tunnel's own packets must reach the server through the physical port. Without this host
    // route they could follow the default route into the tunnel they are meant to carry.
    if (nvram_match("l2tp_use_dhcp", "1")) {
      std::optional<std::string> server = ipv4_setting("l2tp_server_ip");
      std::string via = ipv4_setting("wan_gateway_buf").value_or("");
      std::string port = nvram_safe_get("wan_ifname");
      if (server && valid_ifname(port)) route_add(port, 0, *server, via, kHostMask);
    }
  }
}

void pptp_custom_ipup() {
  std::string script = nvram_safe_get("pptp_customipup");
  if (script.empty()) return;
  // Root runs what lies here: the folder is root's own, the file new.
  make_dirs("/tmp/ppp", 0700);
  const std::string path = "/tmp/ppp/sh_pptp_customipup";
  // If the write fails the function returns, so a partial or older script is not run.
  if (write_file(path, script, 0744) != 0) {
    perror(path.c_str());
    return;
  }
  eval_va("/bin/sh", path);
}

// Stores the uptime at which the WAN came up. Subtracting it from the current uptime gives the
// connection's age, unaffected by a later change of the clock.
void wan_uptime() {
  write_file("/tmp/.wanuptime", strprintf("%u", static_cast<unsigned>(uptime_seconds())));
}

// The tunnel broker learns our new address: a plain http(s) URL only, and
// a time limit, so a dead broker cannot hold the WAN-up back.
void tunnel_broker_update() {
  std::string url = nvram_safe_get("ipv6_tun_upd_url");
  if (url.empty()) return;
  if (!(url.starts_with("http://") || url.starts_with("https://")) || !valid_text(url) ||
      url.find(' ') != std::string::npos) {
    check_failed("ipv6_tun_upd_url", url, "http or https URL");
    return;
  }
  // The URL is a single argument after "--", so wget cannot read it as an option. The result is
  // ignored: a failed update does not stop the WAN-up.
  _evalpid({"wget", "-T", "20", "-O", "/tmp/tunnelstat", "--", url}, ">/dev/null", 30, nullptr);
}

}  // namespace

bool wan_lan_clash(std::string_view wan_ip, std::string_view wan_mask, std::string_view lan_ip,
                   std::string_view lan_mask) {
  std::optional<uint32_t> w = inet_parse(wan_ip), l = inet_parse(lan_ip);
  if (!w || !l) return false;
  for (std::string_view m : {lan_mask, wan_mask}) {
    if (!valid_ipv4_netmask(m)) continue;
    uint32_t mask = *inet_parse(m);
    if ((*w & mask) == (*l & mask)) return true;
  }
  return false;
}

// The stored ipv6_typ decides what is deleted, so call this while it still names the type the
// tunnel was built with. 6rd and 6to4 tunnels carry the caller's interface name and also lose the
// LAN's global addresses; ipv6in4 always uses ip6tun.
void ipv6_tunnel_down(std::string_view ifname) {
  const std::string typ = nvram_safe_get("ipv6_typ");
  if ((typ == "ipv6rd" || typ == "ipv6to4") && valid_ifname(ifname))
    eval_va("ip", "tunnel", "del", std::string(ifname));
  if (typ == "ipv6in4") eval_va("ip", "tunnel", "del", "ip6tun");
  if (typ == "ipv6to4" || typ == "ipv6rd")
    eval_va("ip", "-6", "addr", "flush", "dev", lan_ifname(), "scope", "global");
}

// Takes the old tunnel down first, because adding ip6tun while it exists would fail. That makes
// repeated calls possible.
void ipv6in4_tunnel_up(std::string_view ifname) {
  ipv6_tunnel_down(ifname);
  long long mtu = setting_int("ipv6_mtu", 1280, 65535, -1);
  // -1 marks an ipv6_mtu that cannot be used. The MTU is then the WAN's less the 20-byte outer
  // IPv4 header: 1500 gives 1480, 1492 gives 1472.
  if (mtu < 0) mtu = setting_int("wan_mtu", 576, 65535, 1500) - 20;
  std::string local = get_wan_ipaddr();
  std::optional<std::string> remote = ipv4_setting("ipv6_tun_end_ipv4");
  // The old tunnel is already gone here, so without a valid remote end there is none at all.
  if (!remote) return;
  eval_va("ip", "tunnel", "add", "ip6tun", "mode", "sit", "ttl", "64", "local", local, "remote", *remote);
  eval_va("ip", "link", "set", "ip6tun", "mtu", std::to_string(mtu));
  eval_va("ip", "link", "set", "ip6tun", "up");
  std::string client = nvram_safe_get("ipv6_tun_client_addr");
  std::string client_len = nvram_safe_get("ipv6_tun_client_addr_pref");
  // A bad client address is only logged; the LAN prefix and the route are still set up.
  if (valid_ipv6(client) && valid_prefix_len(client_len, 128))
    eval_va("ip", "-6", "addr", "add", client + "/" + client_len, "dev", "ip6tun");
  else
    check_failed("ipv6_tun_client_addr", client + "/" + client_len, "IPv6 address and prefix length");
  std::string prefix = nvram_safe_get("ipv6_prefix");
  if (valid_ipv6(prefix))
    eval_va("ip", "-6", "addr", "add", prefix + "/" + prefix_len_key("ipv6_pf_len"), "dev", lan_ifname());
  // 2000::/3 is the global unicast range, so public IPv6 destinations enter the tunnel without a
  // ::/0 route.
  eval_va("ip", "-6", "route", "add", "2000::/3", "dev", "ip6tun");
}

void wan_done(std::string_view ifname_in) {
  // Test mode returns before the lock is taken and before anything is changed.
  if (nvram_match("wan_testmode", "1")) {
    fprintf(stderr, "[WAN IF] testmode: skipping wan_done\n");
    return;
  }
  const std::string ifname(ifname_in);
  wan_lock lock;
  if (!lock.held()) return;
  if (!valid_ifname(ifname)) {
    check_failed("wan interface", ifname, "interface name");
    return;
  }
  const std::string proto = nvram_safe_get("wan_proto");

  // Old default routes must go before the new one is added, or they could compete with it. For
  // L2TP the port below the tunnel may have its own.
  if (proto == "l2tp") delete_default_routes(nvram_safe_get("wan_ifname"));
  delete_default_routes(ifname);
  if ((proto == "pppoe" || proto == "pppoe_dual") && check_wan_link(1))
    delete_default_routes(nvram_safe_get("wan_ifname_1"));

  if (proto != "disabled") {
    // PPTP routes through the tunnel's own local address, the other types through the stored
    // gateway.
    std::string gw = ipv4_setting(proto == "pptp" ? "pptp_get_ip" : "wan_gateway").value_or("");
    if (usable_gateway(gw)) {
      const bool demand = (proto == "pppoe" || proto == "pppoa" || proto == "pppoe_dual") &&
                          nvram_match("ppp_demand", "1");
      // Dial-on-demand PPP gets six tries: five failures each wait a second, the sixth is logged
      // and ends the loop. Otherwise the first failure ends it. Either way the rest of the WAN-up
      // continues.
      for (int attempt = 1; route_add(ifname, 0, "", gw, "") != 0; attempt++) {
        if (!demand || attempt >= 6) {
          kv_loginfo("wan", "cannot add the default route via %s on %s", gw.c_str(), ifname.c_str());
          break;
        }
        kv_sleep(1);
      }
    }
  }
  tunnel_host_routes(proto);
  dns_to_resolv();

  if (!nvram_match("ipv6_enable", "0")) ipv6_up(ifname, proto);

  step("start_set_routes", start_set_routes);
  step("stop_upnp", stop_upnp);
  step("stop_zebra", stop_zebra);
  step("start_zebra", start_zebra);
  step("start_upnp", start_upnp);
  step("stop_wland", stop_wland);
  step("start_wland", start_wland);
  if (proto == "pptp") pptp_custom_ipup();

  const std::string lan = lan_ifname();
  br_set_stp_state(lan, getBridgeSTP(lan));

  const std::string wan_ip = get_wan_ipaddr();
  if (wan_ip != "0.0.0.0" && proto != "disabled" &&
      wan_lan_clash(wan_ip, nvram_safe_get("wan_netmask"), nvram_safe_get("lan_ipaddr"),
                    nvram_safe_get("lan_netmask")))
    eval_va("ledtool", "5");

  kv_debug(2, "wan_done: run_user_scripts .ipup");
  // User scripts run before the dnsmasq, VPN and firewall steps below and cannot count on their
  // results.
  run_user_scripts(".ipup");

  led_control(4, 1);
  if (proto != "disabled") {
    led_control(4, 0);
    kv_loginfo("wan", "WAN is up. IP: %s", wan_ip.c_str());
    if (proto == "3g") {
      step("stop_redial", stop_redial);
      step("start_redial", start_redial);
    }
  }
  wan_uptime();
  nvram_set("wan_iface", nvram_safe_get("wan_ifname"));

  step("restart_dnsmasq", restart_dnsmasq);
  step("stop_openvpn_wandone", stop_openvpn_wandone);
  step("start_openvpn", start_openvpn);
  step("stop_openvpnserverwan", stop_openvpnserverwan);
  step("start_openvpnserverwan", start_openvpnserverwan);
  step("stop_dhcpfwd", stop_dhcpfwd);
  step("start_dhcpfwd", start_dhcpfwd);
  step("stop_radvd", stop_radvd);
  step("start_radvd", start_radvd);
  // With dtag_vlan8 or dtag_bng at 1 the stop is left out, unless wan_vdsl is 0. The start below
  // runs in every case.
  if ((!nvram_match("dtag_vlan8", "1") && !nvram_match("dtag_bng", "1")) || nvram_match("wan_vdsl", "0"))
    step("stop_igmprt", stop_igmprt);
  step("start_igmprt", start_igmprt);
  step("start_duallink", start_duallink);
  step("start_firewall", start_firewall);

  if (nvram_match("ipv6_enable", "1") && nvram_match("ipv6_typ", "ipv6in4")) {
    // Comes after the routes, resolver and firewall, since wget needs a working uplink to reach
    // the broker.
    tunnel_broker_update();
    if (nvram_match("wshaper_enable", "1")) {
      ipv6_tunnel_down(ifname);
      ipv6in4_tunnel_up(ifname);
    }
  }
  step("start_wan_service", start_wan_service);
  // Set last because check_wan_link(0) reads it for the types without a PPP link file: those count
  // as connected only after the whole chain.
  nvram_set("wanup", "1");
  kv_debug(2, "wan_done: wanup 1");
}
