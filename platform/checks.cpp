// Value checks for settings, event variables and peer data. Each check is
// strict and total: it looks at every byte of the view (a NUL inside the
// view is just another bad byte), and accepts only the one spelling that
// every reader of our files parses the same way.
#include "platform/checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Plain decimal without sign, without leading zeros (iptables and friends
// read numbers with base 0, so "010" would be octal 8 to them).
bool parse_decimal(std::string_view v, unsigned long long &out) {
  if (v.empty() || v.size() > 20) return false;
  for (char c : v)
    if (!is_digit(c)) return false;
  if (v.size() > 1 && v[0] == '0') return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && end == v.data() + v.size();
}

bool parse_ipv4(std::string_view v, uint32_t &addr) {
  addr = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = v.find('.');
    std::string_view octet = v.substr(0, dot);
    if (i < 3 && dot == std::string_view::npos) return false;
    if (i == 3 && dot != std::string_view::npos) return false;
    unsigned long long n = 0;
    if (octet.size() > 3 || !parse_decimal(octet, n) || n > 255) return false;
    addr = (addr << 8) | static_cast<uint32_t>(n);
    v = i < 3 ? v.substr(dot + 1) : std::string_view{};
  }
  return true;
}

// The text before '/' and the prefix after it; no '/' means no prefix.
bool split_prefix(std::string_view v, std::string_view &addr, std::string_view &len) {
  size_t slash = v.find('/');
  addr = v.substr(0, slash);
  len = slash == std::string_view::npos ? std::string_view{} : v.substr(slash + 1);
  return slash != std::string_view::npos;
}

// One DNS label: 1-63 bytes of letters, digits, '-' and '_', no '-' at
// either end.
bool valid_label(std::string_view v) {
  if (v.empty() || v.size() > 63) return false;
  if (v.front() == '-' || v.back() == '-') return false;
  for (char c : v)
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
  return true;
}

// The value as it may appear in a log line: control bytes, DEL and the
// backslash escaped, so a value can never start a forged line of its own.
std::string shown(std::string_view v, size_t max) {
  std::string out;
  bool cut = v.size() > max;
  if (cut) v = v.substr(0, max);
  for (unsigned char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += strprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace

bool valid_int(std::string_view v, long long min, long long max) {
  bool negative = !v.empty() && v[0] == '-';
  unsigned long long magnitude = 0;
  if (!parse_decimal(negative ? v.substr(1) : v, magnitude)) return false;
  long long n = 0;
  if (negative) {
    // "-0" is not a spelling anyone writes; refuse it with the other oddities.
    if (magnitude == 0 || magnitude > 1ULL + static_cast<unsigned long long>(INT64_MAX))
      return false;
    n = static_cast<long long>(0ULL - magnitude);
  } else {
    if (magnitude > static_cast<unsigned long long>(INT64_MAX)) return false;
    n = static_cast<long long>(magnitude);
  }
  return n >= min && n <= max;
}

std::optional<long long> int_value(std::string_view v, long long min, long long max) {
  if (!valid_int(v, min, max)) return std::nullopt;
  long long n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

std::optional<long long> int_clamped(std::string_view v, long long min, long long max) {
  if (std::optional<long long> n = int_value(v, INT64_MIN, INT64_MAX))
    return *n < min ? min : *n > max ? max : *n;
  // Beyond 64 bits: still a number, if it is spelled as one.
  bool negative = !v.empty() && v[0] == '-';
  std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  return negative ? min : max;
}

bool usable_gateway(std::string_view v) { return valid_ipv4(v) && v != "0.0.0.0"; }

const char *process_env(const char *name) { return getenv(name); }

std::optional<std::string> value_checked(std::string_view key, std::optional<std::string> value,
                                         value_check check, std::string_view type) {
  if (!value || value->empty()) return std::nullopt;
  if (check(*value)) return value;
  check_failed(key, *value, type);
  return std::nullopt;
}

std::optional<std::string> setting_checked(std::string_view key, value_check check,
                                           std::string_view type) {
  return value_checked(key, nvram_safe_get(key), check, type);
}

std::optional<std::string> env_checked(const char *name, value_check check, std::string_view type,
                                       env_source env) {
  const char *raw = env(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v = raw;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return value_checked(name, std::string(v), check, type);
}

namespace {

// The shared body of the integer settings: def when empty; the number
// when it parses; def and a log line otherwise.
long long int_setting(std::string_view key, long long min, long long max, long long def, bool clamp) {
  std::string v = nvram_safe_get(key);
  if (v.empty()) return def;
  if (std::optional<long long> n = clamp ? int_clamped(v, min, max) : int_value(v, min, max)) return *n;
  check_failed(key, v, clamp ? std::string("decimal number") : strprintf("number from %lld to %lld", min, max));
  return def;
}

}  // namespace

long long setting_int(std::string_view key, long long min, long long max, long long def) {
  return int_setting(key, min, max, def, false);
}

long long setting_int_clamped(std::string_view key, long long min, long long max, long long def) {
  return int_setting(key, min, max, def, true);
}

std::optional<uint32_t> ipv4_value(std::string_view v) {
  uint32_t addr = 0;
  if (!parse_ipv4(v, addr)) return std::nullopt;
  return addr;
}

bool valid_ipv4(std::string_view v) {
  uint32_t addr;
  return parse_ipv4(v, addr);
}

bool valid_ipv4_netmask(std::string_view v) {
  uint32_t mask;
  if (!parse_ipv4(v, mask)) return false;
  // Ones then zeros: the inverted mask plus one is a power of two (or 0).
  uint32_t inv = ~mask;
  return (inv & (inv + 1)) == 0;
}

bool valid_ipv4_cidr(std::string_view v) {
  std::string_view addr, len;
  if (split_prefix(v, addr, len) && !valid_prefix_len(len, 32)) return false;
  return valid_ipv4(addr);
}

bool valid_ipv6(std::string_view v) {
  // The longest form, with an embedded IPv4 tail, is 45 characters. Only
  // hex digits, ':' and '.' may appear: that also refuses zone ids ("%eth0").
  if (v.empty() || v.size() > 45) return false;
  for (char c : v)
    if (!is_hex(c) && c != ':' && c != '.') return false;
  in6_addr out;
  return inet_pton(AF_INET6, std::string(v).c_str(), &out) == 1;
}

bool valid_ipv6_cidr(std::string_view v) {
  std::string_view addr, len;
  if (split_prefix(v, addr, len) && !valid_prefix_len(len, 128)) return false;
  return valid_ipv6(addr);
}

bool valid_prefix_len(std::string_view v, int max) { return valid_int(v, 0, max) && v[0] != '-'; }

bool valid_mac(std::string_view v) {
  if (v.size() != 17) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 3 == 2 ? v[i] != ':' : !is_hex(v[i])) return false;
  }
  return true;
}

bool valid_ifname(std::string_view v) {
  // 15 bytes: the kernel's IFNAMSIZ less the terminating NUL.
  if (v.empty() || v.size() > 15) return false;
  if (v == "." || v == ".." || v[0] == '-') return false;
  for (char c : v)
    if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

bool valid_hostname(std::string_view v) { return valid_label(v); }

bool valid_domain(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  for (;;) {
    size_t dot = v.find('.');
    if (!valid_label(v.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    v = v.substr(dot + 1);
  }
}

bool valid_port(std::string_view v) { return valid_int(v, 1, 65535) && v[0] != '-'; }

bool valid_port_range(std::string_view v) {
  size_t sep = v.find_first_of(":-");
  if (sep == std::string_view::npos) return valid_port(v);
  std::string_view first = v.substr(0, sep), last = v.substr(sep + 1);
  if (!valid_port(first) || !valid_port(last)) return false;
  unsigned long long a = 0, b = 0;
  parse_decimal(first, a);
  parse_decimal(last, b);
  return a <= b;
}

bool valid_text(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool valid_hex_bytes(std::string_view v, size_t max_bytes) {
  if (v.empty() || v.size() % 2 != 0 || v.size() / 2 > max_bytes) return false;
  for (char c : v)
    if (!is_hex(c)) return false;
  return true;
}

std::string check_failed_text(std::string_view key, std::string_view value,
                              std::string_view type) {
  // Callers name the type with or without its article ("IPv4 address" or
  // "an IPv4 address"); the line reads "key: not an IPv4 address: `value'".
  std::string what(type);
  if (!what.starts_with("a ") && !what.starts_with("an ")) {
    bool vowel = !what.empty() && std::string_view("aeiouAEIOU").find(what[0]) != std::string_view::npos;
    what.insert(0, vowel ? "an " : "a ");
  }
  return shown(key, 64) + ": not " + shown(what, 64) + ": `" + shown(value, 64) + "'";
}

namespace {
// The refusals this process has logged. One run of the program often reads
// a key at several places (lan_ifname by every handler of a WAN start), and
// each would repeat the same line.
std::set<std::string> &logged_refusals() {
  static std::set<std::string> logged;
  return logged;
}
}  // namespace

void check_failed(std::string_view key, std::string_view value, std::string_view type) {
  std::string text = check_failed_text(key, value, type);
  if (!logged_refusals().insert(text).second) return;
  kv_loginfo("service", "%s", text.c_str());
}

void check_failed_forget() { logged_refusals().clear(); }

bool valid_cron_field(std::string_view v, int min, int max) {
  if (v.empty() || v.size() > 128) return false;
  auto number = [min, max](std::string_view n) { return valid_int(n, min, max); };
  while (true) {
    size_t comma = v.find(',');
    std::string_view item = v.substr(0, comma);
    size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
      if (!valid_int(item.substr(slash + 1), 1, max > 0 ? max : 1)) return false;
      item = item.substr(0, slash);
    }
    size_t dash = item.find('-');
    if (item == "*") {
    } else if (dash != std::string_view::npos) {
      unsigned long long a = 0, b = 0;
      if (!number(item.substr(0, dash)) || !number(item.substr(dash + 1))) return false;
      parse_decimal(item.substr(0, dash), a);
      parse_decimal(item.substr(dash + 1), b);
      if (a > b) return false;
    } else if (!number(item)) {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    v = v.substr(comma + 1);
  }
}

std::optional<std::string> cron_command_quote(std::string_view command) {
  if (!valid_text(command)) return std::nullopt;
  std::string out;
  for (char c : command) {
    if (c == '%') out += '\\';
    out += c;
  }
  return out;
}

std::string url_query_escape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += strprintf("%%%02X", c);
  }
  return out;
}

std::optional<std::string> pppd_word(std::string_view value, char quote) {
  if (!valid_text(value)) return std::nullopt;
  std::string w(1, quote);
  for (char c : value) {
    if (c == quote || c == '\\') w += '\\';
    w += c;
  }
  return w + quote;
}

std::optional<std::string> pppd_word_setting(std::string_view key, char quote) {
  std::string v = nvram_safe_get(key);
  std::optional<std::string> w = pppd_word(v, quote);
  if (!w) check_failed(key, v, "text without control characters");
  return w;
}
