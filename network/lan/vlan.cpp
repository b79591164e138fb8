// The board's Ethernet switch through its driver's files under
// /proc/switch/<device>/, and the router's VLAN interfaces on it.
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// Marker numbers in port<p>vlans; slot numbers are below the first.
constexpr int tagged_marker = 16000;
constexpr int fixed_media = 17000;
constexpr int no_gigabit = 18000;
constexpr int ten_mbit = 19000;
constexpr int half_duplex = 20000;
constexpr int port_disabled = 21000;
// A switch has at most 4096 VLANs; more slots than that name nothing real.
constexpr long long max_slots = 4096;

// With every flag false the port is enabled, untagged and left to autonegotiate.
struct port_flags {
  bool tagged = false, fixed = false, no_gig = false, ten = false, half = false, off = false;
};

// A number from 16000 up that matches no marker, such as 16001, is ignored here and never becomes
// a slot, because the caller sends everything from tagged_marker up this way.
void set_flag(port_flags &f, int marker) {
  switch (marker) {
    case tagged_marker: f.tagged = true; break;
    case fixed_media: f.fixed = true; break;
    case no_gigabit: f.no_gig = true; break;
    case ten_mbit: f.ten = true; break;
    case half_duplex: f.half = true; break;
    case port_disabled: f.off = true; break;
    default: break;
  }
}

// Speed and duplex count only together with the fixed_media marker, and ten_mbit only together
// with no_gigabit. So 17000 18000 20000 gives "100HD", 17000 19000 gives "1000FD", and 20000 alone
// stays "AUTO".
const char *media_of(const port_flags &f) {
  if (!f.fixed) return "AUTO";
  if (f.no_gig) {
    if (f.ten) return f.half ? "10HD" : "10FD";
    return f.half ? "100HD" : "100FD";
  }
  return f.half ? "1000HD" : "1000FD";
}

int write_switch(const std::string &path, std::string_view text) {
  return writeproc(path, text);
}

// The CPU port the chosen ports key marks, or 0.
int cpu_port() {
  // vlan0ports is used when lan_ifnames has vlan0, and also when it has none of the three; vlan1
  // takes precedence over vlan2.
  const char *key = "vlan0ports";
  if (nvhas("lan_ifnames", "vlan1") && !nvhas("lan_ifnames", "vlan0"))
    key = "vlan1ports";
  else if (nvhas("lan_ifnames", "vlan2") && !nvhas("lan_ifnames", "vlan1") &&
           !nvhas("lan_ifnames", "vlan0"))
    key = "vlan2ports";
  std::string ports = nvram_safe_get(key);
  // These are substring searches, so their order decides when a list holds more than one mark: 7
  // first, then 8, then 5.
  if (ports.find("7u") != std::string::npos) return 7;
  if (ports.find("8*") != std::string::npos) return 8;
  if (ports.find("5*") != std::string::npos) return 5;
  return 0;
}

// The router's own VLAN interface vlan<id> on the switch's CPU port.
void router_vlan(const std::string &device, int id) {
  std::string ifname = strprintf("vlan%d", id);
  // The naming mode has to be set before the add: it makes vconfig name VLAN 2 "vlan2", the name
  // that the later commands use.
  eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");
  eval_va("vconfig", "add", device, std::to_string(id));
  // The WAN's interface is only created here; its address, MAC and bridge are left alone.
  if (nvram_match("wan_ifname", ifname)) return;

  set_hwaddr_from_setting(ifname);
  if (nvram_nmatch("0", "%s_bridged", ifname.c_str())) {
    std::string ip = nvram_safe_get(ifname + "_ipaddr");
    std::string mask = nvram_safe_get(ifname + "_netmask");
    // An empty address is accepted silently and a bad one is logged; both end with the interface
    // up without an address.
    if (!ip.empty() && valid_ipv4(ip) && valid_ipv4_netmask(mask)) {
      eval_va("ifconfig", ifname, ip, "netmask", mask, "up");
      return;
    }
    if (!ip.empty()) check_failed(ifname + "_ipaddr", ip + "/" + mask, "IPv4 address and netmask");
    eval_va("ifconfig", ifname, "0.0.0.0", "up");
    return;
  }
  eval_va("ifconfig", ifname, "0.0.0.0", "up");
  br_add_interface(getBridge(ifname), ifname);
}

// The interface whose hardware address is mac, among indexes 1 to 16.
std::optional<std::string> interface_with_mac(int fd, uint64_t mac) {
  for (int index = 1; index <= 16; ++index) {
    // A fresh ifreq is needed on each pass: the index and the hardware address share a union, so
    // the last answer would overwrite the index. The first call fills in the name that the second
    // one looks up.
    ifreq ifr{};
    ifr.ifr_ifindex = index;
    if (ioctl(fd, SIOCGIFNAME, &ifr) < 0) continue;
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) < 0) continue;
    if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) continue;
    // The first byte ends up highest, so 00:11:22:33:44:55 becomes 0x001122334455, to be compared
    // with the caller's number.
    uint64_t have = 0;
    for (int i = 0; i < 6; ++i)
      have = have << 8 | static_cast<unsigned char>(ifr.ifr_hwaddr.sa_data[i]);
    if (have == mac) return std::string(ifr.ifr_name);
  }
  return std::nullopt;
}

struct vlan_tag {
  std::string parent, id, prio, type, ifname;
};

// The entries of vlan_tags up to the first without parent or id; entries
// with a bad field are left out (and logged).
std::vector<vlan_tag> vlan_tags() {
  std::vector<vlan_tag> out;
  for (const std::string &entry : split_words(nvram_safe_get("vlan_tags"))) {
    auto parent = getentrybyidx(entry, 0);
    auto id = getentrybyidx(entry, 1);
    if (!parent || !id) break;
    vlan_tag t{*parent, *id, getentrybyidx(entry, 2).value_or("0"),
               getentrybyidx(entry, 3).value_or("0"), *parent + "." + *id};
    // value_or covers only a missing field; one that is present but empty gets its default here.
    if (t.prio.empty()) t.prio = "0";
    if (t.type.empty()) t.type = "0";
    // The joined name is checked as well as the parent, because adding the id can spoil a name
    // that was valid by itself.
    if (!valid_ifname(t.parent) || !valid_int(t.id, 1, 4094) || !valid_int(t.prio, 0, 7) ||
        (t.type != "0" && t.type != "1") || !valid_ifname(t.ifname)) {
      check_failed("vlan_tags", entry, "parent, VLAN id 1-4094, priority 0-7 and type 0 or 1");
      continue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

void bring_up_tagged(const std::string &ifname) {
  // An unset _bridged counts as bridged: the interface comes up without an address and is not
  // added to a bridge here. Any value other than "1" asks for an address, and without a valid one
  // the interface is not brought up.
  auto bridged = nvram_get(ifname + "_bridged");
  if (!bridged || *bridged == "1") {
    eval_va("ifconfig", ifname, "0.0.0.0", "up");
    return;
  }
  std::string ip = nvram_safe_get(ifname + "_ipaddr");
  std::string mask = nvram_safe_get(ifname + "_netmask");
  if (!valid_ipv4(ip) || !valid_ipv4_netmask(mask)) {
    check_failed(ifname + "_ipaddr", ip + "/" + mask, "IPv4 address and netmask");
    return;
  }
  eval_va("ifconfig", ifname, ip, "netmask", mask, "up");
}

}  // namespace

std::string switch_device(const std::string &root) {
  for (const char *dev : {"eth0", "eth1", "eth2"})
    if (access((root + "/" + dev + "/enable").c_str(), F_OK) == 0) return dev;
  return "eth0";
}

// The settings list slots per port while the driver takes ports per VLAN, so the port loop inverts
// them into lists, indexed by slot, and ids turns a slot into its VLAN number. Nothing reaches the
// switch before the counts and ids are read.
int setup_vlans_at(const std::string &root) {
  if (!nvram_exists("port5vlans") || nvram_match("vlans", "0")) return 0;
  // With a VDSL WAN, the switch is set up only when fromvdsl is "1"; otherwise this just resets
  // vdsl_state.
  if (nvram_match("wan_vdsl", "1") && !nvram_match("fromvdsl", "1")) {
    nvram_set("vdsl_state", "0");
    return 0;
  }

  std::string count_text = nvram_safe_get("portvlan_count");
  if (count_text.empty()) count_text = "0";
  if (!valid_int(count_text, 0, max_slots)) {
    check_failed("portvlan_count", count_text, strprintf("count of 0-%lld", max_slots));
    return 0;
  }
  const int count = std::stoi(count_text);
  // Both vectors have this size and the port loop checks slots against it, so the three must
  // change together. A count of 3 admits slots 0 to 4.
  const int slots = count + 2;
  std::vector<std::string> lists(static_cast<size_t>(slots));
  std::vector<int> ids(static_cast<size_t>(slots));
  std::vector<std::string> id_words = split_words(nvram_safe_get("portvlanlist"));
  for (int i = 0; i < slots; ++i) {
    // A slot's id defaults to its own number, and a missing or bad word keeps that. With "1 2 10",
    // slot 2 is VLAN 10 and slot 3 stays VLAN 3.
    ids[static_cast<size_t>(i)] = i;
    if (static_cast<size_t>(i) >= id_words.size()) continue;
    const std::string &w = id_words[static_cast<size_t>(i)];
    if (valid_int(w, 0, 4095))
      ids[static_cast<size_t>(i)] = std::stoi(w);
    else
      check_failed("portvlanlist", w, "VLAN id");
  }
  const std::string device = switch_device(root);
  const std::string dir = root + "/" + device;
  int phys[6];
  getPortMapping(phys);
  const int cpu = cpu_port();

  for (int p = 0; p < 6; ++p) {
    // p is the port number in the settings, P the one the driver's files use; they may differ from
    // board to board.
    const int P = phys[p];
    std::string key = strprintf("port%dvlans", p);
    std::vector<std::string> words = split_words(nvram_safe_get(key));
    port_flags f;
    // Slots are held back until all words are read, so a tagged marker applies wherever it stands:
    // on port 3, "1 16000 2" adds "3t" to both slots.
    std::vector<int> members;
    for (const std::string &w : words) {
      if (!valid_int(w, 0, 65535)) {
        check_failed(key, w, "slot or marker number");
        continue;
      }
      int n = std::stoi(w);
      if (n >= tagged_marker) {
        set_flag(f, n);
        continue;
      }
      if (n >= slots) {
        check_failed(key, w, strprintf("slot below %d", slots));
        continue;
      }
      members.push_back(n);
    }
    for (int s : members) {
      // Port 5's slots are the ones the router itself joins, so each also gets a VLAN interface.
      if (p == 5) router_vlan(device, ids[static_cast<size_t>(s)]);
      lists[static_cast<size_t>(s)] += strprintf(" %d%s", P, f.tagged ? "t" : "");
    }

    std::string port_dir = strprintf("%s/port/%d", dir.c_str(), P);
    // Only switch ports 0 to 4 can be turned off or given a media mode. Higher ones are always
    // enabled and skip the rest of the loop.
    if (P <= 4 && f.off) {
      write_switch(port_dir + "/enable", "0");
    } else {
      write_switch(port_dir + "/enable", "1");
      if (P > 4) continue;
    }
    std::string media = port_dir + "/media";
    if (access(media.c_str(), W_OK) != 0) continue;
    if (!f.fixed) fprintf(stderr, "set port %d to AUTO\n", P);
    write_switch(media, media_of(f));
  }

  for (std::string &list : lists) {
    std::string out;
    for (std::string w : split_words(list)) {
      // When a CPU port is marked, members on 5, 7 and 8 are reduced to the digit and "*", which
      // drops a "t": "1 2 5t" becomes "1 2 5*".
      if (cpu && (w[0] == '5' || w[0] == '7' || w[0] == '8')) w = std::string(1, w[0]) + "*";
      if (!out.empty()) out += ' ';
      out += w;
    }
    list = out;
  }
  // All VLANs are emptied before the first is filled, so no new list is written while another VLAN
  // still holds its old ports.
  for (int i = 0; i < count; ++i)
    write_switch(strprintf("%s/vlan/%d/ports", dir.c_str(), ids[static_cast<size_t>(i)]), " ");
  for (int i = 0; i < count; ++i) {
    fprintf(stderr, "configure vlan ports to %s\n", lists[static_cast<size_t>(i)].c_str());
    write_switch(strprintf("%s/vlan/%d/ports", dir.c_str(), ids[static_cast<size_t>(i)]),
                 lists[static_cast<size_t>(i)]);
  }
  return 0;
}

int config_vlan_at(const std::string &root) {
  const std::string dir = root + "/" + switch_device(root);
  write_switch(dir + "/reset", "1");
  write_switch(dir + "/enable_vlan", "1");
  for (int i = 0; i < 16; ++i) {
    std::string key = strprintf("vlan%dports", i);
    // Only a value that passes the check is written; otherwise that VLAN's ports file is left
    // alone.
    if (auto ports = setting_checked(key, valid_text, "port list"))
      write_switch(strprintf("%s/vlan/%d/ports", dir.c_str(), i), *ports);
  }
  eval_va("vconfig", "set_name_type", "VLAN_PLUS_VID_NO_PAD");

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port lists are already written by now; only the VLAN interfaces are given up.
  if (fd < 0) return 0;
  for (int i = 0; i < 16; ++i) {
    // The parent is found through its MAC: a vlan1hwname of "et0" leads to et0macaddr, and the
    // interface with that address gets VLAN 1.
    std::string hwname = nvram_nget("vlan%dhwname", i);
    if (hwname.empty()) continue;
    std::string mac_key = hwname + "macaddr";
    std::string mac = nvram_safe_get(mac_key);
    if (mac.empty()) continue;
    auto value = mac_parse(mac);
    if (!value) {
      check_failed(mac_key, mac, "MAC address");
      continue;
    }
    auto ifname = interface_with_mac(fd, *value);
    if (!ifname) continue;
    ifreq ifr{};
    // ifr is zeroed and the copy leaves out the last byte, so the name stays terminated.
    memcpy(ifr.ifr_name, ifname->c_str(), std::min(ifname->size(), sizeof ifr.ifr_name - 1));
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) continue;
    if (!(ifr.ifr_flags & IFF_UP)) eval_va("ifconfig", *ifname, "0.0.0.0", "up");
    eval_va("vconfig", "add", *ifname, std::to_string(i));
  }
  close(fd);
  return 0;
}

int start_setup_vlans() { return setup_vlans_at("/proc/switch"); }

int start_config_vlan() { return config_vlan_at("/proc/switch"); }

int start_vlantagging() {
  std::vector<vlan_tag> tags = vlan_tags();
  // The 802.1ad interfaces are made first, so a type 0 entry can use one as its parent regardless
  // of the order in vlan_tags.
  for (const vlan_tag &t : tags) {
    if (t.type != "1") continue;
    argv_t argv{"ip", "link", "add", "link", t.parent, "name", t.ifname, "type", "vlan",
                "proto", "802.1ad", "id", t.id, "egress-qos-map"};
    // All eight internal priorities map to the one configured: priority 5 gives "0:5" through
    // "7:5".
    for (int n = 0; n < 8; ++n) argv.push_back(strprintf("%d:%s", n, t.prio.c_str()));
    _evalpid(argv, nullptr, 0, nullptr);
    bring_up_tagged(t.ifname);
  }
  for (const vlan_tag &t : tags) {
    if (t.type != "0") continue;
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
    eval_va("vconfig", "add", t.parent, t.id);
    for (int n = 0; n < 8; ++n)
      eval_va("vconfig", "set_egress_map", t.ifname, std::to_string(n), t.prio);
    bring_up_tagged(t.ifname);
  }
  // Routes may name the interfaces just created, so they are applied only once those exist.
  start_set_routes();
  return 0;
}

int stop_vlantagging() {
  eval_va("vconfig", "set_name_type", "DEV_PLUS_VID_NO_PAD");
  // The setting is read again, so it must still hold the entries that were started; an interface
  // whose entry is gone is not removed.
  std::vector<vlan_tag> tags = vlan_tags();
  // Removal runs in the opposite order to the start, so type 0 interfaces go before any 802.1ad
  // parent beneath them.
  for (const vlan_tag &t : tags)
    if (t.type == "0" && ifexists(t.ifname)) eval_va("vconfig", "rem", t.ifname);
  for (const vlan_tag &t : tags)
    if (t.type == "1" && ifexists(t.ifname)) eval_va("ip", "link", "delete", t.ifname);
  return 0;
}
