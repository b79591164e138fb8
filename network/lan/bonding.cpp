// Bonding interfaces from `bondings`: the driver loaded with the chosen
// mode, the slaves enslaved, the bonds put into their bridges.
#include <algorithm>
#include <cerrno>
#include <string>

#include "network/lan/lan.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// The names the Linux bonding driver takes; anything else would reach the
// module's parameter line.
constexpr std::string_view bond_modes[] = {"balance-rr", "active-backup", "balance-xor",
                                           "broadcast",  "802.3ad",       "balance-tlb",
                                           "balance-alb", "0", "1", "2", "3", "4", "5", "6"};
constexpr std::string_view hash_policies[] = {"layer2",   "layer2+3", "layer3+4", "encap2+3",
                                              "encap3+4", "vlan+srcmac", "0", "1", "2", "3",
                                              "4", "5"};
// The driver's own limit is far above what a router has ports for.
constexpr int max_bonds = 64;

template <size_t N>
std::string checked_choice(const char *key, const char *def, const std::string_view (&allowed)[N]) {
  std::string v = nvram_safe_get(key);
  if (v.empty()) return def;
  if (std::find(std::begin(allowed), std::end(allowed), v) != std::end(allowed)) return v;
  check_failed(key, v, "bonding driver value");
  return def;
}

// bonding_number: 0 when unset (no bond is bridged), the default 1 for a
// bad value.
int bond_count(bool unset_is_zero) {
  if (nvram_empty("bonding_number")) return unset_is_zero ? 0 : 1;
  return static_cast<int>(setting_int("bonding_number", 1, max_bonds, 1));
}

void enslave(const std::string &bond, const std::string &ifname) {
  // Debian and other PCs have no ifenslave: the kernel's own interface
  // does the same.
  if (eval_va("ifenslave", bond, ifname) != -1) return;
  writeproc("/sys/class/net/" + bond + "/bonding/slaves", "+" + ifname);
}

}  // namespace

int stop_bonding() {
  int n = std::max(10, bond_count(true));
  for (int i = 0; i < n; ++i) {
    std::string bond = strprintf("bond%d", i);
    if (!ifexists(bond)) continue;
    if (auto br = bridge_of_port(bond)) br_del_interface(*br, bond);
    eval_va("ifconfig", bond, "down");
  }
  rmmod("bonding");
  return 0;
}

int start_bonding() {
  stop_bonding();
  std::string mode = checked_choice("bonding_type", "balance-rr", bond_modes);
  std::string policy = checked_choice("bonding_policy", "layer2+3", hash_policies);
  std::string number = std::to_string(bond_count(false));

  bool first = true;
  for (const std::string &entry : split_words(nvram_safe_get("bondings"))) {
    auto bond = getentrybyidx(entry, 0);
    auto ifname = getentrybyidx(entry, 1);
    if (!bond || !ifname) break;
    if (!valid_ifname(*bond) || !valid_ifname(*ifname)) {
      check_failed("bondings", entry, "bond and interface name");
      continue;
    }
    if (ifname->starts_with("wlan") && nvram_nmatch("wdsap", "%s_mode", ifname->c_str())) {
      eval_va("ifconfig", *ifname, "down");
      eval_va("iwpriv", *ifname, "wdssep", "0");
      eval_va("ifconfig", *ifname, "up");
    }
    if (first) {
      first = false;
      rmmod("qca-nss-vlan");
      rmmod("bonding");
      insmod("bonding miimon=1000 downdelay=200 updelay=200 mode=" + mode +
             " max_bonds=" + number + " xmit_hash_policy=" + policy);
      insmod("qca-nss-vlan");
    }
    eval_va("ifconfig", *bond, "0.0.0.0", "up");
    enslave(*bond, *ifname);
  }

  int bridged = bond_count(true);
  for (int i = 0; i < bridged; ++i) {
    std::string bond = strprintf("bond%d", i);
    if (auto br = bridge_of_port(bond)) br_add_interface(*br, bond);
  }
  return 0;
}
