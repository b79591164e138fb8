// Events of the uplink's DHCP client. udhcpc hands the lease over in its
// environment; every value there comes from the network and is checked by
// type before it is stored or used.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "firewall/firewall.h"
#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"
#include "wireless/wireless.h"

namespace {

constexpr const char *kHostMask = "255.255.255.255";

std::optional<std::string> env(const char *name) {
  const char *v = getenv(name);
  if (v == nullptr) return std::nullopt;
  return chomp(v);
}

// An event value that passed its check; nullopt when unset or refused
// (refusals are logged).
std::optional<std::string> checked_env(const char *name, bool (*check)(std::string_view),
                                       const char *type) {
  std::optional<std::string> v = env(name);
  if (!v) return std::nullopt;
  if (check(*v)) return v;
  check_failed(name, *v, type);
  return std::nullopt;
}

bool ipv4_ok(std::string_view v) { return valid_ipv4(v); }
bool netmask_ok(std::string_view v) { return valid_ipv4_netmask(v); }
bool domain_ok(std::string_view v) { return valid_domain(v); }
bool ifname_ok(std::string_view v) { return valid_ifname(v); }
// udhcpc reports the lease as an unsigned 32-bit count; 4294967295 is an
// infinite lease.
bool lease_ok(std::string_view v) { return valid_int(v, 0, 0xffffffffLL); }

// udhcpc lists every router the server offered; the first is the gateway.
std::optional<std::string> first_router() {
  std::optional<std::string> v = env("router");
  if (!v) return std::nullopt;
  std::vector<std::string> words = split_words(*v);
  if (!words.empty() && valid_ipv4(words[0])) return words[0];
  check_failed("router", *v, "IPv4 address");
  return std::nullopt;
}

// The servers that are addresses, blank-separated; the others are logged.
std::optional<std::string> dns_servers() {
  std::optional<std::string> v = env("dns");
  if (!v) return std::nullopt;
  std::string out;
  for (const std::string &w : split_words(*v, " \t")) {
    if (!valid_ipv4(w) && !valid_ipv6(w)) {
      check_failed("dns", w, "IP address");
      continue;
    }
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

long long lease_seconds(const std::string &v) {
  long long s = 0;
  std::from_chars(v.data(), v.data() + v.size(), s);
  return s;
}

// Stores value in key; true when it was different.
bool store(const char *key, const std::string &value) {
  if (nvram_match(key, value)) return false;
  nvram_set(key, value);
  return true;
}

void dhcpc_deconfig() {
  std::optional<std::string> ifname = checked_env("interface", ifname_ok, "interface name");
  if (ifname) eval_va("ifconfig", *ifname, "0.0.0.0", "up");
  write_lease_expiry(0);
  nvram_set("wan_ipaddr", "0.0.0.0");
  nvram_set("wan_netmask", "0.0.0.0");
  nvram_set("wan_gateway", "0.0.0.0");
  nvram_set("wan_get_dns", "");
  nvram_set("wan_lease", "0");
  unlink("/tmp/get_lease_time");
  unlink("/tmp/lease_time");
}

void dhcpc_update() {
  int changed = 0;
  if (auto v = checked_env("ip", ipv4_ok, "IPv4 address")) changed += store("wan_ipaddr", *v);
  if (auto v = checked_env("subnet", netmask_ok, "IPv4 netmask")) changed += store("wan_netmask", *v);
  if (auto v = first_router()) changed += store("wan_gateway", *v);
  if (auto v = dns_servers()) changed += store("wan_get_dns", *v);
  if (auto v = checked_env("domain", domain_ok, "domain name")) changed += store("wan_get_domain", *v);
  if (auto v = checked_env("lease", lease_ok, "lease time")) {
    changed += store("wan_lease", *v);
    write_lease_expiry(lease_seconds(*v));
  }
  if (changed > 0) set_host_domain_name();
}

// An empty or 0.0.0.0 gateway is none: a route "via" it would put the
// whole destination on the link.
bool usable_gateway(const std::string &gw) { return valid_ipv4(gw) && gw != "0.0.0.0"; }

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
  std::optional<std::string> ifname = checked_env("interface", ifname_ok, "interface name");
  std::optional<std::string> ip = checked_env("ip", ipv4_ok, "IPv4 address");
  std::optional<std::string> subnet = checked_env("subnet", netmask_ok, "IPv4 netmask");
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
  if (auto v = first_router()) changed += store("wan_gateway", *v);
  bool dns_changed = false;
  if (auto v = dns_servers()) dns_changed = store("wan_get_dns", *v);
  if (auto v = checked_env("domain", domain_ok, "domain name")) changed += store("wan_get_domain", *v);
  if (auto v = checked_env("lease", lease_ok, "lease time")) {
    nvram_set("wan_lease", *v);
    write_lease_expiry(lease_seconds(*v));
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
    std::string s = chomp(*text);
    int pid = 0;
    if (valid_int(s, 2, 0x7fffffff)) std::from_chars(s.data(), s.data() + s.size(), pid);
    if (pid > 1 && pid_has_name(pid, "udhcpc")) {
      kv_loginfo("udhcpc", "udhcp client process successfully stopped");
      kill(pid, SIGTERM);
      // Its last event script runs before it exits; wait for it, bounded.
      for (int i = 0; i < 30 && pid_has_name(pid, "udhcpc"); i++) kv_usleep(100000);
    }
  }
  if (nvram_match("3gdata", "sierradirectip")) hangup_sierra_modem();
  return 0;
}
