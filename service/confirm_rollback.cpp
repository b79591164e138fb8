// After a commit that was not confirmed in time, the store's watcher has put
// the previous settings back and runs `service confirm_rollback main KEY...`
// with the keys whose values differ. This restarts what runs on them: the
// LAN, wireless, DNS/DHCP, WAN and firewall by the keys they read, then
// every service whose deps list names a changed key, through the ordinary
// start, so its snapshot decides.
#include <string>
#include <string_view>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"

namespace {

struct restart_step {
  const char *service;
  const char *action;
  // Key prefixes, blank-separated; "*" is any key.
  const char *keys;
};

// In this order: addresses first, the firewall over them last. The firewall
// reads settings of every room and is what locks an administrator out, so
// any change rebuilds it.
constexpr restart_step steps[] = {
    {"lan", "restart", "lan_ bridges bridgesif stp_ et0macaddr mac_clone_enable def_whwaddr"},
    {"configurewifi", "start", "wlan wl_ wl0 wl1 wl2 wl3 wifi_"},
    {"dnsmasq", "restart",
     "lan_ dhcp_ dhcpd_ dhcpfwd_ dns_ dnsmasq_ mdhcpd static_leases local_dns"},
    {"wan", "stop", "wan_ pppoe_ ppp_ mtu_enable"},
    {"wan_boot", "start", "wan_ pppoe_ ppp_ mtu_enable"},
    {"firewall", "start", "*"},
};

// What the WAN's own events write; a rollback that brings back another
// lease's values is no reason to dial again. With a static WAN they are
// settings.
constexpr std::string_view wan_state_keys[] = {
    "wan_ipaddr", "wan_netmask", "wan_gateway", "wan_get_dns", "wan_get_domain",
    "wan_iface",  "wan_ifname",  "wan_hwaddr",  "wan_lease",   "wan_ifnames"};

bool is_wan_state(std::string_view key) {
  if (nvram_match("wan_proto", "static")) return false;
  for (std::string_view k : wan_state_keys)
    if (key == k) return true;
  return false;
}

// The first changed key that the step reads, or "".
std::string_view first_match(const restart_step &s, const std::vector<std::string_view> &changed) {
  std::vector<std::string> prefixes = split_words(s.keys);
  bool wan = std::string_view(s.service).starts_with("wan");
  for (std::string_view key : changed) {
    if (wan && is_wan_state(key)) continue;
    for (const std::string &p : prefixes)
      if (p == "*" || key.starts_with(p)) return key;
  }
  return {};
}

bool deps_name(const char *deps, const std::vector<std::string_view> &changed) {
  for (const std::string &word : split_words(deps))
    for (std::string_view key : changed)
      if (key == word) return true;
  return false;
}

void run(const char *service, const char *action) {
  std::string prog = "service", name = service, act = action;
  char *argv[] = {prog.data(), name.data(), act.data(), nullptr};
  dispatch(service_table(), 3, argv);
}

}  // namespace

int confirm_rollback_main(int argc, char **argv) {
  std::vector<std::string_view> changed;
  for (int i = 1; i < argc; ++i)
    if (nvram_valid_key(argv[i])) changed.emplace_back(argv[i]);
  for (const restart_step &s : steps) {
    std::string_view why = first_match(s, changed);
    if (why.empty()) continue;
    kv_loginfo("nvram", "rollback: %s %s (%.*s differs)", s.action, s.service,
               static_cast<int>(why.size()), why.data());
    run(s.service, s.action);
  }
  for (const service_entry &e : service_table()) {
    if (e.deps == nullptr || e.start == nullptr || !deps_name(e.deps(), changed)) continue;
    kv_loginfo("nvram", "rollback: start %s (its deps list changed)", e.name);
    run(e.name, "start");
  }
  return 0;
}
