// Shared by the interface and bridge files: not part of the interface.
#pragma once

#include <net/if.h>

#include <string_view>

namespace netpriv {

// An AF_INET datagram socket for the ioctls, closed on scope exit.
struct inet_socket {
  int fd;
  inet_socket();
  ~inet_socket();
  inet_socket(const inet_socket &) = delete;
  inet_socket &operator=(const inet_socket &) = delete;
};

// Every name is checked before it reaches an ioctl or a sysfs path.
bool ifname_ok(std::string_view ifname);
void fill_ifreq(ifreq &ifr, std::string_view ifname);
int ifreq_ioctl(unsigned long request, ifreq &ifr);

// Dry runs: an interface that is there (the plan cannot make one), and the
// plan line of an ifconfig.
bool planned_interface(std::string_view ifname);
int plan_ifconfig(std::string_view ifname, unsigned flags, std::string_view addr,
                  std::string_view netmask);

}  // namespace netpriv

