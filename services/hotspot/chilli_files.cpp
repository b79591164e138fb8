// The hotspot gateway's files; see chilli_files.h.
#include "services/hotspot/chilli_files.h"

#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/nvram.h"
#include "system/system.h"

namespace {

// Turns hotspot settings into text and argument vectors that are returned to the caller, which has
// to write or run them. Small checkers decide whether a value may enter a line; the line builders
// on top of them return "" for a refused value, so the two configuration builders can simply
// append whatever they get. Provider mode needs parse_provider to run first, since its result
// feeds hotss_conf. The firewall side is a round trip: hook_text saves a chilli_hook, parse_hook
// reads it back with checks, and hook_rules turns it into iptables calls. The settings come
// straight from nvram, so two calls can differ if the store changes between them.
constexpr const char kHooks[] =
    "ipup /tmp/chilli/ip-up.sh\nipdown /tmp/chilli/ip-down.sh\n";
constexpr const char kConHooks[] =
    "conup /jffs/etc/chilli/con-up.sh\ncondown /jffs/etc/chilli/con-down.sh\n";

bool valid_server(std::string_view v) { return valid_ipv4(v) || valid_domain(v); }
// The URL must also be a single configuration word, so one with a '#' fragment, a quote or a blank
// is refused.
bool valid_url(std::string_view v) {
  return valid_chilli_word(v) && (v.starts_with("http://") || v.starts_with("https://"));
}
// A walled-garden list: addresses, networks and host names, comma-separated.
bool valid_allowed_list(std::string_view v) {
  // One bad item refuses the whole list, unlike domain_lines, which drops only the bad word. This
  // test also makes the front() and back() calls below valid.
  if (v.empty()) return false;
  for (const std::string &item : split_words(v, ","))
    if (!(valid_ipv4_cidr(item) || valid_domain(item))) return false;
  // Stray commas are looked for in the raw text, not in the split items: "a.example,,b.example"
  // and "a.example," are both refused.
  return v.front() != ',' && v.back() != ',' && v.find(",,") == std::string_view::npos;
}
// A domain, optionally with a leading dot (the daemon matches suffixes).
bool valid_uam_domain(std::string_view v) {
  // Only the local view is shortened; callers write the value with its dot. One dot is removed, so
  // "..example.com" still reaches valid_domain as ".example.com".
  if (v.starts_with(".")) v.remove_prefix(1);
  return valid_domain(v);
}
bool valid_net(std::string_view v) { return valid_ipv4_cidr(v); }
bool valid_proto(std::string_view v) { return v == "http" || v == "https"; }

// Does no checking. The value must have passed a checker already, because a newline in it would
// start another option.
std::string opt(std::string_view name, std::string_view value) {
  return std::string(name) + " " + std::string(value) + "\n";
}
// "name value" for a checked setting; "" when unset, empty or refused.
std::string opt_setting(std::string_view name, std::string_view key, value_check check, std::string_view type) {
  std::optional<std::string> v = setting_checked(key, check, type);
  return v ? opt(name, *v) : "";
}
// A secret setting: refused values are logged without the secret.
std::optional<std::string> secret_setting(std::string_view key) {
  // Returns nullopt both for an unset secret and for a refused one, but only the refused one is
  // logged. Callers then leave out the option.
  const std::string v = nvram_safe_get(key);
  if (v.empty()) return std::nullopt;
  if (valid_chilli_word(v)) return v;
  check_failed(key, "(secret not shown)", "one word without blank, quote, backslash or '#'");
  return std::nullopt;
}
std::string domain_lines(std::string_view key) {
  std::string out;
  for (const std::string &d : split_words(nvram_safe_get(key))) {
    // The words are judged one by one, so a refused domain is logged and the others still get
    // their own uamdomain line.
    if (valid_uam_domain(d))
      out += opt("uamdomain", d);
    else
      check_failed(key, d, "domain");
  }
  return out;
}

// Set means neither empty nor 0.0.0.0.
bool dns_set(std::string_view key) {
  const std::string v = nvram_safe_get(key);
  return !v.empty() && v != "0.0.0.0";
}
std::string dns_line(int n, std::string_view key) {
  return opt_setting("dns" + std::to_string(n), key, valid_ipv4, "IPv4 address");
}

bool valid_provider_id(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

bool valid_chilli_word(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  // Bytes above 127 are refused whether char is signed or not: as negative values they fall under
  // the blank, as positive ones they lie above '~'.
  for (char c : v)
    if (c <= ' ' || c > '~' || c == '"' || c == '\'' || c == '\\' || c == '#') return false;
  return true;
}

// With no '_' allowed in either id, the "operator_location" name that hotss_conf builds can be
// split in only one way.
bool valid_hotss_id(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

hotspot_provider parse_provider(std::string_view text) {
  hotspot_provider p;
  struct field {
    const char *key;
    // A pointer to member lets one loop fill whichever string the key names. A new single-valued
    // key needs only a row in the table below.
    std::string hotspot_provider::*dest;
    value_check check;
  };
  const field fields[] = {{"radiusserver1", &hotspot_provider::radius1, valid_server},
                          {"radiusserver2", &hotspot_provider::radius2, valid_server},
                          {"portal", &hotspot_provider::portal, valid_server},
                          {"register", &hotspot_provider::register_url, valid_url},
                          {"domain", &hotspot_provider::domain, valid_server},
                          {"ssid_prefix", &hotspot_provider::ssid_prefix, valid_provider_id},
                          {"payment", &hotspot_provider::payment, valid_server}};
  for (const std::string &raw : split_words(text, "\n")) {
    std::string line = raw;
    if (line.starts_with("#") || line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Splits at the first space only: "portal a.example" gives "portal" and "a.example", and
    // further spaces stay in the value. Without a space, substr(0, npos) takes the whole line as
    // key and the value is empty, which then goes through the key's check.
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    const std::string what = "hotspot provider " + key;
    bool known = false;
    // When a key is repeated, the last accepted value wins; a refused one leaves an earlier value
    // in place.
    for (const field &f : fields) {
      if (key != f.key) continue;
      known = true;
      if (f.check(value))
        p.*f.dest = value;
      else
        check_failed(what, value, "value of its kind");
    }
    // These two keys may be repeated. Each accepted line is appended, and hotss_conf later writes
    // one option for each entry, in the same order.
    if (key == "uamallowed" || key == "uamdomain") {
      known = true;
      if (key == "uamallowed" ? valid_allowed_list(value) : valid_uam_domain(value))
        (key == "uamallowed" ? p.allowed : p.domains).push_back(value);
      else
        check_failed(what, value, key == "uamallowed" ? "list of hosts and networks" : "domain");
    }
    if (!known) check_failed(what, value, "known key");
  }
  return p;
}

std::string chilli_dns_lines(bool provider) {
  // The administrator's server comes first, in plain mode only. Once chilli_dns1 is set, the WAN
  // servers are not consulted, even if the value is then refused and gives no dns1 line.
  if (!provider && dns_set("chilli_dns1")) return dns_line(1, "chilli_dns1") + (dns_set("sv_localdns") ? dns_line(2, "sv_localdns") : "");
  // The first of the two keys that is set decides the result, even when its words are refused.
  for (const char *key : {"wan_get_dns", "wan_dns"}) {
    if (!dns_set(key)) continue;
    std::string out;
    std::vector<std::string> words = split_words(nvram_safe_get(key));
    for (size_t i = 0; i < words.size() && i < 2; ++i) {
      if (valid_ipv4(words[i]))
        out += opt("dns" + std::to_string(i + 1), words[i]);
      else
        check_failed(key, words[i], "IPv4 address");
    }
    return out;
  }
  std::string first = dns_set("sv_localdns") ? dns_line(1, "sv_localdns") : "";
  // Provider mode takes altdns1 only beside an accepted sv_localdns; plain mode takes it either
  // way.
  if (dns_set("altdns1") && (!provider || !first.empty())) first += dns_line(2, "altdns1");
  return first;
}

std::string fon_users(std::string_view list) {
  std::string out;
  for (const std::string &word : split_words(list)) {
    // The first '=' splits the word, so "ann=x=y" becomes "ann:x=y". A word without '=' is skipped
    // without a log entry.
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = word.substr(0, eq), key = word.substr(eq + 1);
    // The file is "name:key"; a ':' in either would move the split.
    if (!valid_chilli_word(name) || !valid_chilli_word(key) || name.find(':') != std::string::npos ||
        key.find(':') != std::string::npos) {
      // Only the name is logged, so the key does not end up in the log.
      check_failed("fon_userlist", name, "name=key word without ':', quote or control byte");
      continue;
    }
    out += name + ":" + key + "\n";
  }
  return out;
}

std::string chilli_conf(const chilli_setup &s) {
  std::string c = kHooks;
  c += opt_setting("radiusserver1", "chilli_radius", valid_server, "host name or address");
  c += opt_setting("radiusserver2", "chilli_backup", valid_server, "host name or address");
  if (auto secret = secret_setting("chilli_pass")) c += opt("radiussecret", *secret);
  if (!s.served.empty()) c += opt("dhcpif", s.served);
  c += opt_setting("uamserver", "chilli_url", valid_url, "http or https URL");
  if (s.persistent) c += kConHooks;
  if (!nvram_empty("fon_userlist")) c += "localusers /tmp/chilli/fonusers.local\n";
  c += chilli_dns_lines(false);
  if (auto secret = secret_setting("chilli_uamsecret")) c += opt("uamsecret", *secret);
  // Any value other than empty or "0" turns this on, not just "1".
  if (!nvram_empty("chilli_uamanydns") && !nvram_match("chilli_uamanydns", "0")) c += "uamanydns\n";
  c += opt_setting("uamallowed", "chilli_uamallowed", valid_allowed_list, "list of hosts and networks");
  c += domain_lines("chilli_uamdomain");
  c += opt_setting("net", "chilli_net", valid_net, "IPv4 network");
  if (nvram_matchi("chilli_macauth", 1)) {
    c += "macauth\n";
    std::optional<std::string> pass = nvram_empty("chilli_macpasswd") ? std::nullopt : secret_setting("chilli_macpasswd");
    // The default is used only when chilli_macpasswd is empty. A password that is set but refused
    // gives no macpasswd line, while macauth stays.
    if (nvram_empty("chilli_macpasswd")) {
      nvram_default_get("chilli_macpasswd_default", "zephlock");
      pass = secret_setting("chilli_macpasswd_default");
    }
    if (pass) c += opt("macpasswd", *pass);
  }
  if (nvram_matchi("chilli_802.1Xauth", 1)) c += "eapolenable\n";
  c += opt_setting("radiusnasid", "chilli_radiusnasid", valid_chilli_word, "one word");
  // The administrator's own lines, kept as given (less carriage returns).
  std::string own = nvram_safe_get("chilli_additional");
  // Carriage returns go before the emptiness and last-character tests, so a text of nothing but
  // '\r' adds no line and "x\r\n" gets no second newline.
  std::erase(own, '\r');
  if (!own.empty()) c += own + (own.back() == '\n' ? "" : "\n");
  return c;
}

std::string hotss_conf(const chilli_setup &s, const hotspot_provider &p) {
  std::string c = s.persistent ? kConHooks : "";
  c += kHooks;
  if (!p.radius1.empty()) c += opt("radiusserver1", p.radius1);
  if (!p.radius2.empty()) c += opt("radiusserver2", p.radius2);
  // The default has to be in place before the read below. The secret is read once and serves both
  // radiussecret and uamsecret, so the two lines agree.
  nvram_default_get("hotss_radiussecret", "quarfe907");
  const std::optional<std::string> secret = secret_setting("hotss_radiussecret");
  if (secret) c += opt("radiussecret", *secret);
  if (!s.served.empty()) c += opt("dhcpif", s.served);
  c += opt_setting("net", "hotss_net", valid_net, "IPv4 network");
  // One protocol for both addresses, read once.
  const std::string proto =
      setting_checked("hotss_customuamproto", valid_proto, "http or https").value_or("https");
  std::string host = p.portal;
  // A custom host replaces the portal outright. If it is refused, host becomes empty rather than
  // falling back to the portal, and the uamserver and uamhomepage lines are left out.
  if (!nvram_empty("hotss_customuam")) host = setting_checked("hotss_customuam", valid_server, "host name or address").value_or("");
  if (!host.empty()) c += opt("uamserver", proto + "://" + host + "/customer/hotspotlogin.php");
  c += chilli_dns_lines(true);
  if (secret) c += opt("uamsecret", *secret);
  c += "uamanydns\n";
  const std::optional<std::string> op = setting_checked("hotss_operatorid", valid_hotss_id, "letters and digits");
  const std::optional<std::string> loc = setting_checked("hotss_locationid", valid_hotss_id, "letters and digits");
  // Both ids are needed. "AB1" and "7" give "radiusnasid AB1_7" and "?operator=AB1&location=7";
  // being letters and digits only, they go into the URL without escaping.
  if (op && loc) {
    c += opt("radiusnasid", *op + "_" + *loc);
    if (!nvram_matchi("hotss_loginonsplash", 1) && !host.empty())
      c += opt("uamhomepage", proto + "://" + host + "/customer/index.php?operator=" + *op + "&location=" + *loc +
                                  (nvram_matchi("hotss_customsplash", 1) ? "&forward=1" : ""));
  }
  c += "coaport 3799\ncoanoipcheck\n";
  if (!p.domain.empty()) c += opt("domain", p.domain);
  if (nvram_matchi("hotss_uamenable", 1)) {
    c += opt_setting("uamallowed", "hotss_uamallowed", valid_allowed_list, "list of hosts and networks");
    c += domain_lines("hotss_uamdomain");
  }
  // The walled garden: the payment service and the portal first.
  if (!p.payment.empty() || !host.empty())
    c += opt("uamallowed", p.payment + (p.payment.empty() || host.empty() ? "" : ",") + host);
  for (const std::string &a : p.allowed) c += opt("uamallowed", a);
  for (const std::string &d : p.domains) c += opt("uamdomain", d);
  c += "interval 300\n";
  return c;
}

std::string registration_key(std::string_view mac) {
  const std::array<uint8_t, 16> d = md5(mac);
  std::string key;
  // Each byte pair is read high byte first and reduced to two digits: 0x04 0xD2 is 1234 and gives
  // "34", while 0x01 0x2C is 300 and gives "00". The zero padding keeps the length at 12. Digest
  // bytes 12 to 15 are not used. The MAC is hashed as text, so its letter case and separators
  // change the key.
  for (size_t i = 0; i < 6; ++i) key += strprintf("%02u", ((unsigned(d[2 * i]) << 8) | d[2 * i + 1]) % 100);
  return key;
}

std::string registration_url(const std::string &base, std::string_view radio_mac, std::string_view op,
                             std::string_view loc, std::string_view key) {
  std::string mac(radio_mac);
  for (char &ch : mac)
    if (ch == ':') ch = '-';
  // The MAC and the other values are escaped, but base goes in as given and must not already carry
  // a query, since "?" is added here.
  return base + "?mac=" + url_query_escape(mac) + "&operator=" + url_query_escape(op) +
         "&location=" + url_query_escape(loc) + "&remotekey=" + url_query_escape(key);
}

std::string hook_text(const chilli_hook &h) {
  std::string t;
  // The pairs point into h, so nothing is copied. Each key must match a row in parse_hook, which
  // ignores unknown keys without logging them.
  for (const auto &[k, v] : {std::pair<const char *, const std::string *>{"served", &h.served},
                             {"accept", &h.accept}, {"drop", &h.drop}, {"wan_face", &h.wan_face},
                             {"wan_addr", &h.wan_addr}, {"dev", &h.dev}, {"net", &h.net}, {"mask", &h.mask}})
    if (!v->empty()) t += std::string(k) + " " + *v + "\n";
  return t;
}

chilli_hook parse_hook(std::string_view text) {
  chilli_hook h;
  struct field {
    const char *key;
    std::string chilli_hook::*dest;
    value_check check;
  };
  const field fields[] = {
      {"served", &chilli_hook::served, valid_ifname},
      {"accept", &chilli_hook::accept, [](std::string_view v) { return v == "ACCEPT" || v == "logaccept"; }},
      {"drop", &chilli_hook::drop, [](std::string_view v) { return v == "DROP" || v == "logdrop"; }},
      {"wan_face", &chilli_hook::wan_face, valid_ifname},
      {"wan_addr", &chilli_hook::wan_addr, usable_gateway},
      {"dev", &chilli_hook::dev, valid_ifname},
      {"net", &chilli_hook::net, valid_ipv4},
      {"mask", &chilli_hook::mask, [](std::string_view v) { return valid_ipv4_netmask(v) || valid_prefix_len(v, 32); }}};
  for (const std::string &line : split_words(text, "\n")) {
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    for (const field &f : fields)
      if (key == f.key) {
        if (f.check(value))
          h.*f.dest = value;
        else
          check_failed(std::string("chilli hook ") + key, value, "value of its kind");
      }
  }
  return h;
}

// One function serves both directions because "-D" removes a rule only when its specification
// matches the inserted one. Deleting therefore needs the same chilli_hook values as inserting.
// With "-I" each rule goes to the top of its chain, so the drop rule for the served interface ends
// up above the accept rule in INPUT.
std::vector<argv_t> hook_rules(const chilli_hook &h, const char *op) {
  std::vector<argv_t> r;
  if (h.dev.empty() || h.accept.empty()) return r;
  r.push_back({"iptables", op, "INPUT", "-i", h.dev, "-j", h.accept});
  r.push_back({"iptables", op, "FORWARD", "-i", h.dev, "-j", h.accept});
  r.push_back({"iptables", op, "FORWARD", "-o", h.dev, "-j", h.accept});
  // Without a network only the three accept rules are returned; the drop and source NAT rules
  // below all match on it.
  if (h.net.empty() || h.mask.empty()) return r;
  const std::string net = h.net + "/" + h.mask;
  // On the LAN bridge the hotspot's clients share the wire with the LAN's.
  if (!h.served.empty() && h.served != "br0" && !h.drop.empty())
    r.push_back({"iptables", "-t", "filter", op, "INPUT", "-i", h.served, "!", "-s", net, "-j", h.drop});
  // SNAT needs both the interface and the address. If either is missing, MASQUERADE takes the
  // outgoing interface's address instead.
  if (!h.wan_face.empty() && !h.wan_addr.empty())
    r.push_back({"iptables", "-t", "nat", op, "POSTROUTING", "-o", h.wan_face, "-s", net, "-j", "SNAT",
                 "--to-source=" + h.wan_addr});
  else
    r.push_back({"iptables", "-t", "nat", op, "POSTROUTING", "-s", net, "-j", "MASQUERADE"});
  return r;
}

std::string get_router_mac() {
  std::string mac = getSystemMac();
  if (!nvram_matchi("port_swap", 1)) return mac;
  // A stored et1macaddr settles the result: if it is unusable the function returns "" and does not
  // go on to derive one from the system MAC.
  if (std::string et1 = nvram_safe_get("et1macaddr"); !et1.empty()) return mac_usable(et1) ? et1 : "";
  // Changes mac in place, for example from 00:11:22:33:44:55 to 00:11:22:33:44:56. Callers must be
  // ready for "" when this fails.
  if (!MAC_ADD(mac)) return "";
  return mac;
}
