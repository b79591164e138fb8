// Interfaces, addresses, routes and bridges, straight through the kernel's
// ioctl, netlink and sysfs interfaces. Each returns 0 on success and -1 on
// failure (errno kept), unless it says otherwise.
#pragma once

#include <string>
#include <string_view>

// Up, broadcast, running and multicast.
constexpr unsigned IFUP = 0x1043;

// flags 0 takes the interface down (all flags cleared); otherwise it is
// brought up with those flags, and addr/netmask are set when not empty.
int ifconfig(std::string_view ifname, unsigned flags, std::string_view addr = {},
             std::string_view netmask = {});

// IPv4 routes. An empty dst means the default route (the netmask is then
// ignored), an empty or 0.0.0.0 gateway a route on the link, a dst without
// netmask a host route; an empty ifname leaves the device to the kernel.
// metric is the route's priority as `ip route` shows it (0 and up).
int route_add(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask);
int route_del(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask);

// MAC addresses as "aa:bb:cc:dd:ee:ff" (lower case); "" when unknown.
std::string get_hwaddr(std::string_view ifname);
int set_hwaddr(std::string_view ifname, std::string_view mac);

// The kernel's interfaces, blank-separated, in index order.
std::string getIfLists();

// MTU and queue length from the <if>_mtu and <if>_txq settings; "1500" and
// "1000" when unset, empty or not a number in range (68-65535, 0-1000000).
std::string getMTU(std::string_view ifname);
std::string getTXQ(std::string_view ifname);

// Bridges.
int br_add_bridge(std::string_view br);
int br_del_bridge(std::string_view br);  // takes it down first
int br_add_interface(std::string_view br, std::string_view ifname);
int br_del_interface(std::string_view br, std::string_view ifname);
int br_set_stp_state(std::string_view br, int on);
int br_set_bridge_prio(std::string_view br, int prio);
// Timers in seconds; the kernel checks the ranges (max age 6-40 s, forward
// delay 2-30 s while spanning tree is on).
int br_set_bridge_forward_delay(std::string_view br, int seconds);
int br_set_bridge_max_age(std::string_view br, int seconds);
int br_set_port_prio(std::string_view br, std::string_view port, int prio);
int br_set_port_hairpin(std::string_view br, std::string_view port, int on);
// The kernel bridge runs spanning tree per bridge, not per port: this one
// only checks that port is a port of br (0) or not (-1).
int br_set_port_stp(std::string_view br, std::string_view port, int on);
int br_set_path_cost(std::string_view br, std::string_view port, int cost);
// The bridge an interface is a port of in the kernel, or "".
std::string br_master_of(std::string_view ifname);
