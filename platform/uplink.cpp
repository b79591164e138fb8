/*
 * Builds the resolver files from the stored DNS settings, watches the marker of a running
 * configuration action, and queries or changes interfaces by ioctl. The server list is gathered
 * one setting at a time into a single vector, which drops repeats across settings, and is then
 * rendered once for both files. The interface calls check the name first and fill a fresh request
 * each time, so they share no state.
 */
#include "platform/dry_run.h"
#include "platform/uplink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net_internal.h"
#include "platform/nvram.h"
#include "platform/shell.h"

using namespace netpriv;

namespace {

// Repeats are compared as text against all that earlier calls put in out, so the first setting to
// name a server fixes its place. Two spellings of one IPv6 address both stay.
void add_servers(std::vector<std::string> &out, const char *key, bool v4, bool v6) {
  for (const std::string &s : split_words(nvram_safe_get(key))) {
    bool is4 = valid_ipv4(s), is6 = !is4 && valid_ipv6(s);
    if (!is4 && !is6) {
      check_failed(key, s, "IP address");
      continue;
    }
    if ((is4 && !v4) || (is6 && !v6)) continue;
    bool seen = false;
    for (const std::string &o : out) seen = seen || o == s;
    if (!seen) out.push_back(s);
  }
}

std::string addr_ioctl(unsigned long request, std::string_view ifname) {
  if (!ifname_ok(ifname)) return {};
  ifreq ifr;
  fill_ifreq(ifr, ifname);
  ifr.ifr_addr.sa_family = AF_INET;
  if (ifreq_ioctl(request, ifr) < 0) return {};
  // Serves the peer address request too: the address members of ifreq share one union, so either
  // answer can be read through ifr_addr.
  const auto *sin = reinterpret_cast<const sockaddr_in *>(&ifr.ifr_addr);
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

}  // namespace

std::vector<std::string> get_dns_list(int kind) {
  std::vector<std::string> out;
  const bool v4 = kind != 2;
  add_servers(out, "wan_dns", v4, true);
  add_servers(out, "wan_get_dns", v4, true);
  if (nvram_match("ipv6_enable", "1")) add_servers(out, "ipv6_get_dns", v4, true);
  return out;
}

void dns_to_resolv() {
  std::string servers;
  for (const std::string &s : get_dns_list(0)) servers += "nameserver " + s + "\n";
  // A failure is reported and the second file is still attempted.
  if (write_file("/tmp/resolv.dnsmasq", servers) != 0) perror("/tmp/resolv.dnsmasq");

  std::string conf;
  // The learnt domain is used only when wan_domain is empty; a wan_domain that is set but invalid
  // leaves out the search line rather than falling back.
  const char *key = nvram_empty("wan_domain") ? "wan_get_domain" : "wan_domain";
  if (auto domain = setting_checked(key, valid_domain, "domain name")) conf += "search " + *domain + "\n";
  conf += servers;
  if (write_file("/tmp/resolv.conf", conf) != 0) perror("/tmp/resolv.conf");
}

std::string chomp(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

int check_action() {
  constexpr const char *marker = "/tmp/.action";
  std::optional<std::string> text = read_file(marker);
  if (!text) return 0;
  std::string pid = chomp(*text);
  while (!pid.empty() && pid.back() == ' ') pid.pop_back();
  // The lower limit of 2 keeps out 0, which kill(2) takes as the caller's own process group, and
  // init. EPERM counts as alive, since the process exists but belongs to another user.
  if (std::optional<long long> p = int_value(pid, 2, 0x7fffffff)) {
    if (send_signal(static_cast<pid_t>(*p), 0) == 0 || errno == EPERM) return 1;
  }
  // Reached for a dead process and for text that is no usable pid alike.
  remove_file(marker);
  return 0;
}

int set_mtu(std::string_view ifname, int mtu) {
  if (!ifname_ok(ifname)) return -1;
  ifreq ifr;
  fill_ifreq(ifr, ifname);
  ifr.ifr_mtu = mtu;
  return ifreq_ioctl(SIOCSIFMTU, ifr);
}

int get_mtu(std::string_view ifname) {
  if (!ifname_ok(ifname)) return -1;
  ifreq ifr;
  fill_ifreq(ifr, ifname);
  if (ifreq_ioctl(SIOCGIFMTU, ifr) < 0) return -1;
  return ifr.ifr_mtu;
}

std::string get_ifaddr(std::string_view ifname) { return addr_ioctl(SIOCGIFADDR, ifname); }
std::string get_dstaddr(std::string_view ifname) { return addr_ioctl(SIOCGIFDSTADDR, ifname); }
