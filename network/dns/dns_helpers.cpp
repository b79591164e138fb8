/*
 * Answers two questions about a network interface from what the kernel reports, its IPv6 address
 * and whether it is a bridge, keeping no state between calls.
 */
#include "network/dns/dns_helpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace dnsroom {

std::string ipv6_addr(std::string_view ifname) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string global, any;
  for (struct ifaddrs *p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET6) continue;
    if (p->ifa_name == nullptr || ifname != p->ifa_name) continue;
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(p->ifa_addr);
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) == nullptr) continue;
    bool link_local = IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr);
    // The walk goes on after a link-local match because a global address may still follow; the
    // link-local one is only the fallback.
    if (!link_local && global.empty()) global = buf;
    if (any.empty()) any = buf;
  }
  freeifaddrs(list);
  return global.empty() ? any : global;
}

bool is_bridge(std::string_view ifname) {
  // The name becomes part of a path below, so it has to pass as an interface name first.
  if (!valid_ifname(ifname)) return false;
  return f_exists("/sys/class/net/" + std::string(ifname) + "/bridge");
}

}  // namespace dnsroom
