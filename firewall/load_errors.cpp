// Reading iptables-restore's error text: which line of the ruleset failed.
// Pure functions, so the scanner can be fuzzed on its own.
#include <charconv>

#include "firewall/firewall.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number at p, when it is one that fits; 0 otherwise.
int number_at(std::string_view s, size_t p) {
  if (p >= s.size() || !is_digit(s[p])) return 0;
  int n = 0;
  auto [end, ec] = std::from_chars(s.data() + p, s.data() + s.size(), n);
  return ec == std::errc() && n > 0 ? n : 0;
}

}  // namespace

int ipt_error_line(std::string_view errors) {
  // The parser's own report says it plainly.
  constexpr std::string_view occurred = "Error occurred at line: ";
  if (size_t at = errors.find(occurred); at != std::string_view::npos)
    if (int n = number_at(errors, at + occurred.size())) return n;
  // Otherwise the word "line" and a number after one blank or ": ", as in
  // "line 5 failed", "COMMIT expected at line 6", "on `INPUT' line 2: Bad
  // policy name" and "line 5: RULE_APPEND failed". A word that only ends in
  // "line" (a quoted value such as `deadline 3') does not count.
  for (size_t at = errors.find("line"); at != std::string_view::npos; at = errors.find("line", at + 1)) {
    if (at > 0 && errors[at - 1] != ' ' && errors[at - 1] != '\n') continue;
    size_t p = at + 4;
    if (p < errors.size() && errors[p] == ':') p++;
    if (p >= errors.size() || errors[p] != ' ') continue;
    if (int n = number_at(errors, p + 1)) return n;
  }
  return 0;
}

std::string_view text_line(std::string_view text, int n) {
  if (n <= 0) return {};
  size_t start = 0;
  for (int i = 1; i < n; i++) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  if (start >= text.size()) return {};
  size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}
