// Address ranges as CIDR blocks, for rules that take a network.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "firewall/firewall.h"
#include "network/lan/lan.h"

std::string range_to_cidrs(std::string_view first, std::string_view last) {
  std::optional<uint32_t> a = inet_parse(first), b = inet_parse(last);
  if (!a || !b || *a > *b) return {};
  std::string out;
  // 64-bit arithmetic, so that the step past 255.255.255.255 does not wrap.
  uint64_t lo = *a, hi = *b;
  while (lo <= hi) {
    // The largest block that starts at lo (aligned) and ends within hi.
    int len = 32;
    while (len > 0) {
      uint64_t size = uint64_t{1} << (33 - len);
      if ((lo & (size - 1)) != 0 || lo + size - 1 > hi) break;
      len--;
    }
    out += inet_text(static_cast<uint32_t>(lo));
    out += '/';
    out += std::to_string(len);
    out += ' ';
    lo += uint64_t{1} << (32 - len);
  }
  return out;
}

std::string get_complete_ip(std::string_view from, std::string_view to) {
  std::optional<uint32_t> start = inet_parse(from);
  if (!start || to.empty()) return {};
  // The short end replaces as many trailing octets as it has.
  std::vector<std::string> parts = split_words(to, ".");
  if (parts.size() > 4 || std::count(to.begin(), to.end(), '.') + 1 != static_cast<long>(parts.size()))
    return {};
  std::string head;
  std::string full = inet_text(*start);
  std::vector<std::string> octets = split_words(full, ".");
  for (size_t i = 0; i < 4 - parts.size(); i++) head += octets[i] + ".";
  std::string out = head + std::string(to);
  return inet_parse(out) ? out : std::string();
}
