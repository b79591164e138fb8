// The text of dnsmasq.conf, built from the settings and the facts the
// handler gathered. Nothing here writes files or runs programs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/dns/dns.h"
#include "network/dns/dns_helpers.h"
#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// Upper bound for the address count of the LAN range and of each extra pool, and for dhcp_num in
// the lease limit.
constexpr long long kMaxCount = 0xffffff;

// A list of listen addresses or interfaces. dnsmasq takes it comma
// separated; an item named twice is written once.
struct listen_list {
  // Kept in the order added, which is the order written to the file.
  std::vector<std::string> items;
  void add(const std::string &item) {
    // Empty items are dropped here, so callers can pass a failed lookup such as ipv6_of's ""
    // without testing it.
    if (item.empty()) return;
    for (const std::string &i : items)
      if (i == item) return;
    items.push_back(item);
  }
  std::string joined() const {
    std::string out;
    for (const std::string &i : items) {
      if (!out.empty()) out += ',';
      out += i;
    }
    return out;
  }
};

// dnsmasq's interface= takes a trailing '*' as a wildcard ("tun*").
bool valid_listen_ifname(std::string_view v) {
  // Only the star is taken off, so "tun*" is checked as "tun". A lone "*" keeps its star and is
  // checked as it stands.
  if (v.size() > 1 && v.back() == '*') v.remove_suffix(1);
  return valid_ifname(v);
}

// Takes the first entry for the interface whose address passes the check. The "" for no match is
// ignored by listen_list::add.
std::string ipv6_of(const dnsmasq_facts &facts, std::string_view ifname) {
  for (const auto &[name, addr] : facts.ipv6)
    if (name == ifname && valid_ipv6(addr)) return addr;
  return {};
}

// An extra DHCP pool of mdhcpd that is not "Off".
struct pool {
  std::string ifname;
  std::string state;    // "On" or "fwd"
  std::string ipaddr;   // valid, or "" when the interface has no address
  std::string netmask;  // valid, or ""
  // "On" pools with an address and valid fields serve DHCP.
  bool serves = false;
  // Last octet of the first address, 0 to 255; like count and lease it means something only when
  // serves is true.
  int first_host = 0;
  long long count = 0;
  // Minutes as checked digits, without a unit; pool_range_line appends the "m".
  std::string lease;
};

// Turns the mdhcpd entries into checked pools. A bad interface name drops the entry, while a bad
// address or range field only leaves ipaddr empty or serves false, so later code must test those
// two before using the rest.
std::vector<pool> read_pools() {
  std::vector<pool> out;
  if (!nvram_exists("mdhcpd_count")) return out;
  // The count only limits the loop. If it exceeds the number of entries, mdhcpd_field returns ""
  // for the surplus ones and the next test skips them.
  long long n = setting_int("mdhcpd_count", 0, 255, 0);
  for (int i = 0; i < n; i++) {
    std::string ifname = mdhcpd_field(0, i);
    std::string state = mdhcpd_field(1, i);
    if (ifname.empty() || state == "Off") continue;
    if (!valid_ifname(ifname)) {
      check_failed("mdhcpd", ifname, "interface name");
      continue;
    }
    pool p;
    p.ifname = ifname;
    p.state = state;
    std::string ip = nvram_safe_get(ifname + "_ipaddr");
    std::string mask = nvram_safe_get(ifname + "_netmask");
    // An interface with no address yet is not an error, so nothing is logged. The pool is kept
    // with an empty ipaddr, which stops it from listening or serving.
    if (ip.empty() || mask.empty()) {
      out.push_back(p);
      continue;
    }
    if (!valid_ipv4(ip)) {
      check_failed(ifname + "_ipaddr", ip, "IPv4 address");
    } else if (!valid_ipv4_netmask(mask)) {
      check_failed(ifname + "_netmask", mask, "IPv4 netmask");
    } else {
      // Both are set together and only after both passed, so a non-empty ipaddr also means a valid
      // netmask. pool_range_line relies on this when it parses them.
      p.ipaddr = ip;
      p.netmask = mask;
    }
    // A pool in another state, such as "fwd", keeps its address and is still listened on, but
    // never gets a range.
    if (state == "On" && !p.ipaddr.empty()) {
      std::string first = mdhcpd_field(2, i);
      std::string count = mdhcpd_field(3, i);
      std::string lease = mdhcpd_field(4, i);
      if (lease.empty()) lease = "3660";
      if (first.empty() || count.empty()) {
        // Missing fields: the pool serves nothing.
      } else if (!valid_int(first, 0, 255)) {
        check_failed("mdhcpd", first, "host number from 0 to 255");
      } else if (!valid_int(count, 1, kMaxCount)) {
        check_failed("mdhcpd", count, "number of addresses");
      } else if (!valid_int(lease, 0, 0x7fffffff)) {
        check_failed("mdhcpd", lease, "lease time in minutes");
      } else {
        // Set only after every field passed, so the conversions below cannot throw and the range
        // line can be built without further checks.
        p.serves = true;
        p.first_host = std::stoi(first);
        p.count = std::stoll(count);
        p.lease = lease;
      }
    }
    out.push_back(p);
  }
  return out;
}

// "first,last," of a pool of count addresses from first, the end carried
// into the higher octets but kept inside the subnet of first under mask:
// dnsmasq refuses a range that leaves its subnet, and would serve nothing.
// nullopt (logged) when even the first address is past the subnet's hosts.
std::optional<std::string> range_text(uint32_t first, long long count, uint32_t mask,
                                      const char *key) {
  // Computed in 64 bits so that a range near the top of the address space cannot wrap to a small
  // number and slip past the comparison below. Starting at host 100 with a count of 50, the last
  // host is 149.
  uint64_t last = uint64_t(first) + uint64_t(count) - 1;
  uint32_t net = first & mask;
  uint32_t bcast = net | ~mask;
  // /31 and /32 have no broadcast to keep clear of.
  uint32_t last_host = (~mask > 1) ? bcast - 1 : bcast;
  if (first > last_host) {
    kv_loginfo("dnsmasq", "%s: the pool starts at the broadcast address %s; left out", key,
               inet_text(first).c_str());
    return std::nullopt;
  }
  // In a /24, host 200 with a count of 100 would end at 299, which is host 43 of the next subnet;
  // the end is pulled back to host 254.
  if (last > last_host) {
    kv_loginfo("dnsmasq", "%s: the pool %s-%s runs past its subnet; clamped to %s", key,
               inet_text(first).c_str(), inet_text(uint32_t(last)).c_str(),
               inet_text(last_host).c_str());
    last = last_host;
  }
  // The trailing comma lets callers append the netmask directly.
  return inet_text(first) + "," + inet_text(uint32_t(last)) + ",";
}

// The LAN's interface and address, checked once for the whole file; ""
// when unset or failing.
struct lan_values {
  std::string ifname;
  std::string ipaddr;
};

lan_values read_lan() {
  lan_values v;
  v.ifname = setting_checked("lan_ifname", valid_ifname, "interface name").value_or("");
  v.ipaddr = setting_checked("lan_ipaddr", valid_ipv4, "IPv4 address").value_or("");
  return v;
}

// Builds the one line that says where dnsmasq listens, as interface names or as addresses. A
// hotspot is tested first, then the PPTP server, which switches to addresses; otherwise names are
// used. The extra pools are added last in every case, and listen_list removes repeats.
std::string listen_line(const dnsmasq_facts &facts, const std::vector<pool> &pools,
                        const lan_values &lanv) {
  const bool on_lan = dnsmasq_on_lan();
  const bool pptp = nvram_match("pptpd_enable", "1");
  const bool ipv6 = nvram_match("ipv6_enable", "1");
  const std::string &lan = lanv.ifname;
  listen_list list;
  std::string head;

  // Every other interface with an IPv4 address of its own.
  auto others = [&](bool addresses) {
    for (const std::string &ifname : facts.interfaces) {
      // The uplink is left out, and the LAN is added separately because it depends on
      // dnsmasq_on_lan().
      if (ifname == facts.wan_face || ifname == lan || !valid_ifname(ifname)) continue;
      std::string ip = nvram_safe_get(ifname + "_ipaddr");
      if (ip.empty() || ip == "0.0.0.0") continue;
      if (!addresses) {
        list.add(ifname);
      } else if (valid_ipv4(ip)) {
        list.add(ip);
      } else {
        check_failed(ifname + "_ipaddr", ip, "IPv4 address");
      }
    }
  };
  // Extra listen settings: comma or blank separated items of one type.
  auto extra = [&](const char *key, bool (*ok)(std::string_view), const char *type) {
    // Each item is checked by itself, so one bad item is logged and the others still take effect.
    for (const std::string &item : split_words(nvram_safe_get(key), ", \t")) {
      if (ok(item)) {
        list.add(item);
      } else {
        check_failed(key, item, type);
      }
    }
  };

  if (nvram_match("chilli_enable", "1") || nvram_match("hotss_enable", "1")) {
    head = "interface=";
    // With both hotspots enabled, the hotss interface is the one used.
    const char *key = nvram_match("hotss_enable", "1") ? "hotss_interface" : "chilli_interface";
    std::string hs = setting_checked(key, valid_ifname, "interface name").value_or("");
    list.add(hs);
    if (on_lan && hs != lan) list.add(lan);
  } else if (pptp) {
    head = "listen-address=";
    // With listen-address dnsmasq does not add loopback by itself, so it is listed for lookups
    // made on the router.
    list.add("127.0.0.1");
    if (on_lan) {
      list.add(lanv.ipaddr);
      if (ipv6) list.add(ipv6_of(facts, lan));
    }
    others(true);
    extra("dnsmasq_addlisten", [](std::string_view v) { return valid_ipv4(v) || valid_ipv6(v); },
          "IP address");
  } else {
    head = "interface=";
    if (on_lan) list.add(lan);
    others(false);
    extra("dnsmasq_addif", valid_listen_ifname, "interface name");
    extra("dnsmasq_addifvpn", valid_listen_ifname, "interface name");
  }

  for (const pool &p : pools) {
    // Without an address there is nothing to listen on. Pools that do not serve DHCP but have an
    // address are still included.
    if (p.ipaddr.empty()) continue;
    if (pptp) {
      list.add(p.ipaddr);
      if (ipv6) list.add(ipv6_of(facts, p.ifname));
    } else {
      list.add(p.ifname);
    }
  }
  return head + list.joined() + "\n";
}

// Builds the IPv6 DHCP and router advertisement lines for each listed interface. The range and the
// router lifetime are judged separately, so a bad range still leaves ra-param in place and a bad
// lifetime still leaves dhcp-range.
std::string ipv6_lines() {
  std::string out;
  std::string start = nvram_safe_get("dnsipv6_range_start");
  std::string end = nvram_safe_get("dnsipv6_range_end");
  bool range_ok = true;
  // The setting holds only the host part, so "::" is put in front to check it as a whole address:
  // "100" is tested as "::100".
  if (!valid_ipv6("::" + start)) {
    check_failed("dnsipv6_range_start", start, "IPv6 host part");
    range_ok = false;
  }
  if (!valid_ipv6("::" + end)) {
    check_failed("dnsipv6_range_end", end, "IPv6 host part");
    range_ok = false;
  }
  std::string lease = nvram_safe_get("dnsipv6_leasetime");
  // Zero stands for a lease without end; any other value is in minutes, so "1440" becomes "1440m".
  if (lease == "0") {
    lease = "infinite";
  } else if (valid_int(lease, 1, 0x7fffffff)) {
    lease += "m";
  } else {
    check_failed("dnsipv6_leasetime", lease, "lease time in minutes");
    range_ok = false;
  }
  std::string lifetime = nvram_safe_get("dnsipv6_ralifetime");
  bool lifetime_ok = lifetime.empty() || valid_int(lifetime, 0, 65535);
  if (!lifetime_ok) check_failed("dnsipv6_ralifetime", lifetime, "router lifetime in seconds");
  const char *mode = nvram_geti("dnsipv6_rastate") != 0 ? "slaac" : "ra-stateless";

  for (const std::string &ifname : split_words(nvram_safe_get("dnsipv6_interfaces"))) {
    if (!valid_ifname(ifname)) {
      check_failed("dnsipv6_interfaces", ifname, "interface name");
      continue;
    }
    // constructor: makes dnsmasq take the prefix from the interface's own address, which is why
    // start and end carry the host part only and the line survives a change of prefix.
    if (range_ok)
      out += strprintf("dhcp-range=::%s,::%s,constructor:%s,ra-names,%s,%s\n", start.c_str(),
                       end.c_str(), ifname.c_str(), mode, lease.c_str());
    if (lifetime_ok) out += strprintf("ra-param=%s%s%s\n", ifname.c_str(), ",10,", lifetime.c_str());
  }
  out += "enable-ra\n";
  out += "quiet-dhcp6\nquiet-ra\n";
  return out;
}

// Prefers a set wan_domain over wan_get_domain when the WAN's domain is wanted, else uses
// lan_domain. A name that is unset or fails its check gives no line.
std::string domain_line() {
  const char *key = "lan_domain";
  if (nvram_match("dhcp_domain", "wan"))
    key = nvram_safe_get("wan_domain").empty() ? "wan_get_domain" : "wan_domain";
  std::optional<std::string> domain = setting_checked(key, valid_domain, "domain name");
  return domain ? "domain=" + *domain + "\n" : std::string();
}

std::string dns_server_lines(const dnsmasq_facts &facts) {
  if (facts.dns_servers.empty()) return {};
  // Each address brings its own leading comma, so the lists attach directly to "dns-server". IPv6
  // addresses go in brackets, as dnsmasq expects in an option6 value.
  std::string v4, v6;
  for (const std::string &s : facts.dns_servers) {
    if (valid_ipv4(s)) {
      v4 += "," + s;
    } else if (valid_ipv6(s)) {
      v6 += ",[" + s + "]";
    } else {
      check_failed("wan_dns", s, "IP address");
    }
  }
  std::string out;
  if (nvram_match("ipv6_enable", "1") && nvram_match("dnsipv6_enable", "1"))
    out += "dhcp-option=option6:dns-server" + v6 + "\n";
  out += "dhcp-option=option:dns-server" + v4 + "\n";
  return out;
}

// The LAN's own pool line, or "" when a value it needs fails.
std::string lan_range_line(const std::string &lan) {
  // The settings are checked one after another and the first failure is logged and ends the line;
  // a wrong value never reaches the file.
  std::optional<uint32_t> start = inet_parse(nvram_safe_get("dhcp_start"));
  if (!start) {
    check_failed("dhcp_start", nvram_safe_get("dhcp_start"), "IPv4 address");
    return {};
  }
  std::string num = nvram_safe_get("dhcp_num");
  if (!valid_int(num, 1, kMaxCount)) {
    check_failed("dhcp_num", num, "number of addresses");
    return {};
  }
  std::string mask = nvram_safe_get("lan_netmask");
  if (!valid_ipv4_netmask(mask)) {
    check_failed("lan_netmask", mask, "IPv4 netmask");
    return {};
  }
  std::string lease = nvram_safe_get("dhcp_lease");
  if (!valid_int(lease, 0, 0x7fffffff)) {
    check_failed("dhcp_lease", lease, "lease time in minutes");
    return {};
  }
  if (lan.empty()) return {};
  // The mask passed valid_ipv4_netmask and num passed valid_int above, so dereferencing the parse
  // and converting the number need no further test.
  std::optional<std::string> range = range_text(*start, std::stoll(num), *inet_parse(mask), "dhcp_num");
  if (!range) return {};
  return "dhcp-range=" + lan + "," + *range + mask + "," + lease + "m\n";
}

// Call only for pools with serves set: both parses are dereferenced without a test and depend on
// the checks in read_pools.
std::string pool_range_line(const pool &p) {
  uint32_t ip = *inet_parse(p.ipaddr);
  uint32_t mask = *inet_parse(p.netmask);
  uint32_t first = ((ip & mask) & 0xffffff00u) | uint32_t(p.first_host);
  std::optional<std::string> range = range_text(first, p.count, mask, "mdhcpd");
  if (!range) return {};
  return "dhcp-range=" + p.ifname + "," + *range + p.netmask + "," + p.lease + "m\n";
}

// Writes one dhcp-host line per usable entry of the form mac=name=ip=lease. An entry with a
// missing part is skipped silently, one with a wrong part is logged, and neither stops the rest.
void static_lease_lines(dnsmasq_conf &conf) {
  long long n = setting_int("static_leasenum", 0, 100000, 0);
  if (n <= 0) return;
  std::vector<std::string> entries = split_words(nvram_safe_get("static_leases"));
  // Stops at the smaller of static_leasenum and the entries present, so a count that is too high
  // reads nothing past the list.
  for (long long i = 0; i < n && i < static_cast<long long>(entries.size()); i++) {
    const std::string &e = entries[i];
    std::optional<std::string> mac = getentrybyidx_d(e, 0, "=");
    std::optional<std::string> name = getentrybyidx_d(e, 1, "=");
    std::optional<std::string> ip = getentrybyidx_d(e, 2, "=");
    std::optional<std::string> lease = getentrybyidx_d(e, 3, "=");
    if (!mac || !name || !ip || mac->empty() || name->empty() || ip->empty()) continue;
    if (!valid_mac(*mac)) {
      check_failed("static_leases", *mac, "MAC address");
      continue;
    }
    if (!valid_hostname(*name)) {
      check_failed("static_leases", *name, "host name");
      continue;
    }
    if (!valid_ipv4(*ip)) {
      check_failed("static_leases", *ip, "IPv4 address");
      continue;
    }
    // An entry without a lease time gets a permanent lease.
    std::string time = "infinite";
    if (lease && !lease->empty()) {
      if (!valid_int(*lease, 0, 0x7fffffff)) {
        check_failed("static_leases", *lease, "lease time in minutes");
        continue;
      }
      time = *lease + "m";
    }
    conf.text += "dhcp-host=" + *mac + "," + *name + "," + *ip + "," + time + "\n";
    // Only entries that were really written are recorded; start_dnsmasq adds these to the host
    // table.
    conf.hosts.emplace_back(*name, *ip);
  }
}

// Writes everything that concerns serving DHCP. active covers the LAN's own pool only: the extra
// pools and the static leases are written without it, so a router with just extra pools still
// serves them.
void dhcp_block(const dnsmasq_facts &facts, const std::vector<pool> &pools,
                const lan_values &lanv, dnsmasq_conf &conf, bool active) {
  std::string &out = conf.text;
  if (nvram_match("dhcpd_usenvram", "1")) {
    // With leasefile-ro dnsmasq keeps no lease file of its own and leaves storing leases to the
    // script named on the next line.
    out += "leasefile-ro\n";
    out += strprintf("dhcp-script=%s\n", "/etc/lease_update.sh");
  } else {
    out += facts.jffs_leases ? "dhcp-leasefile=/jffs/dnsmasq.leases\n"
                             : "dhcp-leasefile=/tmp/dnsmasq.leases\n";
  }

  // The limit must cover everything that can be handed out at once. A LAN of 50 addresses with 5
  // static leases and one serving pool of 20 gives 75.
  long long max = 0;
  if (active)
    max += setting_int("dhcp_num", 0, kMaxCount, 0) + setting_int("static_leasenum", 0, 100000, 0);
  for (const pool &p : pools)
    if (p.serves) max += p.count;
  out += strprintf("dhcp-lease-max=%lld\n", max);

  const std::string &lan = lanv.ifname;
  // Option 3 is the default gateway. The interface name in front limits it to clients on that
  // interface, so each network is pointed at the router's address there.
  if (active && !lan.empty() && !lanv.ipaddr.empty())
    out += "dhcp-option=" + lan + ",3," + lanv.ipaddr + "\n";
  for (const pool &p : pools)
    if (p.serves) out += "dhcp-option=" + p.ifname + ",3," + p.ipaddr + "\n";

  std::optional<std::string> wins = setting_checked("wan_wins", valid_ipv4, "IPv4 address");
  if (wins && *wins != "0.0.0.0") out += "dhcp-option=44," + *wins + "\n";

  if (nvram_match("dns_dnsmasq", "0")) {
    // Port 0 turns off dnsmasq's DNS while DHCP goes on, so clients are given other servers to ask
    // instead.
    out += "port=0\n";
    out += dns_server_lines(facts);
  }
  if (nvram_match("auth_dnsmasq", "1")) out += "dhcp-authoritative\n";

  if (active) out += lan_range_line(lan);
  for (const pool &p : pools)
    if (p.serves) out += pool_range_line(p);
  static_lease_lines(conf);
}

}  // namespace

// With the relay on, encrypted DNS alone is enough to keep dnsmasq listening on the LAN.
bool dnsmasq_on_lan() { return nvram_match("dhcpfwd_enable", "0") || nvram_match("dns_crypt", "1"); }

// make_dnsmasq_conf applies the same three conditions, using the gathered client_bridge fact
// instead of getWET(); a change here has to be made there too.
bool dhcp_server_active() {
  if (!getWET().empty()) return false;
  return nvram_match("lan_proto", "dhcp") && nvram_match("dhcpfwd_enable", "0");
}

std::string mdhcpd_field(int field, int index) {
  // The setting is read and split again on every call, so the result reflects its current value.
  std::vector<std::string> entries = split_words(nvram_safe_get("mdhcpd"));
  if (index < 0 || index >= static_cast<int>(entries.size())) return {};
  return getentrybyidx(entries[index], field).value_or("");
}

std::vector<std::string> parse_block_list(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still handled; the text then becomes empty and the loop
    // ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // The comment is cut before trimming, so "name # note" comes out as "name". The trim also
    // takes a carriage return, so files with CRLF line ends work.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;
    if (valid_domain(line)) {
      out.emplace_back(line);
    } else {
      check_failed(key, line, "domain name");
    }
  }
  return out;
}

// Puts the file together from top to bottom. Pools and LAN values are read once at the start and
// shared by the listen line and the DHCP block, so both work from the same checked values and a
// bad one is not logged twice.
dnsmasq_conf make_dnsmasq_conf(const dnsmasq_facts &facts) {
  dnsmasq_conf conf;
  std::string &out = conf.text;
  std::vector<pool> pools = read_pools();
  lan_values lan = read_lan();

  out += listen_line(facts, pools, lan);
  out += "resolv-file=/tmp/resolv.dnsmasq\n";
  if (nvram_match("dnsmasq_strict", "1")) out += "strict-order\n";
  if (nvram_match("ipv6_enable", "1") && nvram_match("dnsipv6_enable", "1")) out += ipv6_lines();
  out += domain_line();

  const bool active = !facts.client_bridge && nvram_match("lan_proto", "dhcp") &&
                      nvram_match("dhcpfwd_enable", "0");
  // A positive mdhcpd_count is enough to enter the block, even when no pool turns out to serve.
  if (active || setting_int("mdhcpd_count", 0, 255, 0) > 0) {
    dhcp_block(facts, pools, lan, conf, active);
  } else if (nvram_match("dns_dnsmasq", "0")) {
    // No DNS is still no DNS when the router serves no DHCP.
    out += "port=0\n";
  }

  out += "bogus-priv\n";
  out += "conf-file=/etc/rfc6761.conf\n";
  out += "clear-on-reload\n";
  if (nvram_match("dnssec_proxy", "1")) out += "proxy-dnssec\n";
  if (nvram_match("dnsmasq_rc", "1")) out += "dhcp-rapid-commit\n";
  if (nvram_match("dnsmasq_no_dns_rebind", "1")) out += "stop-dns-rebind\n";
  if (nvram_match("dnsmasq_add_mac", "1")) out += "add-mac\n";
  // Option 252 carries the proxy configuration address; a bare newline tells clients that ask for
  // it that there is none.
  out += "dhcp-option=252,\"\\n\"\n";

  std::string options = nvram_safe_get("dnsmasq_options");
  // A value in the free-form options takes the place of the setting, so the same option is not
  // written twice. The same goes for dns-forward-max below.
  if (options.find("cache-size=") == std::string::npos)
    out += strprintf("cache-size=%lld\n", setting_int("dnsmasq_cachesize", 0, 10000000, 1500));
  if (options.find("dns-forward-max=") == std::string::npos)
    out += strprintf("dns-forward-max=%lld\n",
                     setting_int("dnsmasq_forward_max", 1, 10000000, 150));

  // A server line with a domain but no address makes dnsmasq answer for that domain from local
  // data only, so such lookups are not sent upstream.
  if (nvram_match("dnsmasq_ms_telemetry", "1"))
    for (const std::string &name : facts.ms_telemetry) out += "server=/" + name + "/\n";
  if (nvram_match("dnsmasq_ubnt_telemetry", "1"))
    for (const std::string &name : facts.ubnt_telemetry) out += "server=/" + name + "/\n";
  // All names share one line: a and b give "address=/a/b/", and with no address after the last
  // slash dnsmasq reports them as non-existent. The empty list is excluded because it would leave
  // a line without any name.
  if (nvram_match("dns_redirectdot", "1") && !facts.doh_canary.empty()) {
    out += "address=/";
    for (const std::string &name : facts.doh_canary) out += name + "/";
    out += "\n";
  }

  // Added last and exactly as stored, after all generated lines.
  out += options;
  return conf;
}
