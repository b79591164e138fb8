// Keys that only the firmware's own hostapd and wpa_supplicant know,
// removed from a generated file before Debian's daemons parse it. This is
// the one list; nothing else is ever removed.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace wifi_peer {

// The firmware's hostapd: scan and HT40 control, the HE requirement, the
// country element switch, the frequency form of the channel and of the
// centre segments, the repeater mode and client steering.
inline constexpr std::array<std::string_view, 14> hostapd_firmware_only{
    "noscan",
    "dynamic_ht40",
    "require_he",
    "no_country_ie",
    "frequency",
    "apup",
    "vht_oper_centr_freq_seg0_idx_freq",
    "vht_oper_centr_freq_seg1_idx_freq",
    "he_oper_centr_freq_seg0_idx_freq",
    "he_oper_centr_freq_seg1_idx_freq",
    "signal_connect",
    "signal_stay",
    "signal_poll_time",
    "signal_strikes",
};

// The firmware's wpa_supplicant: SMPS, the HT mode word, HE switches, and
// the mesh's scan switch.
inline constexpr std::array<std::string_view, 5> supplicant_firmware_only{
    "smps", "htmode", "he", "disable_he", "noscan"};

template <size_t N>
std::string strip(std::string_view text, const std::array<std::string_view, N> &keys) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    text.remove_prefix(line.size());
    std::string_view bare = line.substr(line.find_first_not_of('\t') == std::string_view::npos
                                            ? 0
                                            : line.find_first_not_of('\t'));
    bare = bare.substr(0, bare.find_first_of("=\n"));
    bool drop = false;
    for (std::string_view k : keys) drop = drop || bare == k;
    if (!drop) out += line;
  }
  return out;
}

inline std::string for_debian_hostapd(std::string_view t) { return strip(t, hostapd_firmware_only); }
inline std::string for_debian_supplicant(std::string_view t) {
  return strip(t, supplicant_firmware_only);
}

}  // namespace wifi_peer
