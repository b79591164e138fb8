// Handlers of the LAN bridge, extra bridges and bonds, switch VLANs,
// static routes and the address tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// LAN bring-up.
int start_lan();
int stop_lan();

// Bridges, bonding and station bridge.
int start_bonding();
int stop_bonding();
int start_bridgesif();
int stop_bridgesif();
int start_bridging();
int stop_bridging();
int getbridge_main(int argc, char **argv);
int start_hotplug_net();
int stop_hotplug_net();
int setportprio_main(int argc, char **argv);
int start_stabridge();
int stop_stabridge();

// VLAN and switch configuration.
int start_config_vlan();
int start_setup_vlans();
int start_vlantagging();
int stop_vlantagging();

// Static routes, policy rules and address tools.
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);
int getipmask_main(int argc, char **argv);
int getmask_main(int argc, char **argv);
int ipfmt_main(int argc, char **argv);
int start_set_routes();

// ---- Helpers of the LAN bring-up, used by other rooms too ----------------


// The board's LAN member candidates and its wired WAN port ("" when the
// connection type or a wireless client leaves it without one).
struct lan_layout {
  std::string lan_ifnames;
  std::string wan_ifname;
};
lan_layout lan_interface_layout();
// Puts one LAN member into its bridge, or gives an unbridged one its own
// address.
void attach_lan_member(std::string_view ifname);
// Settles lan_hwaddr and gives it to ifname.
void set_lan_hwaddr(std::string_view ifname);
// The WAN side's MAC address ("AA:BB:CC:DD:EE:FF"), "" when the board has
// no usable system address.
std::string compute_wan_hwaddr();
// Gives ifname the MAC of its <ifname>_hwaddr setting, when that is set and
// usable; a bad value is logged and left alone.
void set_hwaddr_from_setting(const std::string &ifname);

// The host table /tmp/hosts, read by dnsmasq.
constexpr const char *HOSTS_FILE = "/tmp/hosts";
// Adds "ip<TAB>name" unless the name (or name.lan_domain with with_domain)
// is already in the table. A name or address that fails its check adds
// nothing. The file is rewritten whole, never through a shell.
void append_host_entry(std::string_view name, std::string_view ip, bool with_domain);
void write_hosts_file();

// ---- Bridges, bonds and hot-plug ----------------------------------------

// The bridge that `bridgesif` assigns iface to; nullopt when no entry
// before the first incomplete one names it.
std::optional<std::string> bridge_of_port(std::string_view iface);
// Port priority, hairpin mode, port spanning tree and path cost from one
// `bridgesif` entry, each when present, applied to port on br.
void apply_port_values(std::string_view br, std::string_view port, const std::string &entry);
// The same for every `bridgesif` entry whose port is iface.
void apply_port_values_of(std::string_view iface, std::string_view br, std::string_view port);
// The receive/transmit steering mask of queue q with that many processors:
// queue q goes to processor q alone, 0 without such a processor.
uint64_t rps_cpu_mask(int cpus, int queue);
// wlanN.staM: a station interface that hot-plug puts into its parent's bridge.
bool is_station_interface(std::string_view ifname);

// ---- Switch VLANs ---------------------------------------------------------

// The switch driver's device below root ("/proc/switch" on the board): the
// first of eth0, eth1, eth2 with an "enable" file, else eth0.
std::string switch_device(const std::string &root);
// start_setup_vlans and start_config_vlan on the switch tree at root.
int setup_vlans_at(const std::string &root);
int config_vlan_at(const std::string &root);

// ---- Static routes and policy rules --------------------------------------

// verb "add" or "del"; list in the pbr_rule format.
void apply_policy_rules(std::string_view verb, std::string_view list);
// The argument vector after "ip rule <verb>" of one pbr_rule entry: empty
// when it selects nothing, nullopt (and logged) when a field fails its check.
std::optional<std::vector<std::string>> policy_rule_selector(std::string_view entry);
// The argument vector ("ip", "route", "add", "to", ...) of one static_route
// entry; nullopt when it is skipped (logged when a field fails its check).
std::optional<std::vector<std::string>> static_route_argv(std::string_view entry);

// ---- IPv4 address helpers ------------------------------------------------

// Host-order addresses.
std::optional<uint32_t> inet_parse(std::string_view dotted);  // strict a.b.c.d
std::string inet_text(uint32_t addr);
// Prefix length of a dotted netmask: the number of leading one bits; -1 when
// the text is not a contiguous netmask.
int getmask(std::string_view netmask);
uint32_t prefix_to_mask(int len);  // 0-32
// "a.b.c.d/n" into address and mask: 0, or -22 when not valid.
int inet_cidr_to_addr(std::string_view text, uint32_t &addr, uint32_t &mask);
uint32_t inet_netaddr_of(uint32_t addr, uint32_t mask);
uint32_t inet_bcastaddr_of(uint32_t net, uint32_t mask);
std::string inet_addr_to_cidr(uint32_t addr, uint32_t mask);  // "a.b.c.d/n"
// The interface's IPv4 address and prefix as "a.b.c.d/n"; "" when it has none.
std::string get_ipfrominterface(std::string_view ifname);
