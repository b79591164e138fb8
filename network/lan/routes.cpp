// Default routes from the LAN and WAN gateways, the static routes of
// `static_route`, the policy rules of `pbr_rule`, and the route scripts the
// DHCP clients leave behind.
//
// Route and rule fields are settings: each is checked for its own type and
// the command goes to `ip` as an argument vector. An entry with a bad field
// is left out whole (a route that lost its "table 100" would land in main).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "network/lan/lan.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

constexpr std::string_view route_seps = "><:,";
// Longer entries are not ours: the configuration interface writes less.
constexpr size_t max_entry = 511;

constexpr const char *pbr_old = "/tmp/pbr_old";
constexpr const char *route_scripts[] = {"/tmp/tvrouting", "/tmp/udhcpstaticroutes"};
// A route script is a few route commands. One that hangs must not hold up
// every caller of set_routes (the WAN's done event among them).
constexpr int route_script_timeout_s = 30;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The option flags: hexadecimal, as "%X" reads them; absent or empty is 0.
std::optional<unsigned long> hex_flags(const std::optional<std::string> &field) {
  if (!field || field->empty()) return 0;
  std::string_view v = *field;
  if (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
  if (v.empty() || v.size() > 8) return std::nullopt;
  for (char c : v)
    if (!is_hex_digit(c)) return std::nullopt;
  return std::stoul(std::string(v), nullptr, 16);
}

// A number ip reads, decimal or 0x-hex, within 32 bits.
bool valid_u32(std::string_view v) {
  if (v.starts_with("0x")) {
    v.remove_prefix(2);
    if (v.empty() || v.size() > 8) return false;
    for (char c : v)
      if (!is_hex_digit(c)) return false;
    return true;
  }
  return valid_int(v, 0, 4294967295LL);
}

// A name from one of iproute2's tables (rt_tables, rt_realms, rt_dsfield,
// protocols): a letter, then letters, digits, '_' and '-'.
bool valid_table_name(std::string_view v) {
  if (v.empty() || v.size() > 31) return false;
  if (!((v[0] >= 'a' && v[0] <= 'z') || (v[0] >= 'A' && v[0] <= 'Z'))) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '-'))
      return false;
  return true;
}

bool valid_table(std::string_view v) { return valid_int(v, 0, 4294967295LL) || valid_table_name(v); }

bool valid_scope(std::string_view v) {
  return v == "global" || v == "site" || v == "link" || v == "host" || v == "nowhere" ||
         valid_int(v, 0, 255);
}

// An address selector of a rule: "all", an address or a network.
bool valid_rule_prefix(std::string_view v) { return v == "all" || valid_ipv4_cidr(v); }

bool valid_tos(std::string_view v) {
  if (v.starts_with("0x")) return v.size() >= 3 && v.size() <= 4 && is_hex_digit(v[2]) &&
                                  (v.size() == 3 || is_hex_digit(v[3]));
  return valid_int(v, 0, 255) || valid_table_name(v);
}

// "value" or "value/mask".
bool valid_fwmark(std::string_view v) {
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return valid_u32(v);
  return valid_u32(v.substr(0, slash)) && valid_u32(v.substr(slash + 1));
}

bool valid_realm(std::string_view v) { return valid_int(v, 0, 65535) || valid_table_name(v); }

// "realm" or "from/to".
bool valid_realms(std::string_view v) {
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return valid_realm(v);
  return valid_realm(v.substr(0, slash)) && valid_realm(v.substr(slash + 1));
}

bool valid_rule_type(std::string_view v) {
  return v == "unicast" || v == "blackhole" || v == "unreachable" || v == "prohibit" ||
         v == "nat";
}

bool valid_ipproto(std::string_view v) { return valid_int(v, 0, 255) || valid_table_name(v); }

// A port or "first-last" (':' cannot occur: it separates the fields).
bool valid_rule_port(std::string_view v) { return valid_port(v) || (v.find('-') != v.npos && valid_port_range(v)); }

struct selector {
  unsigned long bit;
  int field;  // 0: none
  const char *word;
  bool (*check)(std::string_view);
  const char *type;
};

// In the order ip is given them; "oif" follows "iif".
constexpr selector selectors[] = {
    {0x1, 0, "not", nullptr, nullptr},
    {0x2, 1, "from", valid_rule_prefix, "IPv4 network"},
    {0x4, 2, "to", valid_rule_prefix, "IPv4 network"},
    {0x8, 3, "priority", valid_u32, "rule priority"},
    {0x10, 4, "tos", valid_tos, "TOS value"},
    {0x20, 5, "fwmark", valid_fwmark, "firewall mark"},
    {0x40, 6, "realms", valid_realms, "realm"},
    {0x80, 7, "table", valid_table, "routing table"},
    {0x100, 8, "suppress_prefixlength", [](std::string_view v) { return valid_prefix_len(v, 32); },
     "prefix length"},
    {0x200, 9, "iif", valid_ifname, "interface name"},
    {0x8000, 15, "oif", valid_ifname, "interface name"},
    {0x400, 10, "nat", valid_ipv4, "IPv4 address"},
    {0x800, 11, "type", valid_rule_type, "rule type"},
    {0x1000, 12, "ipproto", valid_ipproto, "IP protocol"},
    {0x2000, 13, "sport", valid_rule_port, "port or port range"},
    {0x4000, 14, "dport", valid_rule_port, "port or port range"},
};

bool entry_too_long(const char *key, std::string_view entry) {
  if (entry.size() <= max_entry) return false;
  check_failed(key, entry, strprintf("entry of at most %zu characters", max_entry));
  return true;
}

std::string joined(const argv_t &argv) {
  std::string line;
  for (const std::string &a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

int run_logged(const argv_t &argv) {
  kv_debug(0, "%s\n", joined(argv).c_str());
  return _evalpid(argv, nullptr, 0, nullptr);
}

void replace_default_route(const std::string &gw) {
  route_del("", 0, "", "", "");
  route_add("", 0, "", gw, "");
}

// A gateway setting that names one: empty and 0.0.0.0 both mean none.
std::optional<std::string> gateway_setting(const char *key) {
  std::optional<std::string> gw = setting_checked(key, valid_ipv4, "IPv4 address");
  if (!gw || !usable_gateway(*gw)) return std::nullopt;
  return gw;
}

void set_default_routes() {
  if (auto lan = gateway_setting("lan_gateway")) replace_default_route(*lan);
  std::string proto = nvram_safe_get("wan_proto");
  const char *key = proto == "pptp" ? "pptp_get_ip" : proto == "l2tp" ? "l2tp_get_ip" : "wan_gateway";
  if (proto == "disabled") return;
  if (auto wan = gateway_setting(key)) replace_default_route(*wan);
}

int apply_static_routes() {
  int r = 0;
  for (const std::string &entry : split_words(nvram_safe_get("static_route"))) {
    if (entry_too_long("static_route", entry)) continue;
    auto argv = static_route_argv(entry);
    if (!argv) continue;
    // A route to 0.0.0.0 in the main table is the default route.
    auto dst = getentrybyidx_d(entry, 0, route_seps);
    auto flags = hex_flags(getentrybyidx_d(entry, 6, route_seps));
    if (*dst == "0.0.0.0" && !(*flags & 4)) replace_default_route(*getentrybyidx_d(entry, 2, route_seps));
    r = run_logged(*argv);
  }
  return r;
}

// Root runs these: only a regular file that root owns and only root may
// change, reached without a symlink.
bool trusted_script(const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    kv_loginfo("set_routes", "not running %s: not a regular file that only root can change",
               path);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> static_route_argv(std::string_view entry) {
  auto field = [&](int i) { return getentrybyidx_d(entry, i, route_seps); };
  auto dst = field(0), mask = field(1), gw = field(2), metric = field(3), dev = field(4);
  if (!dst || !mask || !gw || !metric || !dev) return std::nullopt;

  auto bad = [&](std::string_view value, std::string_view type) {
    check_failed("static_route", value, type);
    return std::nullopt;
  };
  if (!valid_ipv4(*dst)) return bad(*dst, "IPv4 address");
  if (!valid_ipv4_netmask(*mask)) return bad(*mask, "netmask");
  if (!valid_ipv4(*gw)) return bad(*gw, "IPv4 address");
  if (!valid_int(*metric, 0, 4294967295LL)) return bad(*metric, "metric");
  if (*dev != "any" && !valid_ifname(*dev)) return bad(*dev, "interface name");
  auto flags = hex_flags(field(6));
  if (!flags) return bad(*field(6), "hexadecimal flag word");
  if (*dst == "0.0.0.0" && *gw == "0.0.0.0") return std::nullopt;

  argv_t argv{"ip", "route", "add", "to", *dst + "/" + std::to_string(getmask(*mask))};
  if (*gw != "0.0.0.0") argv.insert(argv.end(), {"via", *gw});
  if (*dev != "any") argv.insert(argv.end(), {"dev", *dev});
  if (*metric != "0") argv.insert(argv.end(), {"metric", *metric});

  struct option {
    unsigned long bit;
    int field;
    const char *word;
    bool (*check)(std::string_view);
    const char *type;
  };
  static constexpr option options[] = {
      {1, 7, "src", valid_ipv4, "IPv4 address"},
      {2, 8, "scope", valid_scope, "route scope"},
      {4, 9, "table", valid_table, "routing table"},
      {8, 10, "mtu", [](std::string_view v) { return valid_int(v, 68, 65535); }, "MTU"},
      {16, 11, "advmss", [](std::string_view v) { return valid_int(v, 1, 65535); }, "MSS"},
  };
  for (const option &o : options) {
    if (!(*flags & o.bit)) continue;
    auto v = field(o.field);
    if (!v || v->empty()) continue;
    if (!o.check(*v)) return bad(*v, o.type);
    argv.insert(argv.end(), {o.word, *v});
  }
  return argv;
}

std::optional<std::vector<std::string>> policy_rule_selector(std::string_view entry) {
  auto flags = hex_flags(getentrybyidx(entry, 0));
  if (!flags) {
    check_failed("pbr_rule", *getentrybyidx(entry, 0), "hexadecimal flag word");
    return std::nullopt;
  }
  std::vector<std::string> sel;
  for (const selector &s : selectors) {
    if (!(*flags & s.bit)) continue;
    if (s.field == 0) {
      sel.push_back(s.word);
      continue;
    }
    auto v = getentrybyidx_d(entry, s.field, route_seps);
    if (!v || v->empty()) continue;
    if (!s.check(*v)) {
      check_failed("pbr_rule", *v, s.type);
      return std::nullopt;
    }
    sel.push_back(s.word);
    sel.push_back(*v);
  }
  return sel;
}

void apply_policy_rules(std::string_view verb, std::string_view list) {
  if (verb != "add" && verb != "del") return;
  for (const std::string &entry : split_words(list, " \t\r\n")) {
    if (entry_too_long("pbr_rule", entry)) continue;
    auto sel = policy_rule_selector(entry);
    if (!sel || sel->empty()) continue;
    // Deleting first keeps an identical rule from being added twice.
    if (verb == "add") {
      argv_t del{"ip", "rule", "del"};
      del.insert(del.end(), sel->begin(), sel->end());
      run_logged(del);
    }
    argv_t argv{"ip", "rule", std::string(verb)};
    argv.insert(argv.end(), sel->begin(), sel->end());
    run_logged(argv);
  }
}

int start_set_routes() {
  set_default_routes();
  int r = apply_static_routes();

  if (auto old = read_file(pbr_old)) {
    if (!old->empty()) apply_policy_rules("del", *old);
    remove_file(pbr_old);
  }
  apply_policy_rules("add", nvram_safe_get("pbr_rule"));

  for (const char *script : route_scripts)
    if (trusted_script(script))
      r = _evalpid({"sh", script}, nullptr, route_script_timeout_s, nullptr);
  return r;
}
