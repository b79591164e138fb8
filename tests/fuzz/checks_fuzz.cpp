// The value checks are the wall between outside values and files, rules
// and argument vectors. Every check must be total (any bytes, NUL
// included) and must accept only what its type promises; the parsers
// behind them must agree with the checks and round-trip.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/checks.h"
#include "platform/shell.h"

namespace {

bool any_byte_of(std::string_view v, std::string_view bytes) {
  return v.find_first_of(bytes) != std::string_view::npos;
}

bool has_control_byte(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool only_bytes(std::string_view v, std::string_view allowed_extra) {
  for (char c : v) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && allowed_extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "0", or an optional '-' and digits without a leading zero.
bool plain_decimal(std::string_view v) {
  if (v == "0") return true;
  if (v.starts_with('-')) v.remove_prefix(1);
  if (v.empty() || v[0] == '0') return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string dotted(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                a & 0xff);
  return buf;
}

// An accepted address is exactly the canonical dotted quad of its value,
// and every value's dotted quad is accepted with that value.
void ipv4(std::string_view v, uint32_t some_value) {
  auto value = ipv4_value(v);
  FUZZ_CHECK(valid_ipv4(v) == value.has_value());
  if (value) {
    FUZZ_CHECK(dotted(*value) == v);
    // Peers read addresses with inet_aton (which takes octal and hex parts)
    // or inet_pton: both must see the same address.
    std::string text(v);
    in_addr a{}, p{};
    FUZZ_CHECK(inet_aton(text.c_str(), &a) == 1 && ntohl(a.s_addr) == *value);
    FUZZ_CHECK(inet_pton(AF_INET, text.c_str(), &p) == 1 && ntohl(p.s_addr) == *value);
  }
  // 0.0.0.0 means no gateway; every other address is one.
  FUZZ_CHECK(usable_gateway(v) == (value && *value != 0));
  auto back = ipv4_value(dotted(some_value));
  FUZZ_CHECK(back && *back == some_value);

  // A netmask is an address whose ones all come before its zeros.
  if (valid_ipv4_netmask(v)) {
    FUZZ_CHECK(value);
    FUZZ_CHECK(std::countl_one(*value) == std::popcount(*value));
  } else if (value) {
    FUZZ_CHECK(std::countl_one(*value) != std::popcount(*value));
  }

  size_t slash = v.find('/');
  if (valid_ipv4_cidr(v)) {
    FUZZ_CHECK(valid_ipv4(v.substr(0, slash)));
    if (slash != std::string_view::npos) FUZZ_CHECK(valid_prefix_len(v.substr(slash + 1), 32));
  }
  if (slash == std::string_view::npos) FUZZ_CHECK(valid_ipv4_cidr(v) == valid_ipv4(v));
}

// What inet_pton takes, without zone ids, and nothing a peer could read
// differently: the canonical text of the parsed address is accepted too and
// means the same address.
void ipv6(std::string_view v, const uint8_t (&some_address)[16]) {
  if (valid_ipv6(v)) {
    FUZZ_CHECK(v.size() <= 45 && only_bytes(v, ":.") && !v.empty());
    in6_addr a, b;
    FUZZ_CHECK(inet_pton(AF_INET6, std::string(v).c_str(), &a) == 1);
    char text[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(AF_INET6, &a, text, sizeof text));
    FUZZ_CHECK(valid_ipv6(text));
    FUZZ_CHECK(inet_pton(AF_INET6, text, &b) == 1 && std::memcmp(&a, &b, sizeof a) == 0);
  }
  char text[INET6_ADDRSTRLEN];
  FUZZ_CHECK(inet_ntop(AF_INET6, some_address, text, sizeof text));
  FUZZ_CHECK(valid_ipv6(text) && valid_ipv6_cidr(text));

  size_t slash = v.find('/');
  if (valid_ipv6_cidr(v)) {
    FUZZ_CHECK(valid_ipv6(v.substr(0, slash)));
    if (slash != std::string_view::npos) FUZZ_CHECK(valid_prefix_len(v.substr(slash + 1), 128));
  }
  if (slash == std::string_view::npos) FUZZ_CHECK(valid_ipv6_cidr(v) == valid_ipv6(v));
}

// Accepted numbers are the plain decimal spelling of a number in range:
// what std::to_string gives back, so no reader takes them as octal or hex.
void integers(std::string_view v, long long some_number) {
  constexpr struct {
    long long min, max;
  } ranges[] = {{INT64_MIN, INT64_MAX}, {0, 100}, {-10, 10}, {1, 65535}, {0, 0}, {-5, -1}};
  for (auto r : ranges) {
    std::optional<long long> clamped = int_clamped(v, r.min, r.max);
    FUZZ_CHECK(clamped.has_value() == plain_decimal(v));
    if (clamped) FUZZ_CHECK(*clamped >= r.min && *clamped <= r.max);
    // Beyond 64 bits a number still counts, as "very much" either way.
    if (clamped && !valid_int(v, INT64_MIN, INT64_MAX))
      FUZZ_CHECK(*clamped == (v[0] == '-' ? r.min : r.max));

    std::optional<long long> value = int_value(v, r.min, r.max);
    FUZZ_CHECK(value.has_value() == valid_int(v, r.min, r.max));
    if (!value) continue;
    FUZZ_CHECK(clamped && *clamped == *value);
    long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    FUZZ_CHECK(ec == std::errc() && end == v.data() + v.size());
    FUZZ_CHECK(n >= r.min && n <= r.max && n == *value);
    FUZZ_CHECK(std::to_string(n) == v);
    // Peers read numbers with base 0: they must see the same number.
    std::string text(v);
    char *rest = nullptr;
    errno = 0;
    FUZZ_CHECK(std::strtoll(text.c_str(), &rest, 0) == n && *rest == '\0' && errno == 0);
  }
  FUZZ_CHECK(valid_int(std::to_string(some_number), INT64_MIN, INT64_MAX));

  FUZZ_CHECK(valid_port(v) == valid_int(v, 1, 65535));
  FUZZ_CHECK(valid_prefix_len(v, 32) == valid_int(v, 0, 32));
  FUZZ_CHECK(valid_prefix_len(v, 128) == valid_int(v, 0, 128));

  size_t sep = v.find_first_of(":-");
  if (sep == std::string_view::npos) {
    FUZZ_CHECK(valid_port_range(v) == valid_port(v));
  } else if (valid_port_range(v)) {
    std::string_view first = v.substr(0, sep), last = v.substr(sep + 1);
    FUZZ_CHECK(valid_port(first) && valid_port(last));
    FUZZ_CHECK(std::stoi(std::string(first)) <= std::stoi(std::string(last)));
  }
}

void names(std::string_view v) {
  if (valid_ifname(v)) {
    FUZZ_CHECK(!v.empty() && v.size() <= 15);
    FUZZ_CHECK(!any_byte_of(v, std::string_view("/ \t:\0", 5)) && !has_control_byte(v));
    FUZZ_CHECK(v[0] != '-' && v != "." && v != "..");
  }
  if (valid_hostname(v)) {
    FUZZ_CHECK(!v.empty() && v.size() <= 63 && only_bytes(v, "-_"));
    FUZZ_CHECK(v.front() != '-' && v.back() != '-');
    FUZZ_CHECK(valid_domain(v));
  }
  // A domain is host name labels joined by single dots.
  bool labels = !v.empty() && v.size() <= 253;
  for (size_t start = 0; labels;) {
    size_t dot = v.find('.', start);
    labels = valid_hostname(v.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  FUZZ_CHECK(valid_domain(v) == labels);

  if (valid_mac(v)) {
    unsigned b[6];
    char back[18];
    FUZZ_CHECK(std::sscanf(std::string(v).c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2],
                           &b[3], &b[4], &b[5]) == 6);
    std::snprintf(back, sizeof back, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    FUZZ_CHECK(strncasecmp(back, v.data(), v.size()) == 0 && v.size() == 17);
  }

  FUZZ_CHECK(valid_text(v) == !has_control_byte(v));

  // Hex bytes decode pair by pair and spell the same bytes again.
  for (size_t max_bytes : {1, 16, 64}) {
    if (!valid_hex_bytes(v, max_bytes)) continue;
    FUZZ_CHECK(!v.empty() && v.size() % 2 == 0 && v.size() / 2 <= max_bytes);
    std::string again;
    for (size_t i = 0; i < v.size(); i += 2) {
      int hi = hex_digit(v[i]), lo = hex_digit(v[i + 1]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", hi * 16 + lo);
      again += pair;
    }
    FUZZ_CHECK(strncasecmp(again.c_str(), v.data(), v.size()) == 0);
  }

  // A cron field holds only numbers and "*,-/"; every number is in range.
  if (valid_cron_field(v, 0, 23)) {
    FUZZ_CHECK(!v.empty() && v.find_first_not_of("0123456789*,-/") == std::string_view::npos);
    std::string n;
    for (size_t i = 0; i <= v.size(); ++i) {
      if (i < v.size() && v[i] >= '0' && v[i] <= '9') {
        n += v[i];
        continue;
      }
      // A step after '/' may reach the maximum too: both bound by 23.
      if (!n.empty()) FUZZ_CHECK(plain_decimal(n) && std::atoi(n.c_str()) <= 23);
      n.clear();
    }
  }

  // A cron command has no unescaped '%' and gives the input back once the
  // escapes are taken away, as cron does.
  if (auto q = cron_command_quote(v)) {
    FUZZ_CHECK(!has_control_byte(v));
    std::string back;
    for (size_t i = 0; i < q->size(); ++i) {
      if ((*q)[i] == '%') FUZZ_CHECK(i > 0 && (*q)[i - 1] == '\\');
      if ((*q)[i] == '\\' && i + 1 < q->size() && (*q)[i + 1] == '%') continue;
      back += (*q)[i];
    }
    FUZZ_CHECK(back == v);
  } else {
    FUZZ_CHECK(has_control_byte(v));
  }

  // A query value is unreserved bytes and %XX only, and decodes back.
  std::string e = url_query_escape(v);
  std::string decoded;
  for (size_t i = 0; i < e.size(); ++i) {
    if (e[i] == '%') {
      FUZZ_CHECK(i + 2 < e.size());
      int hi = hex_digit(e[i + 1]), lo = hex_digit(e[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      FUZZ_CHECK(only_bytes(std::string_view(&e[i], 1), "-._~"));
      decoded += e[i];
    }
  }
  FUZZ_CHECK(decoded == v);
}

// The log lines of value_checked, caught through the platform's hook.
int logged_lines = 0;
void catch_log(const char *, const char *text) {
  ++logged_lines;
  FUZZ_CHECK(!has_control_byte(text));
}

// A checked read gives the value only when it is set and passes; a set
// value that fails is named in exactly one log line, an empty one in none,
// and the same refusal again in the same process in none.
void checked_read(std::string_view key, std::string_view value) {
  constexpr value_check checks[] = {valid_ipv4, valid_ifname, valid_domain, valid_port,
                                    valid_text};
  for (value_check check : checks) {
    check_failed_forget();
    logged_lines = 0;
    auto got = value_checked(key, std::string(value), check, "value");
    FUZZ_CHECK(got.has_value() == (!value.empty() && check(value)));
    if (got) FUZZ_CHECK(*got == value);
    FUZZ_CHECK(logged_lines == (value.empty() || got ? 0 : 1));
    logged_lines = 0;
    FUZZ_CHECK(value_checked(key, std::string(value), check, "value") == got && logged_lines == 0);
  }
  logged_lines = 0;
  FUZZ_CHECK(!value_checked(key, std::nullopt, valid_text, "text") && logged_lines == 0);
}

// The refusal line goes to the log: whatever key, value and type hold, it
// stays one line without control bytes, and each part is cut.
void refusal_line(std::string_view key, std::string_view value, std::string_view type) {
  std::string line = check_failed_text(key, value, type);
  FUZZ_CHECK(!has_control_byte(line));
  // Each of the three parts shows at most 64 bytes, 4 bytes for an escaped
  // one, plus "..." when cut; "an " and the fixed text around them.
  FUZZ_CHECK(line.size() <= 3 * (64 * 4 + 3) + 32);
  if (value.size() <= 64 && !any_byte_of(value, "\\") && !has_control_byte(value))
    FUZZ_CHECK(line.ends_with(": `" + std::string(value) + "'"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  platform_hooks().log = catch_log;
  std::string_view v(reinterpret_cast<const char *>(data), size);

  // Numbers and addresses the round trips start from: the input's first bytes.
  uint8_t raw[16] = {};
  std::memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  uint32_t some_value;
  long long some_number;
  std::memcpy(&some_value, raw, sizeof some_value);
  std::memcpy(&some_number, raw, sizeof some_number);

  ipv4(v, some_value);
  ipv6(v, raw);
  integers(v, some_number);
  names(v);

  // The refusal line: the first two bytes give the lengths of key and type,
  // the rest is the value.
  if (size >= 2) {
    std::string_view rest = v.substr(2);
    std::string_view key = rest.substr(0, data[0] % 80);
    rest.remove_prefix(key.size());
    std::string_view type = rest.substr(0, data[1] % 80);
    rest.remove_prefix(type.size());
    refusal_line(key, rest, type);
    checked_read(key, rest);
  }
  return 0;
}
