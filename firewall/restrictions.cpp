// Access restrictions: up to 20 groups of LAN clients, each the chain
// grp_<n> that drops what it matches or hands it to advgrp_<n> for
// selective blocks. lan2wan jumps to the groups active now; cron switches
// timed groups at the edges of their windows (filter add|del n) and
// filtersync re-evaluates every window, e.g. after the clock changed.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "firewall/firewall.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/filter_services.h"
#include "platform/nvram.h"
#include "platform/timezone.h"

namespace {

// Builds the chains for the client groups from nvram and later links or unlinks them as time
// passes. build_group_chains writes the jumps, the chain contents, the crontab text and a list of
// linked groups into the ruleset, and write_group_state stores the last two as files. From then on
// switch_group changes the live table: under the firewall lock it updates the stored list, which
// also gives the place of the jump. Cron reaches it through filter_main, the resync through
// filtersync_main. The tod<n>_enabled flags tell the resync which timed groups were open at the
// last build or resync.
constexpr int kGroups = 20;
constexpr std::string_view kSep = "<&nbsp;>";
// xt_string refuses longer patterns, and the whole table with them.
constexpr size_t kStringMax = 128;

// The numbered key as a string, for log messages and for the nvram calls that take a finished
// name.
std::string key_of(const char *name, int n) { return strprintf("%s%d", name, n); }

// Items of a "<&nbsp;>"-separated list; with terminated_only, only those
// followed by a separator.
std::vector<std::string> sep_items(std::string_view v, bool terminated_only) {
  // "a<&nbsp;>b" gives "a" and "b", or just "a" with terminated_only. Empty items between two
  // separators are skipped.
  std::vector<std::string> out;
  while (!v.empty()) {
    size_t at = v.find(kSep);
    if (at == std::string_view::npos) {
      if (!terminated_only) out.emplace_back(v);
      break;
    }
    if (at > 0) out.emplace_back(v.substr(0, at));
    v.remove_prefix(at + kSep.size());
  }
  return out;
}

// Free text inside a quoted rule argument: printable, no quote or backslash.
bool quoted_text_ok(std::string_view key, std::string_view v, size_t max) {
  // A quote or backslash would end or alter the quoted argument and change the rest of the rule
  // line, so such a text is refused whole, not escaped.
  bool ok = !v.empty() && v.size() <= max && valid_text(v) && v.find_first_of("\"\\") == std::string_view::npos;
  if (!ok) check_failed(key, v, "text without quotes or backslashes, at most 128 bytes");
  return ok;
}

// Web lists count even when the group has no filter_rule; otherwise the rule has to begin with
// status 1 or 2.
bool restricts(int n) {
  std::string rule = nvram_nget("filter_rule%d", n);
  return !nvram_nget("filter_web_host%d", n).empty() || !nvram_nget("filter_web_url%d", n).empty() ||
         rule.starts_with("$STAT:1") || rule.starts_with("$STAT:2");
}

// One or two digits, "07" and "7" alike.
std::optional<int> small_number(std::string_view v, int max) {
  // The limit of two characters also keeps n at 99 or less, so the sum below cannot overflow.
  if (v.empty() || v.size() > 2) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// The result is hour times 100 plus minute: "7:05" gives 705 and "23:59" gives 2359. Such values
// compare in the order of the clock, but their difference is not a number of minutes.
std::optional<int> parse_hhmm(std::string_view v) {
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<int> h = small_number(v.substr(0, colon), 23), m = small_number(v.substr(colon + 1), 59);
  if (!h || !m) return std::nullopt;
  return *h * 100 + *m;
}

// A day list "1-5,0": the bit mask of its days 0-6; numbers above 6 are
// ignored. nullopt for anything else.
std::optional<unsigned> parse_days(std::string_view v) {
  // "1-5,0" sets bits 1 to 5 (0x3e) and bit 0, so the mask is 0x3f. A reversed range such as "5-1"
  // sets no bit and is not an error, so a valid list can still give the mask 0.
  if (v.empty()) return std::nullopt;
  unsigned mask = 0;
  for (const std::string &piece : split_words(v, ",")) {
    size_t dash = piece.find('-');
    // The limit is 99 and not 6, so that larger numbers pass the parser and are then ignored by
    // the loop.
    std::optional<int> a = small_number(piece.substr(0, dash), 99);
    std::optional<int> b = dash == std::string::npos ? a : small_number(piece.substr(dash + 1), 99);
    if (!a || !b) return std::nullopt;
    for (int d = *a; d <= *b && d <= 6; d++) mask |= 1u << d;
  }
  // Empty list elements are looked for in the raw text, so that the result does not depend on how
  // split_words treats them.
  if (v.front() == ',' || v.back() == ',' || v.find(",,") != std::string_view::npos) return std::nullopt;
  return mask;
}

// The router's local time, by its time_zone setting.
local_clock_t local_now() { return local_clock(router_timezone(), wall_time()); }

}  // namespace

std::optional<fw_window> parse_window(std::string_view key, std::string_view tod) {
  std::vector<std::string> w = split_words(tod);
  fw_window win;
  std::optional<int> start, end;
  std::optional<unsigned> days;
  // The order of the tests matters: w is indexed after its size is known to be 3. "22:00 6:30 1-5"
  // gives start 2200, end 630 and days 0x3e.
  if (w.size() == 3 && (start = parse_hhmm(w[0])) && (end = parse_hhmm(w[1])) && (days = parse_days(w[2]))) {
    win.start = *start;
    win.end = *end;
    win.days = *days;
    // A full day with the day list "0-0" is taken as every day, just like "0-6", although its mask
    // holds day 0 alone. The test needs the text of the list, as the mask cannot tell "0-0" from
    // "0".
    win.always = *start == 0 && *end == 2359 && (w[2] == "0-0" || w[2] == "0-6");
    return win;
  }
  check_failed(key, tod, "time window h:m h:m days");
  return std::nullopt;
}

// Returns 0 for closed, 1 for a window that never closes and 2 for a timed window that is open
// now. Callers need the difference: just state 2 sets the tod<n>_enabled flag.
int window_state(const fw_window &win, int now_hhmm, int wday) {
  if (win.always) return 1;
  // Adding 7 keeps the index valid for the day before day 0: -1 becomes 6.
  auto on = [&](int d) { return (win.days >> ((d + 7) % 7) & 1u) != 0; };
  // With 2200 to 630 on days 1-5, day 6 at 02:00 is open, because day 5 is set and 200 <= 630. Day
  // 0 at 23:00 is closed, as neither day 0 nor day 6 is set. Equal start and end take the second
  // form, which runs through to the next day.
  bool open = win.start < win.end ? on(wday) && win.start <= now_hhmm && now_hhmm <= win.end
                                  // Across midnight: the hours after it belong to the day before.
                                  : (on(wday) && now_hhmm >= win.start) || (on(wday - 1) && now_hhmm <= win.end);
  return open ? 2 : 0;
}

int schedule_state(int n) {
  std::string tod = nvram_nget("filter_tod%d", n);
  // A group without a schedule also gives 0. The resync leaves it linked, because the build has
  // cleared its flag.
  if (tod.empty()) return 0;
  std::optional<fw_window> win = parse_window(key_of("filter_tod", n), tod);
  if (!win) return 0;
  local_clock_t now = local_now();
  return window_state(*win, now.hour * 100 + now.minute, now.wday);
}

// Joins neighbouring days: 0x3e gives "1-5" and 0x45 gives "0,2,6". An empty mask gives an empty
// string, which would be a missing field in a cron line, so window_cron_lines returns before it
// gets here with one.
std::string cron_days(unsigned mask) {
  std::string out;
  for (int d = 0; d <= 6; d++) {
    if ((mask >> d & 1u) == 0) continue;
    int e = d;
    while (e < 6 && (mask >> (e + 1) & 1u) != 0) e++;
    if (!out.empty()) out += ',';
    out += e > d ? strprintf("%d-%d", d, e) : std::to_string(d);
    d = e;
  }
  return out;
}

std::string window_cron_lines(const fw_window &win, int n) {
  if (win.always || win.days == 0) return {};
  unsigned del_days = win.days;
  // A window that runs into the next day ends there.
  if (win.end <= win.start) del_days = ((win.days << 1) | (win.days >> 6)) & 0x7fu;
  // For 2200 to 630 on days 1-5 and group 3, the add line starts with "00 22 * * 1-5" and the del
  // line with "30  6 * * 2-6".
  return strprintf("%02d %2d * * %s root /sbin/filter add %d\n", win.start % 100, win.start / 100,
                   cron_days(win.days).c_str(), n) +
         strprintf("%02d %2d * * %s root /sbin/filter del %d\n", win.end % 100, win.end / 100,
                   cron_days(del_days).c_str(), n);
}

bool any_group_restricts() {
  for (int n = 1; n <= kGroups; n++)
    if (restricts(n)) return true;
  return false;
}

// Collects the match extensions that the settings may call for, without looking at the rules in
// detail. A service list asks for layer7 and ipp2p together, because the type of each service is
// known only once the definitions are read.
unsigned group_extensions() {
  unsigned wanted = 0;
  for (int n = 1; n <= kGroups; n++) {
    if (nvram_nget("filter_rule%d", n).empty()) continue;
    if (!nvram_nget("filter_mac_grp%d", n).empty()) wanted |= EXT_MAC_DESTINATION;
    if (!nvram_nget("filter_web_host%d", n).empty() || !nvram_nget("filter_web_url%d", n).empty())
      wanted |= EXT_WEBSTR;
    if (!nvram_nget("filter_port_grp%d", n).empty() || nvram_nmatch("1", "filter_p2p_grp%d", n))
      wanted |= EXT_LAYER7 | EXT_IPP2P;
  }
  return wanted;
}

namespace {

// Jumps with and without an interface restriction.
void group_rule(fw_ruleset &rs, const char *chain, int n, const std::vector<std::string> &ifs, const char *fmt,
                const std::string &a, const std::string &target) {
  // fmt must hold exactly one %s, which takes a. It is expanded first, so the two forms below
  // share the finished match.
  std::string match = strprintf(fmt, a.c_str());
  // An empty list means no restriction and gives one rule without -i; otherwise there is one rule
  // per interface.
  if (ifs.empty()) {
    ipt_line(rs, nullptr, "-A %s%d %s -j %s", chain, n, match.c_str(), target.c_str());
    return;
  }
  for (const std::string &i : ifs)
    ipt_line(rs, nullptr, "-A %s%d -i %s %s -j %s", chain, n, i.c_str(), match.c_str(), target.c_str());
}

void build_mac_group(fw_ruleset &rs, int n, const std::vector<std::string> &ifs, const std::string &target) {
  std::string key = key_of("filter_mac_grp", n);
  std::string macs = nvram_safe_get(key);
  if (macs.empty()) return;
  rs.actions.push_back({fw_action::modules, {"ipt_mac xt_mac"}});
  for (const std::string &mac : split_words(macs)) {
    if (!fw_check_mac(key, mac)) continue;
    group_rule(rs, "grp_", n, ifs, "-m mac --mac-source %s", mac, target);
    // The destination form catches the traffic towards the client. It needs the extension; without
    // it the group matches by source alone.
    if (fw_has_ext(rs, EXT_MAC_DESTINATION)) group_rule(rs, "grp_", n, ifs, "-m mac --mac-destination %s", mac, target);
  }
}

void build_ip_group(fw_ruleset &rs, std::string_view lan_prefix, int n, const std::vector<std::string> &ifs,
                    const std::string &target) {
  std::string key = key_of("filter_ip_grp", n);
  std::string prefix(lan_prefix);
  // A word is a host number ("12"), a range of host numbers ("10-20") or a range of full
  // addresses. A word that fits none of these is logged and skipped, and the others still apply.
  for (const std::string &word : split_words(nvram_safe_get(key))) {
    std::string blocks;
    size_t dash = word.find('-');
    if (dash != std::string::npos) {
      std::string a = word.substr(0, dash), b = word.substr(dash + 1);
      if (a.find('.') == std::string::npos || b.find('.') == std::string::npos) {
        std::optional<long long> ha = int_value(a, 0, 255), hb = int_value(b, 0, 255);
        if (!ha || !hb) {
          check_failed(key, word, "range of host numbers or addresses");
          continue;
        }
        if (*ha == 0 && *hb == 0) continue;
        a = prefix + a;
        b = prefix + b;
      }
      if (a == "0.0.0.0" && b == "0.0.0.0") continue;
      if (valid_ipv4(a) && valid_ipv4(b)) blocks = range_to_cidrs(a, b);
      if (blocks.empty()) {
        check_failed(key, word, "range of host numbers or addresses");
        continue;
      }
    } else {
      std::optional<long long> h = int_value(word, 1, 255);
      if (!h || !valid_ipv4(prefix + word)) {
        check_failed(key, word, "host number");
        continue;
      }
      blocks = prefix + word;
    }
    // Each block is matched as source and as destination, so both directions of the client's
    // traffic are caught.
    for (const std::string &block : split_words(blocks)) {
      group_rule(rs, "grp_", n, ifs, "-s %s", block, target);
      group_rule(rs, "grp_", n, ifs, "-d %s", block, target);
    }
  }
}

void build_port_group(fw_ruleset &rs, int n, const std::vector<std::string> &ifs, const std::string &target) {
  std::string key = key_of("filter_dport_grp", n);
  for (const std::string &entry : split_words(nvram_safe_get(key))) {
    std::optional<std::string> proto = getentrybyidx(entry, 0), first = getentrybyidx(entry, 1),
                               last = getentrybyidx(entry, 2);
    if (!proto || !first || !last || *proto == "disable") continue;
    bool tcp = *proto == "tcp" || *proto == "both", udp = *proto == "udp" || *proto == "both";
    // A fourth field makes the entry invalid, as does an unknown protocol or a bad range.
    // "disable" was sorted out above without a message.
    if ((!tcp && !udp) || !valid_port_range(*first + ":" + *last) || getentrybyidx(entry, 3)) {
      check_failed(key, entry, "protocol:first:last");
      continue;
    }
    std::string ports = *first + ":" + *last;
    if (tcp) group_rule(rs, "grp_", n, ifs, "-p tcp --dport %s", ports, target);
    if (udp) group_rule(rs, "grp_", n, ifs, "-p udp --dport %s", ports, target);
  }
}

// Maps a service name, in lower case, to the option word of the ipp2p match. Several names may
// share a word: gnutella and bearshare both use "gnu".
struct p2p_word {
  const char *name, *word;
};
constexpr p2p_word p2p_words[] = {
    {"bittorrent", "bit"}, {"edonkey", "edk"}, {"gnutella", "gnu"},     {"ares", "ares"},
    {"applejuice", "apple"}, {"bearshare", "gnu"}, {"directconnect", "dc"}, {"kazaa", "kazaa"},
    {"mute", "mute"},    {"soulseek", "soul"}, {"waste", "waste"},       {"winmx", "winmx"},
    {"xdcc", "xdcc"},
};
// The words for the switch that blocks peer-to-peer traffic as a whole. Each stands here once, so
// the shared ones in p2p_words do not lead to double rules.
constexpr const char *ipp2p_all[] = {"edk", "dc", "gnu", "kazaa", "bit", "apple",
                                     "soul", "winmx", "ares", "mute", "waste", "xdcc"};
// tcp says whether the rule is narrowed with "-p tcp"; without it the pattern is tried on any
// protocol.
struct l7_rule {
  const char *proto;
  bool tcp;
};
constexpr l7_rule l7_all[] = {
    {"bt4", false},         {"bt1", false},        {"bittorrent", false}, {"bt2", false},
    {"gnutella", true},     {"applejuice", false}, {"directconnect", true}, {"soulseek", true},
    {"openft", true},       {"fasttrack", false},  {"imesh", false},      {"audiogalaxy", false},
    {"bearshare", true},    {"edonkey", false},    {"freenet", false},    {"gnucleuslan", false},
    {"goboogy", false},     {"hotline", false},    {"mute", true},        {"napster", true},
    {"soribada", true},     {"tesla", false},
};

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void address_table(fw_ruleset &rs, int n, const std::string &name, bool hosts_only) {
  const char *drop = rs.drop_target.c_str();
  std::string key = "filter service " + name;
  for (const std::string &net : filter_service_networks(name)) {
    bool ok = hosts_only ? valid_ipv4(net) : valid_ipv4_cidr(net);
    if (!ok) {
      check_failed(key, net, hosts_only ? "IPv4 address" : "IPv4 network");
      continue;
    }
    ipt_line(rs, nullptr, "-A advgrp_%d -d %s -j %s", n, net.c_str(), drop);
  }
}

void selected_service(fw_ruleset &rs, int n, const filter_service &s) {
  const char *drop = rs.drop_target.c_str();
  const std::string &p = s.prot;
  // The definitions are read from a file: their ports get the same check.
  bool ports = (p == "tcp" || p == "udp" || p == "both") && valid_port_range(s.port) &&
               s.port.find('-') == std::string::npos;
  // Port rules come before the choice by name or type, so a service with a usable protocol and
  // port gets them even if it also has an address table. "both" makes two rules.
  if (ports && (p == "tcp" || p == "both")) ipt_line(rs, nullptr, "-A advgrp_%d -p tcp --dport %s -j %s", n, s.port.c_str(), drop);
  if (ports && (p == "udp" || p == "both")) ipt_line(rs, nullptr, "-A advgrp_%d -p udp --dport %s -j %s", n, s.port.c_str(), drop);
  if (p == "icmp") ipt_line(rs, nullptr, "-A advgrp_%d -p icmp -j %s", n, drop);
  nvram_set("dnsmasq_telemetry", "0");
  // These names are handled by name and return early, so the type of the definition no longer
  // matters for them. The flag set here stays at "1" for the whole build, whichever group chose
  // the service.
  if (s.name == "windows-telemetry") {
    nvram_set("dnsmasq_ms_telemetry", "1");
    address_table(rs, n, s.name, false);
    return;
  }
  if (s.name == "ad-telemetry") {
    address_table(rs, n, s.name, false);
    return;
  }
  if (s.name == "ubnt-telemetry") {
    nvram_set("dnsmasq_ubnt_telemetry", "1");
    address_table(rs, n, s.name, true);
    return;
  }
  if (p == "addr") {
    address_table(rs, n, s.name, false);
  } else if (p == "l7") {
    if (!fw_has_ext(rs, EXT_LAYER7)) return;
    rs.actions.push_back({fw_action::modules, {"ipt_layer7 xt_layer7"}});
    ipt_line(rs, nullptr, "-A advgrp_%d -m layer7 --l7proto %s -j %s", n, lower(s.name).c_str(), drop);
  } else if (p == "p2p") {
    const char *word = nullptr;
    for (const p2p_word &w : p2p_words)
      if (lower(s.name) == w.name) word = w.word;
    // A name missing from the table, or a system without the extension, yields no rule; an unknown
    // option word would make the line invalid.
    if (word == nullptr || !fw_has_ext(rs, EXT_IPP2P)) return;
    rs.actions.push_back({fw_action::modules, {"ipt_ipp2p xt_ipp2p"}});
    ipt_line(rs, nullptr, "-A advgrp_%d -m ipp2p --%s -j %s", n, word, drop);
    // For the word "bit" the layer7 patterns are added where that extension exists, so the service
    // is matched in two ways.
    if (std::string_view(word) == "bit" && fw_has_ext(rs, EXT_LAYER7)) {
      rs.actions.push_back({fw_action::modules, {"ipt_layer7 xt_layer7"}});
      ipt_line(rs, nullptr, "-A advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n, drop);
      ipt_line(rs, nullptr, "-A advgrp_%d -m layer7 --l7proto bt1 -j %s", n, drop);
      ipt_line(rs, nullptr, "-A advgrp_%d -m layer7 --l7proto bt2 -j %s", n, drop);
    }
  }
}

void web_items(fw_ruleset &rs, int n, const char *name, const char *webstr_opt) {
  std::string key = key_of(name, n);
  std::string value = nvram_safe_get(key);
  if (value.empty()) return;
  const char *rej = rs.reject_target.c_str();
  // The webstr rule takes the whole list, separators included, as one argument. If it fails the
  // check, the separate items below are still tried.
  if (fw_has_ext(rs, EXT_WEBSTR) && quoted_text_ok(key, value, 1023)) {
    rs.actions.push_back({fw_action::modules, {"ipt_webstr"}});
    ipt_line(rs, nullptr, "-A advgrp_%d -p tcp -m webstr --%s \"%s\" -j %s", n, webstr_opt, value.c_str(), rej);
  }
  // An item counts once a separator follows it, so a list without any separator gives no string
  // rules.
  for (std::string item : sep_items(value, true)) {
    if (item.find("https://") != std::string::npos) item.erase(0, 8);
    if (!quoted_text_ok(key, item, kStringMax)) continue;
    ipt_line(rs, nullptr, "-A advgrp_%d -p tcp -m string --string \"%s\" --algo bm --from 1 --to 600 -j %s", n,
             item.c_str(), rej);
  }
}

void build_service_group(fw_ruleset &rs, int n, const std::vector<filter_service> &defs) {
  const char *drop = rs.drop_target.c_str();
  std::string key = key_of("filter_port_grp", n);
  for (const std::string &name : sep_items(nvram_safe_get(key), false)) {
    const filter_service *found = nullptr;
    // The search does not stop at a hit, so of two definitions with the same name the later one is
    // used.
    for (const filter_service &s : defs)
      if (s.name == name) found = &s;
    if (found == nullptr) {
      check_failed(key, name, "name of a filter service");
      continue;
    }
    selected_service(rs, n, *found);
  }
  // This switch does not depend on the service list: it adds its rules even if no service was
  // chosen by name.
  if (nvram_nmatch("1", "filter_p2p_grp%d", n)) {
    if (fw_has_ext(rs, EXT_IPP2P)) {
      rs.actions.push_back({fw_action::modules, {"ipt_ipp2p xt_ipp2p"}});
      for (const char *w : ipp2p_all) ipt_line(rs, nullptr, "-A advgrp_%d -m ipp2p --%s -j %s", n, w, drop);
    }
    if (fw_has_ext(rs, EXT_LAYER7)) {
      rs.actions.push_back({fw_action::modules, {"ipt_layer7 xt_layer7"}});
      ipt_line(rs, nullptr, "-A advgrp_%d -m length --length 0:550 -m layer7 --l7proto bt -j %s", n, drop);
      ipt_line(rs, nullptr, "-A advgrp_%d -p tcp -m layer7 --l7proto ares -j %s", n, drop);
      for (const l7_rule &r : l7_all)
        ipt_line(rs, nullptr, "-A advgrp_%d %s-m layer7 --l7proto %s -j %s", n, r.tcp ? "-p tcp " : "", r.proto, drop);
    }
  }
  web_items(rs, n, "filter_web_host", "host");
  web_items(rs, n, "filter_web_url", "url");
}

// The interfaces of "$IF:"; nullopt when one of them is not an interface
// name: the group is then left out whole rather than widened to all.
std::optional<std::vector<std::string>> group_ifaces(int n, const std::string &rule) {
  std::string v = find_match_pattern(rule, "$IF:");
  std::vector<std::string> ifs = split_words(v);
  // An empty result means any interface, which differs from nullopt, where the caller skips the
  // group. "Any" counts just when it is the sole word.
  if (ifs.empty() || (ifs.size() == 1 && ifs[0] == "Any")) return std::vector<std::string>{};
  for (const std::string &i : ifs)
    if (!fw_check_if(key_of("filter_rule", n), i)) return std::nullopt;
  return ifs;
}

bool write_or_log(const char *path, const std::string &text) {
  if (write_file(path, text, 0644) == 0) return true;
  kv_loginfo("filter", "cannot write %s: %s", path, strerror(errno));
  return false;
}

}  // namespace

void build_group_chains(fw_ruleset &rs, std::string_view lan_prefix) {
  // The clock is read once, so all groups are judged by the same moment even if the minute changes
  // during the build.
  local_clock_t now = local_now();
  int hhmm = now.hour * 100 + now.minute;
  // Marks the state and crontab as filled; write_group_state writes nothing without it.
  rs.groups_built = true;
  rs.rule_state.clear();
  // cron's own PATH lacks the folders of iptables.
  rs.crontab = "PATH=/sbin:/usr/sbin:/bin:/usr/bin\n";
  for (int n = 1; n <= kGroups; n++) {
    int s = 0;
    bool timed_on = false;
    std::string tod = nvram_nget("filter_tod%d", n);
    // A group without a rule gets no jump but still adds its "0," below. The place in the list is
    // the group number, so no group may be left out.
    if (nvram_nget("filter_rule%d", n).empty()) {
    } else if (tod.empty()) {
      // Linked on every build. Counted as linked in /tmp/.rule, so that a
      // switch inserts a timed group at its place among them.
      ipt_line(rs, nullptr, "-A lan2wan -j grp_%d", n);
      s = 1;
    } else if (std::optional<fw_window> win = parse_window(key_of("filter_tod", n), tod)) {
      // The cron lines are written even if the window is closed now; otherwise nothing would open
      // it later.
      rs.crontab += window_cron_lines(*win, n);
      int st = window_state(*win, hhmm, now.wday);
      if (st != 0) {
        ipt_line(rs, nullptr, "-A lan2wan -j grp_%d", n);
        s = 1;
        timed_on = st == 2;
      }
    }
    // filtersync compares the windows with this.
    if (timed_on) nvram_nset("1", "tod%d_enabled", n);
    else nvram_unset(key_of("tod", n) + "_enabled");
    rs.rule_state += strprintf("%d,", s);
  }
  // Both flags are reset before the chains are built, because selected_service just ever sets them
  // to "1". After the loop they show whether some group chose the service.
  nvram_set("dnsmasq_ms_telemetry", "0");
  nvram_set("dnsmasq_ubnt_telemetry", "0");

  std::vector<filter_service> defs;
  bool defs_read = false;
  for (int n = 1; n <= kGroups; n++) {
    std::string rule = nvram_nget("filter_rule%d", n);
    if (rule.empty()) continue;
    std::string rule_key = key_of("filter_rule", n);
    std::string stat = find_match_pattern(rule, "$STAT:");
    if (stat.empty()) continue;
    if (stat != "1" && stat != "2") {
      check_failed(rule_key, stat, "$STAT: 1 or 2");
      continue;
    }
    // A bad interface name leaves the chain without rules, although the jump to it may already
    // have been written above.
    std::optional<std::vector<std::string>> ifs = group_ifaces(n, rule);
    if (!ifs) continue;
    // Status 1 drops what the client lists match. Status 2 sends it on to advgrp_<n>, where the
    // service and web rules decide.
    std::string target = stat == "1" ? rs.drop_target : strprintf("advgrp_%d", n);
    build_mac_group(rs, n, *ifs, target);
    build_ip_group(rs, lan_prefix, n, *ifs, target);
    build_port_group(rs, n, *ifs, target);
    // The definitions are read at most once per build, and not at all if no group that gets this
    // far lists a service.
    if (!defs_read && !nvram_nget("filter_port_grp%d", n).empty()) {
      defs = parse_filter_services(get_filter_services());
      defs_read = true;
    }
    build_service_group(rs, n, defs);
  }
}

// The crontab is written even if loading failed, while the state list is held back. A missing
// state file makes filter and filtersync do nothing, an old one stays as it was.
void write_group_state(const fw_ruleset &rs, bool loaded) {
  if (!rs.groups_built) return;
  write_or_log(FILTER_CRONTAB, rs.crontab);
  // Without a loaded ruleset there is no lan2wan to switch in.
  if (loaded) write_or_log(RULE_STATE_FILE, rs.rule_state + "\n");
}

// Stores the new state of group n, which must be at least 1, and returns how many groups before it
// are linked, or -1 if the file cannot be read or written. With "1,0,1,0," and n = 4 the result is
// 2.
int update_rule_state(int state, int n) {
  std::optional<std::string> text = read_file(RULE_STATE_FILE);
  if (!text) return -1;
  std::string_view line = *text;
  line = line.substr(0, line.find('\n'));
  std::vector<int> entries;
  for (const std::string &piece : split_words(line, ",")) {
    // Reading ends at the first piece that is not 0 or 1; what is missing up to n is filled with 0
    // below.
    if (piece != "0" && piece != "1") break;
    entries.push_back(piece == "1" ? 1 : 0);
  }
  if (entries.size() < static_cast<size_t>(n)) entries.resize(static_cast<size_t>(n), 0);
  int sum = 0;
  for (int i = 1; i < n; i++) sum += entries[static_cast<size_t>(i - 1)];
  entries[static_cast<size_t>(n - 1)] = state;
  std::string out;
  for (int e : entries) out += strprintf("%d,", e);
  if (write_file(RULE_STATE_FILE, out + "\n", 0644) != 0) {
    kv_loginfo("filter", "cannot write %s: %s", RULE_STATE_FILE, strerror(errno));
    return -1;
  }
  return sum;
}

void switch_group(int state, int n) {
  fw_lock lock;
  // The lock covers the state file and the table together, so that two switches at the same time
  // cannot lose an entry or compute a stale position.
  if (!take_firewall_lock(lock)) return;
  int pos = update_rule_state(state, n);
  if (pos >= 0) {
    std::string grp = strprintf("grp_%d", n);
    // The old jump is removed first, so a repeated add does not link the group twice. It fails
    // when there is no jump, which is normal, hence the silent call.
    eval_va_silence("iptables", "-D", "lan2wan", "-j", grp);
    // iptables counts from 1, so two linked groups before this one give position 3. This holds as
    // long as the group jumps stand first in lan2wan.
    if (state == 1 && eval_va("iptables", "-I", "lan2wan", std::to_string(pos + 1), "-j", grp) != 0)
      kv_loginfo("filter", "cannot link group %d into lan2wan", n);
    else
      kv_loginfo("filter", "%s group %d", state == 1 ? "linked" : "unlinked", n);
  }
  release_firewall_lock(lock);
}

int filter_main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: filter [add|del] number\n");
    return -1;
  }
  // The range check matters beyond the message: n becomes an index in update_rule_state and part
  // of a chain name.
  std::optional<long long> n = int_value(argv[2], 1, kGroups);
  if (!n) {
    check_failed("filter", argv[2], "group number 1-20");
    return 0;
  }
  std::string_view op = argv[1];
  // An operation other than "add" or "del" changes nothing and still returns 0.
  if (op == "add") switch_group(1, static_cast<int>(*n));
  else if (op == "del") switch_group(0, static_cast<int>(*n));
  return 0;
}

int filtersync_main(int, char **) {
  // The state file appears once a ruleset with groups has been loaded; before that there is no
  // jump to switch.
  if (access(RULE_STATE_FILE, R_OK) != 0) return 0;
  int states[kGroups + 1] = {};
  bool due = false;
  for (int n = 1; n <= kGroups; n++) {
    // The states are kept for the second loop, so that both loops act on the same result even if a
    // window edge passes in between.
    states[n] = nvram_nget("filter_rule%d", n).empty() ? 0 : schedule_state(n);
    bool on = nvram_nmatch("1", "tod%d_enabled", n);
    // State 1 is never due: the build has linked that group for good, with its flag cleared.
    due = due || (states[n] == 0 && on) || (states[n] == 2 && !on);
  }
  // sfe is stopped just when a switch is due, so a run without changes does not disturb it, and it
  // is started again after the last switch.
  bool sfe = due && nvram_invmatch("sfe", "0");
  if (sfe) stop_sfe();
  for (int n = 1; n <= kGroups; n++) {
    bool on = nvram_nmatch("1", "tod%d_enabled", n);
    if (states[n] == 0 && on) {
      // The flag is changed along with the link, so the next run finds them in step and does not
      // switch again.
      nvram_unset(key_of("tod", n) + "_enabled");
      switch_group(0, n);
    } else if (states[n] == 2 && !on) {
      nvram_nset("1", "tod%d_enabled", n);
      switch_group(1, n);
    }
  }
  if (sfe) start_sfe();
  return 0;
}
