// Extra bridges from `bridges`, bridge ports with their spanning-tree
// values from `bridgesif`, and the two tools that reapply and print them.
#include <climits>
#include <cstdio>
#include <string>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// The configuration interface writes entries of at most this length.
constexpr size_t max_entry = 255;

// The entries of a list setting; an over-long one is left out, not cut.
std::vector<std::string> list_entries(const char *key) {
  std::vector<std::string> out;
  for (std::string &entry : split_words(nvram_safe_get(key))) {
    // An entry of 255 characters passes, one of 256 is dropped, and the entries after it are still
    // read.
    if (entry.size() > max_entry) {
      check_failed(key, entry, strprintf("entry of at most %zu characters", max_entry));
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// An integer field: absent or empty is none, a bad one is none and logged.
std::optional<int> int_field(const char *key, const std::string &entry, int idx, long long max) {
  // A stored 0 is a value, not none, so callers test the optional itself. max must not exceed
  // INT_MAX, or the cast at the end could change the number.
  auto v = getentrybyidx(entry, idx);
  if (!v || v->empty()) return std::nullopt;
  std::optional<long long> n = int_value(*v, 0, max);
  if (!n) {
    check_failed(key, *v, "number");
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

bool checked_ifname(const char *key, const std::string &name) {
  if (valid_ifname(name)) return true;
  check_failed(key, name, "interface name");
  return false;
}

}  // namespace

// Fields 0 and 1 name the bridge and the port; 2 to 5 hold the values set here. Each is handled on
// its own: an absent or bad one leaves that port value as it is, and the others still apply.
void apply_port_values(std::string_view br, std::string_view port, const std::string &entry) {
  if (auto prio = int_field("bridgesif", entry, 2, 65535)) br_set_port_prio(br, port, *prio);
  if (auto hairpin = int_field("bridgesif", entry, 3, INT_MAX))
    br_set_port_hairpin(br, port, *hairpin);
  if (auto stp = int_field("bridgesif", entry, 4, INT_MAX)) br_set_port_stp(br, port, *stp);
  if (auto cost = int_field("bridgesif", entry, 5, 65535)) br_set_path_cost(br, port, *cost);
}

// iface selects the entries, while br and port say where the values go. The bridge named in an
// entry is not compared with br. If several entries name iface, all are applied in list order, so
// the later values are written last.
void apply_port_values_of(std::string_view iface, std::string_view br, std::string_view port) {
  for (const std::string &entry : list_entries("bridgesif")) {
    auto name = getentrybyidx(entry, 1);
    if (!name || *name != iface) continue;
    apply_port_values(br, port, entry);
  }
}

std::optional<std::string> bridge_of_port(std::string_view iface) {
  for (const std::string &entry : list_entries("bridgesif")) {
    auto br = getentrybyidx(entry, 0);
    auto port = getentrybyidx(entry, 1);
    // An incomplete entry ends the search, and entries behind it are not looked at.
    if (!br || !port) return std::nullopt;
    // The first entry for the port decides: if its bridge name is bad the answer is none, even
    // when a later entry names the port again.
    if (*port == iface) return valid_ifname(*br) ? br : std::nullopt;
  }
  return std::nullopt;
}

int start_bridging() {
  for (const std::string &entry : list_entries("bridges")) {
    auto br = getentrybyidx(entry, 0);
    auto stp = getentrybyidx(entry, 1);
    // An entry without its first two fields ends the list, but the routes below are still set. A
    // bad bridge name skips just its own entry.
    if (!br || !stp) break;
    if (!checked_ifname("bridges", *br)) continue;

    auto prio = getentrybyidx(entry, 2);
    auto mtu = getentrybyidx(entry, 3);
    if (prio && mtu && !mtu->empty()) {
      if (valid_int(*mtu, 68, 65535)) {
        // The MTU is kept as a setting per bridge, br1_mtu for br1, and written only when it
        // differs.
        std::string key = *br + "_mtu";
        if (nvram_safe_get(key) != *mtu) nvram_set(key, *mtu);
      } else {
        check_failed("bridges", *mtu, "MTU");
      }
    }

    br_add_bridge(*br);
    // Only the exact text "Off" turns spanning tree off; an empty field turns it on.
    br_set_stp_state(*br, *stp == "Off" ? 0 : 1);
    // The defaults 20 and 15 stand in for absent or bad fields, while a stored 0 is used as 0.
    // With the cap of 21474836, the value times 100 still fits an int.
    br_set_bridge_max_age(*br, int_field("bridges", entry, 5, INT_MAX / 100).value_or(20));
    br_set_bridge_forward_delay(*br, int_field("bridges", entry, 4, INT_MAX / 100).value_or(15));
    if (auto p = int_field("bridges", entry, 2, 65535)) br_set_bridge_prio(*br, *p);

    // br0 always carries the LAN's address; at first boot that may not be
    // settled yet, and an empty one is no address to set.
    std::string key = *br == "br0" ? "lan_hwaddr" : *br + "_hwaddr";
    std::string mac = nvram_safe_get(key);
    // Only an empty address falls back to the LAN's. A malformed one is logged and the bridge
    // keeps the address it has. key follows the fallback so that the log names the setting the
    // value came from.
    if (mac.empty() && *br != "br0") {
      key = "lan_hwaddr";
      mac = nvram_safe_get(key);
    }
    if (mac_usable(mac))
      set_hwaddr(*br, mac_format(*mac_parse(mac)));
    else if (!mac.empty())
      check_failed(key, mac, "MAC address");

    eval_va("ifconfig", *br, "up");
  }
  // Routes come after the loop, when the bridges they may use are up.
  start_set_routes();
  return 0;
}

int stop_bridging() {
  for (const std::string &entry : list_entries("bridges")) {
    auto br = getentrybyidx(entry, 0);
    if (!br) break;
    if (!valid_ifname(*br) || !ifexists(*br)) continue;
    // The kernel refuses to delete a bridge that is still up, so it goes down first.
    eval_va("ifconfig", *br, "down");
    br_del_bridge(*br);
  }
  return 0;
}

int start_bridgesif() {
  // br0 gets its spanning-tree state here because this step does not depend on an entry in the
  // list.
  br_set_stp_state("br0", getBridgeSTPType("br0") == "Off" ? 0 : 1);
  for (const std::string &entry : list_entries("bridgesif")) {
    auto br = getentrybyidx(entry, 0);
    auto port = getentrybyidx(entry, 1);
    if (!br || br->starts_with("EOP")) continue;
    // An entry without a port has nothing to attach.
    if (!port || !checked_ifname("bridgesif", *br) || !checked_ifname("bridgesif", *port))
      continue;
    // The port must join the bridge first: the kernel keeps the values set next only for an
    // attached port.
    br_add_interface(*br, *port);
    apply_port_values(*br, *port, entry);
  }
  return 0;
}

int stop_bridgesif() {
  for (const std::string &entry : list_entries("bridgesif")) {
    auto br = getentrybyidx(entry, 0);
    auto port = getentrybyidx(entry, 1);
    if (!br || !port) break;
    // A port whose interface is already gone needs no detaching.
    if (!valid_ifname(*br) || !valid_ifname(*port) || !ifexists(*port)) continue;
    br_del_interface(*br, *port);
  }
  return 0;
}

int setportprio_main(int argc, char **argv) {
  if (argc < 3) {
    fputs("syntax: setportprio [bridge] [ifname]\n", stderr);
    return -1;
  }
  std::string br = argv[1], port = argv[2];
  if (!valid_ifname(br) || !valid_ifname(port)) {
    fputs("setportprio: not an interface name\n", stderr);
    return -1;
  }
  // The port serves as both search key and target. The status is 0 even when no entry names it and
  // nothing is set.
  apply_port_values_of(port, br, port);
  return 0;
}

int getbridge_main(int argc, char **argv) {
  if (argc < 2) {
    fputs("syntax: getbridge [ifname]\n", stderr);
    return -1;
  }
  // An empty name prints as a blank line, and the status is still 0.
  printf("%s\n", getBridge(argv[1]).c_str());
  return 0;
}
