// The values of the uplink clients' events, read from their environment
// and checked by type. Pure: the environment is a lookup, nothing is
// stored or run, so the handlers and the fuzzers read events the same way.
#include <string>
#include <vector>

#include "network/wan/wan.h"
#include "platform/checks.h"
#include "platform/shell.h"

namespace {

bool ip_ok(std::string_view v) { return valid_ipv4(v) || valid_ipv6(v); }
// udhcpc reports the lease as an unsigned 32-bit count; 4294967295 is an
// infinite lease.
bool lease_ok(std::string_view v) { return valid_int(v, 0, 0xffffffffLL); }
bool text_ok(std::string_view v) { return valid_text(v) && v.size() <= 64; }
bool mtu_ok(std::string_view v) { return valid_int(v, 68, 65535); }
bool bytes_ok(std::string_view v) { return valid_int(v, 0, INT64_MAX); }

// The raw value without its trailing line ends; nullopt when unset.
std::optional<std::string> raw(const char *name, env_source env) {
  const char *v = env(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s = v;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// udhcpc lists every router the server offered; the first is the gateway.
std::optional<std::string> first_router(env_source env) {
  std::optional<std::string> v = raw("router", env);
  if (!v || v->empty()) return std::nullopt;
  std::vector<std::string> words = split_words(*v);
  if (!words.empty() && valid_ipv4(words[0])) return words[0];
  check_failed("router", *v, "IPv4 address");
  return std::nullopt;
}

// The servers that are addresses, blank-separated; the others are logged.
std::optional<std::string> dns_servers(env_source env) {
  std::optional<std::string> v = raw("dns", env);
  if (!v) return std::nullopt;
  std::string out;
  for (const std::string &w : split_words(*v, " \t")) {
    if (!ip_ok(w)) {
      check_failed("dns", w, "IP address");
      continue;
    }
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::optional<std::string> ppp_value(const char *name, env_source env, value_check check,
                                     std::string_view type) {
  return value_checked(name, env_nospace(name, env), check, type);
}

}  // namespace

std::optional<std::string> env_nospace(const char *name, env_source env) {
  const char *v = env(name);
  if (v == nullptr) return std::nullopt;
  std::string out;
  for (const char *p = v; *p != '\0' && out.size() < 127; p++)
    if (*p != ' ' && *p != '\t') out += *p;
  return out;
}

dhcp_event read_dhcp_event(env_source env) {
  dhcp_event ev;
  ev.ifname = env_checked("interface", valid_ifname, "interface name", env);
  ev.ip = env_checked("ip", valid_ipv4, "IPv4 address", env);
  ev.subnet = env_checked("subnet", valid_ipv4_netmask, "IPv4 netmask", env);
  ev.router = first_router(env);
  ev.dns = dns_servers(env);
  ev.domain = env_checked("domain", valid_domain, "domain name", env);
  ev.lease = env_checked("lease", lease_ok, "lease time", env);
  if (ev.lease) ev.lease_seconds = *int_value(*ev.lease, 0, 0xffffffffLL);
  return ev;
}

ppp_event read_ppp_event(env_source env, bool link_up) {
  ppp_event ev;
  if (!link_up) {
    // A counter that is no plain number counts 0.
    for (auto [name, out] : {std::pair{"BYTES_RCVD", &ev.bytes_rcvd}, std::pair{"BYTES_SENT", &ev.bytes_sent}})
      if (std::optional<std::string> v = env_checked(name, bytes_ok, "byte count", env))
        *out = *int_value(*v, 0, INT64_MAX);
    return ev;
  }
  ev.ifname = env_checked("IFNAME", valid_ifname, "interface name", env);
  ev.local = ppp_value("IPLOCAL", env, valid_ipv4, "IPv4 address");
  ev.remote = ppp_value("IPREMOTE", env, valid_ipv4, "IPv4 address");
  for (const char *name : {"DNS1", "DNS2"}) {
    if (std::optional<std::string> v = ppp_value(name, env, ip_ok, "IP address"))
      ev.dns += (ev.dns.empty() ? "" : " ") + *v;
  }
  ev.ac_name = ppp_value("AC_NAME", env, text_ok, "text");
  ev.srv_name = ppp_value("SRV_NAME", env, text_ok, "text");
  ev.mtu = ppp_value("MTU", env, mtu_ok, "MTU");
  return ev;
}
