// IPv6: the kernel switch, the DHCPv6 client that obtains the delegated
// prefix, its state script, the DHCPv6 server and router advertisements on
// the LAN.
#include "network/wan/ipv6.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"

namespace {

// The start functions write these files before they launch a daemon, and the same path goes on the
// command line with -c or -C, so the writer and the daemon stay in step through the constant.
constexpr const char *kClientConf = "/tmp/dhcp6c.conf";
constexpr const char *kServerConf = "/tmp/dhcp6s.conf";
constexpr const char *kRadvdConf = "/tmp/radvd.conf";
constexpr const char *kClientDuid = "/var/dhcp6c_duid";
constexpr const char *kServerDuid = "/var/dhcp6s_duid";

constexpr const char *kModules =
    "ipv6 tunnel4 ip_tunnel sit xfrm_algo esp6 ah6 mip6 tunnel6 ip6_tunnel xfrm6_mode_beet "
    "xfrm6_mode_ro xfrm6_mode_transport xfrm6_mode_tunnel xfrm6_tunnel xfrm_ipcomp ipcomp6";
// ipv6 comes last because the kernel refuses to unload a module that others still use.
constexpr const char *kModulesDown =
    "ipcomp6 xfrm6_tunnel xfrm6_mode_tunnel xfrm6_mode_transport xfrm6_mode xfrm6_mode_beet "
    "ip6_tunnel tunnel6 mip6 ah6 esp6 ipv6";

// radvd refuses a RDNSS block of more than three servers.
constexpr size_t kRdnssPerBlock = 3;
// The interface list of the delegation and its words, as the client's
// parser bounds them.
constexpr size_t kIfListMax = 127;
constexpr size_t kIfWordMax = 31;
// A raw DHCPv6 option holds at most 65535 bytes; the firmware's client
// takes far less, so longer values are refused rather than cut.
constexpr size_t kRawOptionMax = 255;

bool ipv6_on() { return nvram_match("ipv6_enable", "1"); }

// The interface whose router advertisements the kernel takes.
std::string ra_interface() {
  // With the uplink disabled the router is an ordinary host on the LAN side, so that interface
  // listens instead. An empty result means no usable name, and callers then skip the accept_ra
  // write.
  if (nvram_match("wan_proto", "disabled"))
    return setting_checked("lan_ifname", valid_ifname, "interface name").value_or("");
  return safe_get_wan_face();
}

// The old file goes first, so a MAC that does not parse leaves no DUID behind rather than one made
// from an earlier address.
void write_duid(const char *path, std::string_view mac) {
  remove_file(path);
  std::string bytes = duid_bytes(mac);
  if (!bytes.empty()) write_file(path, bytes, 0644);
}

// Puts a colon between bytes: "000b0011" becomes "00:0b:00:11". The loop bound needs two digits
// per step, so a lone last digit is not written.
std::string hex_pairs(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// "HH:LL" of the length, then ":%02X" per byte.
std::string length_and_bytes(std::string_view v) {
  // High byte of the length first: "abc" gives "00:03:61:62:63".
  std::string out = strprintf("%02X:%02X", static_cast<unsigned>((v.size() >> 8) & 0xff),
                              static_cast<unsigned>(v.size() & 0xff));
  // unsigned char matters: a negative char would be widened with its sign, and the byte E9 would
  // print as FFFFFFE9.
  for (unsigned char c : v) out += strprintf(":%02X", c);
  return out;
}

bool raw_hex_ok(std::string_view v) { return valid_hex_bytes(v, kRawOptionMax); }
// Only the length counts, as length_and_bytes writes the value in hex: a quote or semicolon in it
// cannot end the config statement.
bool raw_text_ok(std::string_view v) { return v.size() <= kRawOptionMax; }

// Option 6 is sent regardless of the settings; the others only when their setting passes its
// check. The first two settings are already hex strings and just get colons, the last two are
// plain text and get a length prefix.
std::string auth_lines() {
  std::string out = "send raw-option 6 00:0b:00:11:00:17:00:18;\n";
  if (auto v = setting_checked("dhcp6c_authentication", raw_hex_ok, "hex byte string"))
    out += "send raw-option 11 " + hex_pairs(*v) + ";\n";
  if (auto v = setting_checked("dhcp6c_clientid", raw_hex_ok, "hex byte string"))
    out += "send raw-option 1 " + hex_pairs(*v) + ";\n";
  if (auto v = setting_checked("dhcp6c_vendorclass", raw_text_ok, "option of at most 255 bytes"))
    out += "send raw-option 16 00:00:04:0e:" + length_and_bytes(*v) + ";\n";
  if (auto v = setting_checked("dhcp6c_userclass", raw_text_ok, "option of at most 255 bytes"))
    out += "send raw-option 15 " + length_and_bytes(*v) + ";\n";
  return out;
}

// The LAN interfaces that get a sub-prefix, each a valid interface name.
std::vector<std::string> delegated_interfaces() {
  if (nvram_match("dhcp6c_custom", "0")) return {"br0"};
  std::string list = nvram_safe_get("dnsipv6_interfaces");
  if (list.size() > kIfListMax) list.resize(kIfListMax);
  std::vector<std::string> out;
  // The order of the words is kept, because dhcp6c_conf_text numbers the sub-prefixes by position.
  for (const std::string &w : split_words(list)) {
    if (w.size() <= kIfWordMax && valid_ifname(w))
      out.push_back(w);
    else
      check_failed("dnsipv6_interfaces", w, "interface name");
  }
  return out;
}

// The words of a blank-separated list that pass; each refused one logged.
std::string checked_words(std::string_view key, const char *value, value_check check,
                          std::string_view type) {
  // Words are joined again by single blanks, so a list that differs only in its spacing does not
  // look like a change to set_if_changed.
  std::string out;
  for (const std::string &w : split_words(chomp(value))) {
    if (!check(w)) {
      check_failed(key, w, type);
      continue;
    }
    out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

// A peer's list: nullopt when unset, and when nothing in it passes.
std::optional<std::string> env_list(const char *name, value_check check, std::string_view type) {
  const char *v = getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string words = checked_words(name, v, check, type);
  // An empty list becomes nullopt, so set_if_changed removes the key instead of storing an empty
  // value.
  if (words.empty()) return std::nullopt;
  return words;
}

// An explicit ipv6_mtu wins; otherwise the value follows the uplink. 1280 is the smallest MTU IPv6
// permits on a link.
int radvd_mtu() {
  if (auto v = setting_checked("ipv6_mtu", [](std::string_view s) { return valid_int(s, 1280, 65535); },
                               "MTU of 1280 to 65535"))
    return static_cast<int>(*int_value(*v, 1280, 65535));
  // wan_mtu's own default when unset; the tunnel types carry 20 bytes more.
  int wan = static_cast<int>(setting_int("wan_mtu", 1300, 65535, 1500));
  return nvram_match("ipv6_typ", "ipv6native") ? wan : wan - 20;
}

}  // namespace

// A stored 0 passes the range check but is taken as 64, so callers never see a zero length.
int ipv6_prefix_len() {
  int len = static_cast<int>(setting_int("ipv6_pf_len", 0, 128, 64));
  return len == 0 ? 64 : len;
}

// Returns the network part of an address in inet_ntop's short form, or nullopt when the address
// does not parse. The trailing "::" this usually leaves is what dhcp6s_conf_text appends its pool
// ends to.
std::optional<std::string> ipv6_prefix_of(std::string_view addr, int len) {
  in6_addr a{};
  if (!valid_ipv6(addr) || inet_pton(AF_INET6, std::string(addr).c_str(), &a) != 1) return std::nullopt;
  // Clears the bits from len to 127, counted from the top bit of byte 0. For len 60 the first is
  // byte 7, mask 0x08, so a byte 7 of 0xab becomes 0xa0. A negative len clears the whole address;
  // 128 or more clears nothing.
  for (int bit = len < 0 ? 0 : len; bit < 128; bit++) a.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text);
}

// Builds the DUID file: a two-byte length, four fixed bytes, then the six MAC bytes, 12 in all.
// The length of 10 does not count itself. An unparsable MAC gives an empty string, which
// write_duid takes as nothing to write.
std::string duid_bytes(std::string_view mac) {
  auto m = mac_parse(mac);
  if (!m) return {};
  uint16_t len = 10;  // native order: the client reads it as a host integer
  std::string out(reinterpret_cast<const char *>(&len), 2);
  // The explicit 4 is needed: the literal starts with a NUL, and without a length the string would
  // be empty.
  out += std::string("\x00\x03\x00\x01", 4);
  // Highest byte first, so the MAC appears in its written order.
  for (int shift = 40; shift >= 0; shift -= 8) out += static_cast<char>((*m >> shift) & 0xff);
  return out;
}

// Finds the interface's first address that is neither link-local nor loopback; unique local ones
// count as such too. With any_scope the first link-local or loopback address serves as fallback.
// Empty when the lookup fails or nothing fits.
std::string getifaddr6(std::string_view ifname, bool any_scope) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string global, any;
  // The search ends through the loop condition, not a return, so the list is freed on this path as
  // well.
  for (struct ifaddrs *p = list; p != nullptr && global.empty(); p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET6 || p->ifa_name == nullptr ||
        ifname != p->ifa_name)
      continue;
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(p->ifa_addr);
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
      if (any.empty()) any = text;
    } else {
      global = text;
    }
  }
  freeifaddrs(list);
  return !global.empty() || !any_scope ? global : any;
}

// Brings one nvram key in line with value, where nullopt means the key should not exist. Returns 1
// only when it had to write or unset, which lets dhcp6c_state_main collect the results and skip
// needless restarts.
int set_if_changed(std::string_view key, const std::optional<std::string> &value) {
  if (!value) {
    if (!nvram_exists(key)) return 0;
    nvram_unset(key);
    return 1;
  }
  if (nvram_get(key) == value) return 0;
  nvram_set(key, *value);
  return 1;
}

std::optional<std::string> radvd_conf_text() {
  auto lan = setting_checked("lan_ifname", valid_ifname, "interface name");
  if (!lan) return std::nullopt;
  // Managed means dhcp6s has addresses to give, from a range or from fixed hosts. It turns
  // AdvManagedFlag on and AdvAutonomous off, so LAN hosts ask the server instead of forming their
  // own address.
  const bool managed = nvram_match("dhcp6s_enable", "1") &&
                       (nvram_match("dhcp6s_seq_ips", "1") || !nvram_empty("dhcp6s_hosts"));
  const bool to4 = nvram_match("ipv6_typ", "ipv6to4");
  // With no stored prefix "::" stays, which radvd reads as the prefixes of the interface's own
  // addresses. For 6to4 radvd fills the first 48 bits from the IPv4 address of Base6to4Interface,
  // and the 1 remains as the subnet number.
  std::string prefix = "::";
  if (to4)
    prefix = "0:0:0:1::";
  else if (auto p = setting_checked("ipv6_prefix", valid_ipv6, "IPv6 prefix"))
    prefix = *p;
  std::string base;
  if (to4) {
    std::string face = safe_get_wan_face();
    if (!face.empty()) base = "  Base6to4Interface " + face + ";\n";
  }
  // Advertisements come at most 10 seconds apart, well inside the 20 and 30 second lifetimes, so a
  // live prefix keeps being renewed while a replaced one soon expires on the hosts.
  std::string out = strprintf(
      "interface %s\n{\n IgnoreIfMissing on;\n AdvSendAdvert on;\n MinRtrAdvInterval 3;\n"
      " MaxRtrAdvInterval 10;\n AdvHomeAgentFlag off;\n AdvManagedFlag %s;\n AdvOtherConfigFlag on;\n"
      " AdvLinkMTU %d;\n prefix %s/64 \n {\n  AdvOnLink on;\n  AdvAutonomous %s;\n"
      "  AdvValidLifetime 30;\n  AdvPreferredLifetime 20;\n%s };\n",
      lan->c_str(), managed ? "on" : "off", radvd_mtu(), prefix.c_str(), managed ? "off" : "on",
      base.c_str());
  std::vector<std::string> dns = get_dns_list(2);
  // Four servers give one block of three and one of a single server; an empty list writes no RDNSS
  // at all.
  for (size_t i = 0; i < dns.size(); i += kRdnssPerBlock) {
    out += " RDNSS";
    for (size_t j = i; j < dns.size() && j < i + kRdnssPerBlock; j++) out += " " + dns[j];
    out += "{};\n";
  }
  out += "};\n";
  return out;
}

std::string dhcp6c_conf_text(std::string_view face) {
  const int len = ipv6_prefix_len();
  std::string out = strprintf(
      "interface %s {\n send ia-pd 0;\n send rapid-commit;\n request domain-name-servers;\n"
      " script \"/sbin/dhcp6c-state\";\n",
      std::string(face).c_str());
  // These lines belong inside the interface block, so they must come before the closing brace
  // written next.
  if (nvram_match("wan_proto", "dhcp_auth")) out += auth_lines();
  out += strprintf("};\nid-assoc pd 0 {\nprefix ::/%d infinity;\n", len);
  int n = 0;
  // sla-len fills the delegated prefix up to 64 bits: a /56 gives 8, a /64 gives 0. Anything
  // longer than 64 also gets 0, as the difference would be negative.
  for (const std::string &ifname : delegated_interfaces())
    out += strprintf(" prefix-interface %s {\n  sla-id %d;\n  sla-len %d;\n };\n", ifname.c_str(), n++,
                     len > 64 ? 0 : 64 - len);
  out += "};\nid-assoc na 0 { };\n";
  return out;
}

std::string dhcp6s_conf_text(std::string_view lan_ifname) {
  std::string out = "option refreshtime 900;\n";
  out += "option domain-name-servers";
  // With dnsmasq on, the router itself is the DNS server. A link-local address is accepted here,
  // so clients can be given one before a prefix has been delegated.
  if (nvram_match("dnsmasq_enable", "1")) {
    std::string addr = getifaddr6(lan_ifname, true);
    if (!addr.empty()) out += " " + addr;
  } else {
    // The server hands out IPv6 servers only: it refuses an IPv4 one.
    for (const std::string &s : get_dns_list(2)) out += " " + s;
  }
  out += ";\n";
  if (auto d = setting_checked("ipv6_get_domain", valid_domain, "domain name"))
    out += "option domain-name \"" + *d + "\";\n";
  out += "\ninterface " + std::string(lan_ifname) + " {\n";
  std::optional<std::string> first, last;
  if (nvram_match("dhcp6s_seq_ips", "1")) {
    if (auto p = setting_checked("ipv6_prefix", valid_ipv6, "IPv6 prefix")) {
      // The pool ends are made by appending text: "fd00:0:0:1::" gives "fd00:0:0:1::1000". A value
      // that ends in digits fails the check, since "fd00::1" would become "fd00::11000" with a
      // five-digit group.
      if (valid_ipv6(*p + "1000") && valid_ipv6(*p + "ffff")) {
        first = *p + "1000";
        last = *p + "ffff";
      } else {
        check_failed("ipv6_prefix", *p, "prefix ending in \"::\"");
      }
    } else {
      kv_loginfo("dhcp6s", "no delegated prefix yet: no address pool");
    }
  }
  // first and last are set together, so testing one is enough.
  if (first) {
    out += "\tallow rapid-commit;\n\taddress-pool pool1 30 86400;\n};\n";
    out += "pool pool1 {\n \t range " + *first + " to " + *last + ";\n};\n";
  } else {
    out += "\tallow rapid-commit;\n};\n";
  }
  // Goes in as stored, after the interface block is closed. A non-empty value also makes
  // radvd_conf_text announce managed addresses.
  std::string hosts = nvram_safe_get("dhcp6s_hosts");
  if (!hosts.empty()) out += "\n" + hosts + "\n";
  return out;
}

int start_ipv6() {
  std::string on = nvram_safe_get("ipv6_enable");
  if (on.empty() || on == "0") {
    writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
    return 0;
  }
  // The modules come first: the ipv6/conf entries written below exist only once the ipv6 module is
  // loaded.
  insmod(kModules);
  std::string ifname = ra_interface();
  // 2 makes the kernel take router advertisements even while it forwards; with 1 it would ignore
  // them once start_radvd turns forwarding on. It is set before IPv6 is enabled, so it already
  // holds when the interface comes up.
  if (!ifname.empty()) writeprocsysnet("ipv6/conf/" + ifname + "/accept_ra", "2");
  writeprocsysnet("ipv6/conf/all/disable_ipv6", "0");
  kv_loginfo("ipv6", "successfully started");
  return 0;
}

int stop_ipv6() {
  rmmod(kModulesDown);
  std::string ifname = ra_interface();
  // Back to the kernel's default, which takes advertisements only while not forwarding.
  if (!ifname.empty()) writeprocsysnet("ipv6/conf/" + ifname + "/accept_ra", "1");
  writeprocsysnet("ipv6/conf/all/disable_ipv6", "1");
  kv_loginfo("ipv6", "successfully stopped");
  return 0;
}

int start_dhcp6c() {
  if (!ipv6_on() || !nvram_match("ipv6_typ", "ipv6pd")) return 0;
  // Drops what the last delegation left, so old values are not served and the state script sees
  // the new ones as a change.
  for (const char *k : {"ipv6_prefix", "ipv6_rtr_addr", "ipv6_get_dns"}) nvram_safe_unset(k);
  std::string mac = getSystemMac();
  // 17 characters are one MAC in colon notation; whatever follows it is cut off.
  if (mac.empty()) mac = nvram_safe_get("et0macaddr_safe").substr(0, 17);
  write_duid(kClientDuid, mac);

  std::string face = safe_get_wan_face();
  if (nvram_match("dhcp6c_custom", "1")) {
    // The user's own text replaces the generated config. When none is stored, the file is left as
    // it is.
    if (nvram_exists("dhcp6c_conf")) writenvram("dhcp6c_conf", kClientConf);
  } else if (!face.empty()) {
    write_file(kClientConf, dhcp6c_conf_text(face));
  }
  if (face.empty()) {
    kv_loginfo("dhcp6c", "no WAN interface: the client is not started");
    return 0;
  }
  if (nvram_match("wan_priority", "1") && isvlan(face)) vlan_priority(face);
  if (nvram_match("dhcp6c_norelease", "1"))
    log_eval_va("dhcp6c", "-n", "-c", kClientConf, "-T", "LL", face);
  else
    log_eval_va("dhcp6c", "-c", kClientConf, "-T", "LL", face);
  return 0;
}

int stop_dhcp6c() {
  stop_process("dhcp6c", "daemon");
  return 0;
}

// Run by the DHCPv6 client through the script line of its config, with the new_ variables in the
// environment. It copies the LAN address and the server's answers to nvram, then restarts the
// dependent services if something differs.
int dhcp6c_state_main(int, char **) {
  std::optional<std::string> rtr;
  if (auto lan = setting_checked("lan_ifname", valid_ifname, "interface name")) {
    // Link-local addresses are refused here: without a routable LAN address rtr stays nullopt and
    // the key is unset.
    std::string addr = getifaddr6(*lan, false);
    if (!addr.empty()) rtr = addr;
  }
  int changed = set_if_changed("ipv6_rtr_addr", rtr);
  // Reads back the address stored just above, so it must follow that call. With a length of 64,
  // "fd00:0:0:1::1" yields the prefix "fd00:0:0:1::".
  if (auto stored = setting_checked("ipv6_rtr_addr", valid_ipv6, "IPv6 address"))
    changed |= set_if_changed("ipv6_prefix", ipv6_prefix_of(*stored, ipv6_prefix_len()));
  // |= evaluates its right side regardless, so the remaining keys are still updated after the
  // first change; a short-circuiting || would skip them.
  changed |= set_if_changed("ipv6_get_dns", env_list("new_domain_name_servers", valid_ipv6, "IPv6 address"));
  changed |= set_if_changed("ipv6_get_domain", env_checked("new_domain_name", valid_domain, "domain name"));
  changed |= set_if_changed("ipv6_get_sip_name", env_list("new_sip_name", valid_domain, "domain name"));
  changed |= set_if_changed("ipv6_get_sip_servers", env_list("new_sip_servers", valid_ipv6, "IPv6 address"));
  // A run that brings the same values leaves the daemons alone. Otherwise both are restarted,
  // since their configs are built from these keys.
  if (changed) {
    dns_to_resolv();
    stop_radvd();
    start_radvd();
    stop_dhcp6s();
    start_dhcp6s();
  }
  return 0;
}

int start_dhcp6s() {
  if (!ipv6_on() || !nvram_match("dhcp6s_enable", "1")) return 0;
  write_duid(kServerDuid, nvram_safe_get("lan_hwaddr"));
  auto lan = setting_checked("lan_ifname", valid_ifname, "interface name");
  if (nvram_match("dhcp6s_custom", "1")) {
    if (nvram_exists("dhcp6s_conf")) writenvram("dhcp6s_conf", kServerConf);
  } else {
    // Without a valid LAN name or a written config the server is not started, though the return
    // value is still 0.
    if (!lan || write_file(kServerConf, dhcp6s_conf_text(*lan)) != 0) return 0;
  }
  // The custom config needs this check as well, because the interface name is an argument of the
  // daemon.
  if (lan) log_eval_va("dhcp6s", "-c", kServerConf, *lan);
  return 0;
}

int stop_dhcp6s() {
  stop_process("dhcp6s", "daemon");
  return 0;
}

// Also applies a switched-off setting: a radvd that is still running is then stopped, which
// restart_radvd relies on.
int start_radvd() {
  if (!ipv6_on() || !nvram_match("radvd_enable", "1")) {
    stop_radvd();
    return 0;
  }
  // The kernel must route between LAN and uplink before radvd announces this device as a router.
  writeprocsysnet("ipv6/conf/all/forwarding", "1");
  if (nvram_match("radvd_custom", "1")) {
    writenvram("radvd_conf", kRadvdConf);
  } else {
    auto text = radvd_conf_text();
    if (!text || write_file(kRadvdConf, *text) != 0) return 0;
  }
  // A running radvd only rereads its config; a new one is launched when the reload reports
  // failure.
  if (reload_process("radvd") != 0) log_eval_va("radvd", "-C", kRadvdConf);
  return 0;
}

int stop_radvd() {
  stop_process("radvd", "daemon");
  // A pid file that outlives the process would name one that is gone.
  remove_file("/var/run/radvd.pid");
  return 0;
}

int restart_radvd() { return start_radvd(); }
