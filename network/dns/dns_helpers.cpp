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

namespace {

constexpr const char *kHosts = "/tmp/hosts";

// The radios' main interfaces and their virtual ones, from the settings.
std::vector<std::string> wireless_ifnames() {
  std::vector<std::string> out;
  for (int i = 0; i < 4; i++) {
    std::string dev = strprintf("wlan%d", i);
    if (!nvram_exists(dev + "_mode")) continue;
    out.push_back(dev);
    for (const std::string &vif : split_words(nvram_safe_get(dev + "_vifs"))) out.push_back(vif);
  }
  return out;
}

std::string wireless_in_mode(std::initializer_list<std::string_view> modes) {
  for (const std::string &ifname : wireless_ifnames()) {
    if (!valid_ifname(ifname)) continue;
    std::string mode = nvram_safe_get(ifname + "_mode");
    for (std::string_view m : modes)
      if (mode == m) return ifname;
  }
  return {};
}

}  // namespace

std::string wet_ifname() { return wireless_in_mode({"wet"}); }
std::string sta_ifname() { return wireless_in_mode({"sta", "wdssta"}); }

std::string wan_face() {
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "pppoe" || proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual" ||
      proto == "heartbeat")
    return "ppp0";
  if (proto == "3g") return nvram_match("3gdata", "qmi") ? "wwan0" : "ppp0";
  std::string sta = sta_ifname();
  if (!sta.empty()) return sta;
  return nvram_safe_get("wan_ifname");
}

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

std::optional<uint32_t> ipv4_parse(std::string_view text) {
  if (!valid_ipv4(text)) return std::nullopt;
  in_addr a{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string ipv4_text(uint32_t addr) {
  return strprintf("%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
                   addr & 0xff);
}

void hosts_rebuild() {
  unlink(kHosts);
  hosts_append("localhost", "127.0.0.1", false);
  std::string name = nvram_safe_get("wan_hostname");
  if (name.empty()) name = nvram_safe_get("router_name");
  if (name.empty()) return;
  std::string ip = nvram_safe_get("lan_ipaddr");
  hosts_append(name, ip, false);
  hosts_append(name, ip, true);
}

void hosts_append(std::string_view name, std::string_view ip, bool with_domain) {
  if (name.empty() || ip.empty()) return;
  if (!valid_hostname(name)) {
    check_failed("hosts", name, "host name");
    return;
  }
  if (!valid_ipv4(ip) && !valid_ipv6(ip)) {
    check_failed("hosts", ip, "IP address");
    return;
  }
  std::string entry(name);
  std::string domain = nvram_safe_get("lan_domain");
  if (with_domain && !domain.empty() && name != "localhost") {
    if (!valid_domain(domain)) {
      check_failed("lan_domain", domain, "domain name");
      return;
    }
    entry += "." + domain;
  }
  if (std::optional<std::string> text = read_file(kHosts)) {
    for (const std::string &w : split_words(*text, " \t\r\n"))
      if (w == entry) return;
  }
  append_file(kHosts, std::string(ip) + "\t" + entry + "\n");
}

}  // namespace dnsroom
