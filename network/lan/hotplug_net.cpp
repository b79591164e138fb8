// Network-interface hot-plug events: receive and transmit steering for a new
// interface, and wireless station interfaces (wlanN.staM) joining and
// leaving their parent's bridge.
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

void write_queue_attr(const std::string &ifname, const std::string &attr, const std::string &text) {
  writeproc("/sys/class/net/" + ifname + "/" + attr, text);
}

void steer_queues(const std::string &ifname, int cpus) {
  for (int q = 0; q < 8; ++q) {
    std::string mask = strprintf("%" PRIx64, rps_cpu_mask(cpus, q));
    write_queue_attr(ifname, strprintf("queues/rx-%d/rps_cpus", q), mask);
    write_queue_attr(ifname, strprintf("queues/tx-%d/xps_cpus", q), mask);
  }
  // The kernel reads the flow count as decimal (the masks are hex).
  for (int q = 0; q < 8; ++q)
    write_queue_attr(ifname, strprintf("queues/rx-%d/rps_flow_cnt", q), "256");
  writeprocsysnet("core/rps_sock_flow_entries", "1024");
}

// "wlan0.sta1" gives "wlan0"; nullopt for anything but a station interface.
std::optional<std::string> station_parent(const std::string &ifname) {
  if (!ifname.starts_with("wlan")) return std::nullopt;
  size_t dot = ifname.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  if (ifname.compare(dot + 1, 3, "sta") != 0) return std::nullopt;
  return ifname.substr(0, dot);
}

}  // namespace

uint64_t rps_cpu_mask(int cpus, int queue) {
  if (queue < 0 || queue >= 64 || cpus <= queue) return 0;
  return uint64_t{1} << queue;
}

bool is_station_interface(std::string_view ifname) {
  return station_parent(std::string(ifname)).has_value();
}

int start_hotplug_net() {
  const char *action_env = getenv("ACTION");
  if (!action_env) return 0;
  // The name becomes a sysfs path and a setting's key.
  std::optional<std::string> checked = env_checked("INTERFACE", valid_ifname, "interface name");
  if (!checked) return 0;
  const std::string &ifname = *checked;
  const std::string action = action_env;

  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (action == "add" && cpus > 1) steer_queues(ifname, static_cast<int>(cpus));

  auto parent = station_parent(ifname);
  if (!parent) return 0;
  bool bridged = nvram_nmatch("1", "%s_bridged", parent->c_str());
  if (action == "add") {
    eval_va("ifconfig", ifname, "up");
    if (!bridged) return 0;
    br_add_interface(getBridge(*parent), ifname);
    for (const std::string &entry : split_words(nvram_safe_get("bridgesif"))) {
      auto br = getentrybyidx(entry, 0);
      auto port = getentrybyidx(entry, 1);
      if (!br || !port || *port != *parent || !valid_ifname(*br)) continue;
      apply_port_values(*br, ifname, entry);
    }
  } else if (action == "remove") {
    eval_va("ifconfig", ifname, "down");
    if (bridged) br_del_interface(getBridge(*parent), ifname);
  }
  return 0;
}

int stop_hotplug_net() { return 0; }
