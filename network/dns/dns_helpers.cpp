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
    if (!link_local && global.empty()) global = buf;
    if (any.empty()) any = buf;
  }
  freeifaddrs(list);
  return global.empty() ? any : global;
}

std::vector<std::string> dns_servers() {
  std::vector<std::string> out;
  for (const char *key : {"wan_dns", "wan_get_dns"}) {
    for (const std::string &s : split_words(nvram_safe_get(key))) {
      bool seen = false;
      for (const std::string &o : out) seen = seen || o == s;
      if (!seen) out.push_back(s);
    }
  }
  return out;
}

void write_resolv_dnsmasq() {
  std::string text;
  for (const std::string &s : dns_servers()) {
    if (!valid_ipv4(s) && !valid_ipv6(s)) {
      check_failed("wan_dns", s, "IP address");
      continue;
    }
    text += "nameserver " + s + "\n";
  }
  if (write_file("/tmp/resolv.dnsmasq", text) != 0) perror("/tmp/resolv.dnsmasq");
}

bool is_bridge(std::string_view ifname) {
  if (!valid_ifname(ifname)) return false;
  return f_exists("/sys/class/net/" + std::string(ifname) + "/bridge");
}

int check_action() {
  constexpr const char *marker = "/tmp/.action";
  std::optional<std::string> text = read_file(marker);
  if (!text) return 0;
  std::string pid = *text;
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (valid_int(pid, 2, 0x7fffffff)) {
    pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));
    if (kill(p, 0) == 0 || errno == EPERM) return 1;
  }
  unlink(marker);
  return 0;
}

}  // namespace dnsroom
