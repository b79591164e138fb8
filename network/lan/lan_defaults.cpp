// Default settings of the LAN, the extra bridges and bonds, VLAN tagging and
// the static routes.
#include "platform/defaults.h"

namespace {

constexpr nvram_tuple table[] = {
    {"lan_ifname", "br0"},
    {"lan_ipaddr", "192.168.1.1"},
    {"lan_netmask", "255.255.255.0"},
    {"lan_gateway", "0.0.0.0"},
    {"lan_domain", ""},
    // Spanning tree on br0 holds every port back for twice the forward
    // delay after a link comes up; a home LAN rarely has a loop.
    {"lan_stp", "0"},
    {"mac_clone_enable", "0"},
    {"def_hwaddr", "00:00:00:00:00:00"},
    {"def_whwaddr", "00:00:00:00:00:00"},
    {"port_swap", "0"},
    {"net.ipv4.neigh.default.gc_interval", "120"},
    {"static_route", ""},
    {"pbr_rule", ""},
    {"bridges", ""},
    {"bridgesif", ""},
    {"bondings", ""},
    {"bonding_type", "balance-rr"},
    {"bonding_number", "1"},
    {"bonding_policy", "layer2+3"},
    {"vlan_tags", ""},
};

}  // namespace

NVRAM_DEFAULTS(lan, table);
