// The wireless capability layer: what a radio can do, its channels and the
// capability strings hostapd wants, read from nl80211 and /sys. Every read
// goes through wifi_ops(), so tests can put a radio of their own in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One channel of a radio's list, or an automatic choice. flags: for 80 MHz
// bits 0x04/0x08/0x10/0x20 say that the channel is the 1st..4th 20 MHz of
// its block; for 160 MHz bits 0x01..0x80 the 1st..8th; for 40 MHz 0x08 means
// the secondary channel lies above, 0x10 below.
struct wifi_channel {
  int freq = 0;
  unsigned flags = 0;
};

// Where the HT40 secondary channel and the centre of a wide channel lie:
// word "HT40+" or "HT40-", a the sign of the offset, b the distance of the
// centre in 5 MHz steps.
struct channel_offset {
  std::string word;
  int a = 0;
  int b = 0;
};

struct wifi_ops_table {
  bool (*is_mac80211)(std::string_view ifname);
  bool (*has_ac)(std::string_view ifname);
  bool (*has_ax)(std::string_view ifname);
  bool (*has_2ghz)(std::string_view ifname);
  bool (*has_5ghz)(std::string_view ifname);
  bool (*has_qam256)(std::string_view ifname);
  bool (*has_uapsd)(std::string_view ifname);
  bool (*has_static_smps)(std::string_view ifname);
  bool (*has_dynamic_smps)(std::string_view ifname);
  bool (*has_beacon_limit)(std::string_view ifname);
  // The raw HT (16 bits) and VHT (32 bits) capability words of the radio's
  // best band; 0 when the radio has none.
  uint16_t (*ht_capa)(std::string_view ifname);
  uint32_t (*vht_capa)(std::string_view ifname);
  // From the interface's configured channel and width; nullopt when it
  // cannot say (no channel set, 20 MHz).
  std::optional<channel_offset> (*channeloffset)(std::string_view ifname);
  // widthcode 0 20 MHz, 1 40, 2 80, 4 160 and 80+80.
  std::optional<wifi_channel> (*autochannel)(std::string_view ifname, int widthcode);
  std::vector<wifi_channel> (*channels)(std::string_view ifname, std::string_view country,
                                        int width);
  // The interface's own MAC address; nullopt when it has none.
  std::optional<std::string> (*hwaddr)(std::string_view ifname);
  // The EAP lines for hostapd's RADIUS section ("" when nothing to add).
  std::string (*eap_types)();
  // The radios' phys ("phy0"...), ordered by their index: radio N is the
  // N-th. After a driver reload the numbers need not start at 0.
  std::vector<std::string> (*phys)();
  // The antenna chains a phy offers, {tx, rx}; {0, 0} when it cannot say.
  std::pair<unsigned, unsigned> (*antennas)(std::string_view phy);
  // The network interfaces on a phy.
  std::vector<std::string> (*phy_interfaces)(std::string_view phy);
  // Radios of a driver that is not mac80211 (wifi0, wifi1... under
  // /proc/sys/dev); they are numbered after the phys.
  int (*legacy_count)();
};
// The real layer by default; tests change entries and put them back.
wifi_ops_table &wifi_ops();

// ---- Pure pieces -------------------------------------------------------------

// The channel width code of a `<radio>_channelbw` value: 5, 10, 20, 40, 80,
// 160, 8080 for "80+80"; "2040" (20/40 coexistence) is 40; anything else 20.
int wifi_width(std::string_view channelbw);
// IEEE channel number of a frequency in MHz (2.4, 5, 6 and 60 GHz); 0 when
// it is none of them.
int ieee80211_mhz2ieee(int mhz);
// Where the secondary channel and the centre lie for a primary frequency and
// a width in MHz (40, 80, 160; 8080 counts as 80); nullopt for a width of 20
// or a frequency outside any block of that width.
std::optional<channel_offset> channel_offset_of(int freq, int width);
// The flag bits of a channel for a width (see wifi_channel): where it sits
// in its block, when every channel of the block is among enabled; 0
// otherwise, and always 0 at 20 MHz or less.
unsigned channel_position_flags(int freq, int width, const std::vector<int> &enabled);
// hostapd's ht_capab flags (without the HT40 word) from an HT capability
// word and the wishes that limit it.
std::string ht_capab_text(uint16_t capa, bool shortgi, bool greenfield, bool wide, bool ldpc);
// hostapd's vht_capab flags from a VHT capability word.
std::string vht_capab_text(uint32_t capa, bool shortgi, bool wide80, bool is160, bool is8080,
                           bool subf, bool mubf);
// The two-letter ISO country of a regulatory domain name ("UNITED_STATES"
// gives "US"); "" when unknown.
std::string getIsoName(std::string_view regdomain);

// Through wifi_ops(): the capability strings of a radio.
std::string mac80211_get_caps(std::string_view ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc);
std::string mac80211_get_vhtcaps(std::string_view ifname, bool shortgi, bool wide80, bool is160,
                                 bool is8080, bool subf, bool mubf);
