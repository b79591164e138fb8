// Interface flags and addresses, IPv4 routes, MAC addresses and interface
// lists, through the kernel's classic ioctls.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/dry_run.h"
#include "platform/checks.h"
#include "platform/net.h"
#include "platform/net_internal.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace netpriv {

// Checks textual names, addresses and masks, packs them into the kernel's ioctl structures and
// issues the calls on short-lived datagram sockets. Changes to flags, addresses, routes and MAC
// addresses first ask whether this is a dry run; if so they write a plan line and leave the kernel
// alone. Failures come back as -1 with errno set, or as an empty string from the MAC reader. The
// MTU and queue length come from settings, not from the interface.
inet_socket::inet_socket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
inet_socket::~inet_socket() {
  if (fd >= 0) close(fd);
}

// Sets errno itself, so that a caller can return -1 just as it would after a failed ioctl.
bool ifname_ok(std::string_view ifname) {
  if (valid_ifname(ifname)) return true;
  errno = EINVAL;
  return false;
}

void fill_ifreq(ifreq &ifr, std::string_view ifname) {
  memset(&ifr, 0, sizeof ifr);
  // At most 15 characters are copied into the zeroed structure, so the name stays terminated.
  memcpy(ifr.ifr_name, ifname.data(), std::min(ifname.size(), sizeof ifr.ifr_name - 1));
}

int ifreq_ioctl(unsigned long request, ifreq &ifr) {
  inet_socket s;
  if (s.fd < 0) return -1;
  return ioctl(s.fd, request, &ifr) < 0 ? -1 : 0;
}

}  // namespace netpriv

using namespace netpriv;

namespace {

bool parse_ipv4(std::string_view text, in_addr *out) {
  std::optional<uint32_t> v = ipv4_value(text);
  if (!v) return false;
  // ipv4_value gives host order, while the kernel structures hold network order.
  out->s_addr = htonl(*v);
  return true;
}

bool contiguous_mask(in_addr m) {
  uint32_t inv = ~ntohl(m.s_addr);
  return (inv & (inv + 1)) == 0;
}

void set_inet(sockaddr *sa, in_addr a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  memcpy(sa, &sin, sizeof sin);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly six pairs of hex digits joined by ':'.
bool parse_mac(std::string_view text, unsigned char mac[6]) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    int hi = hexval(text[i * 3]);
    int lo = hexval(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return false;
    if (i < 5 && text[i * 3 + 2] != ':') return false;
    // "af" gives 10 << 4 | 15 = 0xaf. A later bad pair leaves mac partly filled, so it is to be
    // used only after true.
    mac[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Shared by adding and deleting, which differ only in the request. Text is validated first, then
// flags and addresses are derived from it, so a dry run refuses the same malformed arguments as a
// real one.
int route_op(unsigned long request, std::string_view ifname, int metric, std::string_view dst,
             std::string_view gateway, std::string_view netmask) {
  rtentry rt{};
  char dev[IFNAMSIZ] = {};
  if (!ifname.empty()) {
    if (!ifname_ok(ifname)) return -1;
    // rt_dev is only a pointer, so dev must live until the ioctl at the end of this function.
    memcpy(dev, ifname.data(), ifname.size());
    rt.rt_dev = dev;
  }
  // The ioctl carries the metric in a short.
  if (metric < 0 || metric > SHRT_MAX - 1) {
    // The highest metric accepted is 32766, because one is added below and 32767 is the most a
    // short holds.
    errno = EINVAL;
    return -1;
  }

  // Zero stands for "not given" in all three; the branches below fill in what the arguments
  // supply.
  in_addr d{}, g{}, m{};
  if (!dst.empty() && !parse_ipv4(dst, &d)) {
    errno = EINVAL;
    return -1;
  }
  if (dst.empty()) {
    // the default route, whatever mask came with it
  } else if (!netmask.empty()) {
    if (!parse_ipv4(netmask, &m) || !contiguous_mask(m)) {
      errno = EINVAL;
      return -1;
    }
  } else if (d.s_addr != 0) {
    m.s_addr = 0xffffffffu;  // a destination without a mask is one host
  }
  if (!gateway.empty() && !parse_ipv4(gateway, &g)) {
    errno = EINVAL;
    return -1;
  }

  rt.rt_flags = RTF_UP;
  if (m.s_addr == 0xffffffffu) rt.rt_flags |= RTF_HOST;
  if (g.s_addr != 0) rt.rt_flags |= RTF_GATEWAY;  // 0.0.0.0 is a route on the link
  set_inet(&rt.rt_dst, d);
  set_inet(&rt.rt_genmask, m);
  set_inet(&rt.rt_gateway, g);
  // The ioctl takes the metric one up: 0 there means "not given".
  rt.rt_metric = static_cast<short>(metric + 1);
  if (dry_run()) {
    plan_line(strprintf("route %s dev %.*s metric %d dst %.*s gw %.*s mask %.*s",
                        request == SIOCADDRT ? "add" : "del", static_cast<int>(ifname.size()),
                        ifname.data(), metric, static_cast<int>(dst.size()), dst.data(),
                        static_cast<int>(gateway.size()), gateway.data(),
                        static_cast<int>(netmask.size()), netmask.data()));
    return 0;
  }

  inet_socket s;
  if (s.fd < 0) return -1;
  return ioctl(s.fd, request, &rt) < 0 ? -1 : 0;
}


}  // namespace

namespace netpriv {

// Lets a dry run fail with ENODEV for an interface that does not exist, in place of the ioctl that
// is not made.
bool planned_interface(std::string_view ifname) {
  if (if_nametoindex(std::string(ifname).c_str()) != 0) return true;
  errno = ENODEV;
  return false;
}

int plan_ifconfig(std::string_view ifname, unsigned flags, std::string_view addr,
                  std::string_view netmask) {
  if (!planned_interface(ifname)) return -1;
  std::string line = strprintf("ifconfig %.*s ", static_cast<int>(ifname.size()), ifname.data());
  line += flags == 0 ? "down" : strprintf("up flags 0x%x", flags);
  if (flags != 0 && !addr.empty()) line += " addr " + std::string(addr);
  if (flags != 0 && !netmask.empty()) line += " netmask " + std::string(netmask);
  plan_line(line);
  return 0;
}

}  // namespace netpriv

int ifconfig(std::string_view ifname, unsigned flags, std::string_view addr,
             std::string_view netmask) {
  if (!ifname_ok(ifname)) return -1;
  if (dry_run()) return plan_ifconfig(ifname, flags, addr, netmask);
  ifreq ifr;
  // Flags of 0 take the interface down, and addr and netmask are then ignored.
  if (flags == 0) {
    fill_ifreq(ifr, ifname);
    ifr.ifr_flags = 0;
    return ifreq_ioctl(SIOCSIFFLAGS, ifr);
  }

  // Both texts are parsed before the first ioctl, so a bad mask cannot leave a new address half
  // applied.
  in_addr a{}, m{};
  if ((!addr.empty() && !parse_ipv4(addr, &a)) ||
      (!netmask.empty() && (!parse_ipv4(netmask, &m) || !contiguous_mask(m)))) {
    errno = EINVAL;
    return -1;
  }
  inet_socket s;
  if (s.fd < 0) return -1;
  // The address first: setting it resets the mask to the class default.
  if (!addr.empty()) {
    fill_ifreq(ifr, ifname);
    set_inet(&ifr.ifr_addr, a);
    if (ioctl(s.fd, SIOCSIFADDR, &ifr) < 0) return -1;
  }
  if (!netmask.empty()) {
    // Filled afresh for each call, because address, mask and flags share one union inside ifreq.
    fill_ifreq(ifr, ifname);
    set_inet(&ifr.ifr_netmask, m);
    if (ioctl(s.fd, SIOCSIFNETMASK, &ifr) < 0) return -1;
  }
  fill_ifreq(ifr, ifname);
  // These flags replace the current ones rather than being added, so the caller has to pass the
  // full set it wants, IFF_UP included.
  ifr.ifr_flags = static_cast<short>(flags & 0xffff);
  return ioctl(s.fd, SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
}

int route_add(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask) {
  return route_op(SIOCADDRT, ifname, metric, dst, gateway, netmask);
}

int route_del(std::string_view ifname, int metric, std::string_view dst, std::string_view gateway,
              std::string_view netmask) {
  return route_op(SIOCDELRT, ifname, metric, dst, gateway, netmask);
}

std::string get_hwaddr(std::string_view ifname) {
  if (!ifname_ok(ifname)) return {};
  ifreq ifr;
  fill_ifreq(ifr, ifname);
  if (ifreq_ioctl(SIOCGIFHWADDR, ifr) < 0) return {};
  // Read as unsigned, since a plain char of 0x80 or more could be sign-extended and print as eight
  // digits.
  const auto *b = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
  char out[18];
  snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return out;
}

int set_hwaddr(std::string_view ifname, std::string_view mac) {
  unsigned char b[6];
  if (!ifname_ok(ifname)) return -1;
  if (!parse_mac(mac, b)) {
    errno = EINVAL;
    return -1;
  }
  if (dry_run()) {
    if (!planned_interface(ifname)) return -1;
    plan_line(strprintf("hwaddr %.*s %.*s", static_cast<int>(ifname.size()), ifname.data(),
                        static_cast<int>(mac.size()), mac.data()));
    return 0;
  }
  ifreq ifr;
  fill_ifreq(ifr, ifname);
  // The kernel compares this family with the device's own type, so this works for Ethernet-type
  // interfaces.
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  memcpy(ifr.ifr_hwaddr.sa_data, b, sizeof b);
  return ifreq_ioctl(SIOCSIFHWADDR, ifr);
}

std::string getIfLists() {
  std::vector<std::pair<unsigned, std::string>> ifs;
  if (struct if_nameindex *list = if_nameindex()) {
    // The array ends with an entry whose index is 0 and whose name is null. Names are copied into
    // strings before the list is freed.
    for (struct if_nameindex *p = list; p->if_index != 0 && p->if_name != nullptr; ++p)
      ifs.emplace_back(p->if_index, p->if_name);
    if_freenameindex(list);
  }
  // Pairs compare by index first, so the names come out in kernel index order: (3, eth1) and (1,
  // lo) give "lo eth1". If the list cannot be had, the result is empty.
  std::sort(ifs.begin(), ifs.end());
  std::string out;
  for (const auto &[index, name] : ifs) {
    if (!out.empty()) out += ' ';
    out += name;
  }
  return out;
}

std::string getMTU(std::string_view ifname) {
  // For "eth0" the setting is "eth0_mtu", with 68 to 65535 as its bounds and 1500 as the default.
  return std::to_string(setting_int(std::string(ifname) + "_mtu", 68, 65535, 1500));
}

std::string getTXQ(std::string_view ifname) {
  // Works like getMTU, with the suffix "_txq"; here 0 lies within the bounds.
  return std::to_string(setting_int(std::string(ifname) + "_txq", 0, 1000000, 1000));
}
