// Options that only the firmware's own daemons know, removed from a
// generated file before Debian's stock program parses it. This is the one
// place where such options are listed; each entry names its reason, and
// nothing else is ever removed.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace peer_filters {

// Debian 12's dnsmasq 2.90 knows every option the generated dnsmasq.conf
// uses, so nothing is removed.
inline constexpr std::array<std::string_view, 0> dnsmasq_firmware_only{};

// The file without the lines that start with a listed "option=" (or that are
// the bare option).
inline std::string for_debian_dnsmasq(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    bool drop = false;
    for (std::string_view opt : dnsmasq_firmware_only) {
      std::string_view bare = line.substr(0, line.find_first_of("=\n"));
      drop = drop || bare == opt;
    }
    if (!drop) out += line;
  }
  return out;
}

}  // namespace peer_filters
