// The real wireless capability layer: /sys for the phy and address, the
// nl80211 wiphy record for bands and capability words, and the channel
// arithmetic that does not need the radio at all.
#include "platform/wifi.h"

#include <dirent.h>
#include <linux/nl80211.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/genl.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// What one query tells about a radio. The defaults stand for "has nothing", so when a query fails
// the functions below simply answer no, 0 or an empty list.
struct wiphy_facts {
  bool ok = false;
  bool band2 = false, band5 = false, band6 = false;
  bool he = false;
  uint16_t ht = 0;
  uint32_t vht = 0, vht2 = 0;  // vht2: a VHT word on 2.4 GHz (256-QAM there)
  uint32_t features = 0;
  unsigned ant_tx = 0, ant_rx = 0;
  bool ap_uapsd = false;
  std::vector<int> freqs;  // enabled channels, MHz
};

// Files in /sys end with a newline, which has to go before the text is checked as a number or a
// MAC address.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The index of a phy from its /sys folder (".../phy80211" of an interface
// or /sys/class/ieee80211/<phy>).
std::optional<long long> phy_index(const std::string &dir) {
  auto idx = read_file(dir + "/index");
  return idx ? int_value(trimmed(*idx), 0, 0xffff) : std::nullopt;
}

// One nl80211 GET_WIPHY of a phy; nothing is kept.
wiphy_facts read_wiphy_index(std::optional<long long> phy) {
  // Each early return hands back the untouched defaults: no phy index, or no nl80211 family in the
  // kernel.
  wiphy_facts f;
  if (!phy) return f;
  genl_socket s;
  auto fam = s.family("nl80211");
  if (!fam) return f;
  std::string attrs;
  nla_put_u32(attrs, NL80211_ATTR_WIPHY, static_cast<uint32_t>(*phy));
  // The handler fills f by reference and adds to it, so the bands and channels still add up if it
  // runs more than once.
  s.request(*fam, NL80211_CMD_GET_WIPHY, attrs, false, [&](std::string_view a) {
    auto tb = nla_parse(a, NL80211_ATTR_MAX);
    f.ok = true;
    if (auto v = nla_u32(tb[NL80211_ATTR_FEATURE_FLAGS])) f.features = *v;
    if (auto v = nla_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_TX])) f.ant_tx = *v;
    if (auto v = nla_u32(tb[NL80211_ATTR_WIPHY_ANTENNA_AVAIL_RX])) f.ant_rx = *v;
    // This attribute is a flag without a value, so its presence is the answer.
    f.ap_uapsd = f.ap_uapsd || tb[NL80211_ATTR_SUPPORT_AP_UAPSD].has_value();
    if (!tb[NL80211_ATTR_WIPHY_BANDS]) return;
    for (const nl_attr &band : nla_list(*tb[NL80211_ATTR_WIPHY_BANDS])) {
      auto bt = nla_parse(band.data, NL80211_BAND_ATTR_MAX);
      if (band.type == NL80211_BAND_2GHZ) f.band2 = true;
      if (band.type == NL80211_BAND_5GHZ) f.band5 = true;
      if (band.type == NL80211_BAND_6GHZ) f.band6 = true;
      // HT words of all bands are merged, so a set bit means that at least one band has the
      // ability, not that each does.
      if (auto v = nla_u16(bt[NL80211_BAND_ATTR_HT_CAPA])) f.ht |= *v;
      if (auto v = nla_u32(bt[NL80211_BAND_ATTR_VHT_CAPA])) {
        // Kept apart from the other bands; otherwise a 2.4 GHz radio with 256-QAM would be
        // reported by real_has_ac as an 802.11ac one.
        if (band.type == NL80211_BAND_2GHZ) f.vht2 = *v;
        else f.vht |= *v;
      }
      if (bt[NL80211_BAND_ATTR_IFTYPE_DATA]) f.he = true;
      if (!bt[NL80211_BAND_ATTR_FREQS]) continue;
      for (const nl_attr &fr : nla_list(*bt[NL80211_BAND_ATTR_FREQS])) {
        auto ft = nla_parse(fr.data, NL80211_FREQUENCY_ATTR_MAX);
        auto mhz = nla_u32(ft[NL80211_FREQUENCY_ATTR_FREQ]);
        // Disabled channels never enter the list, which is what later keeps wide blocks from
        // covering them.
        if (mhz && !ft[NL80211_FREQUENCY_ATTR_DISABLED]) f.freqs.push_back(static_cast<int>(*mhz));
      }
    }
  });
  return f;
}

// The interface's phy.
wiphy_facts read_wiphy(std::string_view ifname) {
  // The name becomes part of a /sys path, so it is checked before the path is built.
  if (!valid_ifname(ifname)) return {};
  return read_wiphy_index(phy_index("/sys/class/net/" + std::string(ifname) + "/phy80211"));
}

std::vector<std::string> real_phys() {
  std::vector<std::pair<long long, std::string>> found;
  if (DIR *d = opendir("/sys/class/ieee80211")) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("phy", 0) != 0 || !valid_ifname(name)) continue;
      if (auto idx = phy_index("/sys/class/ieee80211/" + name)) found.emplace_back(*idx, name);
    }
    closedir(d);
  }
  // Sorts by the number read from the index file, so phy10 comes after phy2; sorting by name would
  // reverse them.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto &p : found) out.push_back(p.second);
  return out;
}

// Transmit first, then receive. Both are bit masks with one bit per antenna, so 3 means two
// antennas; 0 and 0 when the phy cannot be read.
std::pair<unsigned, unsigned> real_antennas(std::string_view phy) {
  if (!valid_ifname(phy)) return {0, 0};
  wiphy_facts f = read_wiphy_index(phy_index("/sys/class/ieee80211/" + std::string(phy)));
  return {f.ant_tx, f.ant_rx};
}

// Every interface whose phy80211 link names the phy.
std::vector<std::string> real_phy_interfaces(std::string_view phy) {
  std::vector<std::string> out;
  if (DIR *d = opendir("/sys/class/net")) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || !valid_ifname(name)) continue;
      char link[256];
      ssize_t n = readlink(("/sys/class/net/" + name + "/phy80211").c_str(), link, sizeof link - 1);
      // A wired interface has no phy80211 link, so readlink fails and the interface is passed
      // over.
      if (n <= 0) continue;
      std::string_view target(link, static_cast<size_t>(n));
      // Only the last part of the link is compared: "../../ieee80211/phy0" matches "phy0". The
      // whole part has to be equal, so "phy1" does not match "phy10".
      size_t slash = target.rfind('/');
      if (target.substr(slash == std::string_view::npos ? 0 : slash + 1) == phy) out.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order; sorting gives callers the same list each time.
  std::sort(out.begin(), out.end());
  return out;
}

// Counts upward from wifi0 and stops at the first gap or at 8, so wifi0 and wifi2 without wifi1
// count as one.
int real_legacy_count() {
  int n = 0;
  while (n < 8 && f_exists("/proc/sys/dev/wifi" + std::to_string(n))) n++;
  return n;
}

bool real_is_mac80211(std::string_view ifname) {
  return valid_ifname(ifname) && f_exists("/sys/class/net/" + std::string(ifname) + "/phy80211");
}
// Each of these questions sends its own nl80211 request, since read_wiphy keeps nothing; a caller
// that asks several pays for several.
bool real_has_ac(std::string_view i) { return read_wiphy(i).vht != 0; }
bool real_has_ax(std::string_view i) { return read_wiphy(i).he; }
bool real_has_2ghz(std::string_view i) { return read_wiphy(i).band2; }
bool real_has_5ghz(std::string_view i) { return read_wiphy(i).band5; }
bool real_has_qam256(std::string_view i) { return read_wiphy(i).vht2 != 0; }
bool real_has_uapsd(std::string_view i) { return read_wiphy(i).ap_uapsd; }
bool real_has_static_smps(std::string_view i) {
  return read_wiphy(i).features & NL80211_FEATURE_STATIC_SMPS;
}
bool real_has_dynamic_smps(std::string_view i) {
  return read_wiphy(i).features & NL80211_FEATURE_DYNAMIC_SMPS;
}
// mac80211 drivers take any beacon interval per BSS.
bool real_has_beacon_limit(std::string_view) { return false; }
uint16_t real_ht_capa(std::string_view i) { return read_wiphy(i).ht; }
// The 2.4 GHz word is used only when no other band has one.
uint32_t real_vht_capa(std::string_view i) {
  wiphy_facts f = read_wiphy(i);
  return f.vht ? f.vht : f.vht2;
}

}  // namespace

// Tests "80+80" first because it is not a number. "2040" becomes 40, and a text that is no number
// or no listed width becomes 20, so the result is one of 5, 10, 20, 40, 80, 160 and 8080.
int wifi_width(std::string_view bw) {
  if (bw == "80+80") return 8080;
  auto v = int_value(bw, 0, 10000);
  if (!v) return 20;
  return *v == 5 || *v == 10 || *v == 40 || *v == 80 || *v == 160 ? static_cast<int>(*v)
         : *v == 2040                                             ? 40
                                                                  : 20;
}

namespace {

std::optional<channel_offset> real_channeloffset(std::string_view ifname) {
  // The setting holds a frequency in MHz, not a channel number. Text that is no number, or 0,
  // gives no offset.
  auto f = int_value(nvram_safe_get(std::string(ifname) + "_channel"), 1, 100000);
  if (!f) return std::nullopt;
  std::string bw = nvram_safe_get(std::string(ifname) + "_channelbw");
  return channel_offset_of(static_cast<int>(*f), wifi_width(bw));
}

// Each channel is judged against the full list of enabled ones, so its flags are 0 when part of
// its wide block is missing. The second argument is ignored.
std::vector<wifi_channel> real_channels(std::string_view ifname, std::string_view, int width) {
  wiphy_facts f = read_wiphy(ifname);
  std::vector<wifi_channel> out;
  for (int mhz : f.freqs) out.push_back({mhz, channel_position_flags(mhz, width, f.freqs)});
  return out;
}

// The least busy channel that can carry the width, by the radio's survey of
// the air; channels it has not measured count as half busy.
std::optional<wifi_channel> real_autochannel(std::string_view ifname, int widthcode) {
  // Codes 4, 2 and 1 stand for 160, 80 and 40 MHz; any other value means 20.
  int width = widthcode == 4 ? 160 : widthcode == 2 ? 80 : widthcode == 1 ? 40 : 20;
  std::vector<wifi_channel> list = real_channels(ifname, "", width);
  if (list.empty()) return std::nullopt;
  std::map<uint32_t, unsigned long long> busy_permille;
  auto idx = read_file("/sys/class/net/" + std::string(ifname) + "/ifindex");
  auto ifindex = idx ? int_value(trimmed(*idx), 1, 0x7fffffff) : std::nullopt;
  genl_socket s;
  auto fam = ifindex ? s.family("nl80211") : std::nullopt;
  // Without an interface index or the nl80211 family the map stays empty; each channel then scores
  // 500 and the first usable one is chosen.
  if (fam) {
    std::string attrs;
    nla_put_u32(attrs, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(*ifindex));
    s.request(*fam, NL80211_CMD_GET_SURVEY, attrs, true, [&](std::string_view a) {
      auto tb = nla_parse(a, NL80211_ATTR_MAX);
      if (!tb[NL80211_ATTR_SURVEY_INFO]) return;
      auto si = nla_parse(*tb[NL80211_ATTR_SURVEY_INFO], NL80211_SURVEY_INFO_MAX);
      auto f = nla_u32(si[NL80211_SURVEY_INFO_FREQUENCY]);
      auto t = nla_u64(si[NL80211_SURVEY_INFO_TIME]);
      auto b = nla_u64(si[NL80211_SURVEY_INFO_TIME_BUSY]);
      // Busy time in thousandths of the measured time: 30 ms busy of 120 gives 250. The cap keeps
      // the result at 1000 or less, and a measured time of 0 is left out to avoid dividing by it.
      if (f && t && b && *t > 0) busy_permille[*f] = std::min<uint64_t>(*b, *t) * 1000 / *t;
    });
  }
  std::optional<wifi_channel> best;
  unsigned long long best_score = 0;
  for (const wifi_channel &c : list) {
    // No flags means that the block around this channel is incomplete. At 20 MHz the flags are 0
    // for every channel, so the test must not apply there.
    if (width > 20 && c.flags == 0) continue;
    auto m = busy_permille.find(static_cast<uint32_t>(c.freq));
    unsigned long long score = m == busy_permille.end() ? 500 : m->second;
    // Strictly less, so the earlier channel wins a tie. An unmeasured channel beats a measured one
    // that is busy more than half the time.
    if (!best || score < best_score) best = c, best_score = score;
  }
  return best;
}

std::optional<std::string> real_hwaddr(std::string_view ifname) {
  if (!valid_ifname(ifname)) return std::nullopt;
  auto a = read_file("/sys/class/net/" + std::string(ifname) + "/address");
  if (!a) return std::nullopt;
  std::string mac = trimmed(*a);
  // A text that is not a MAC address counts as no address, so callers never receive a malformed
  // one.
  if (!valid_mac(mac)) return std::nullopt;
  return mac;
}

std::string real_eap_types() { return ""; }

struct block {
  int first, width;  // the lowest primary channel's frequency and the block's width
};
// Blocks of equal width do not overlap, so a frequency fits at most one of them. One that fits
// none, such as a 6 GHz channel, has no wide layout here.
constexpr block kBlocks[] = {
    {5180, 80},  {5260, 80},  {5500, 80},  {5580, 80},  {5660, 80},  {5745, 80},
    {5180, 160}, {5500, 160}, {5180, 40},  {5220, 40},  {5260, 40},  {5300, 40},
    {5500, 40},  {5540, 40},  {5580, 40},  {5620, 40},  {5660, 40},  {5700, 40},
    {5745, 40},  {5785, 40},  {5825, 40},
};

struct regdomain_name {
  const char *name, *iso;
};
constexpr regdomain_name kRegdomains[] = {
    {"UNITED_STATES", "US"}, {"GERMANY", "DE"},        {"UNITED_KINGDOM", "GB"},
    {"FRANCE", "FR"},        {"NETHERLANDS", "NL"},    {"AUSTRIA", "AT"},
    {"SWITZERLAND", "CH"},   {"ITALY", "IT"},          {"SPAIN", "ES"},
    {"CANADA", "CA"},        {"JAPAN", "JP"},          {"AUSTRALIA", "AU"},
    {"NEW_ZEALAND", "NZ"},   {"CHINA", "CN"},          {"BRAZIL", "BR"},
    {"INDIA", "IN"},         {"RUSSIA", "RU"},         {"POLAND", "PL"},
    {"SWEDEN", "SE"},        {"NORWAY", "NO"},         {"DENMARK", "DK"},
    {"FINLAND", "FI"},       {"BELGIUM", "BE"},        {"IRELAND", "IE"},
    {"PORTUGAL", "PT"},      {"CZECH_REPUBLIC", "CZ"}, {"KOREA_REPUBLIC", "KR"},
    {"TAIWAN", "TW"},        {"SINGAPORE", "SG"},      {"SOUTH_AFRICA", "ZA"},
};

}  // namespace

// A single table, built at the first call and handed out by reference, so replacing an entry
// changes it for every later caller. The initialisers are positional and have to follow the member
// order of wifi_ops_table.
wifi_ops_table &wifi_ops() {
  static wifi_ops_table t{real_is_mac80211,      real_has_ac,           real_has_ax,
                          real_has_2ghz,         real_has_5ghz,         real_has_qam256,
                          real_has_uapsd,        real_has_static_smps,  real_has_dynamic_smps,
                          real_has_beacon_limit, real_ht_capa,          real_vht_capa,
                          real_channeloffset,    real_autochannel,      real_channels,
                          real_hwaddr,           real_eap_types,        real_phys,
                          real_antennas,         real_phy_interfaces,   real_legacy_count};
  return t;
}

// The order of the tests matters: 2484 lies off the 5 MHz grid of its band, and 5935 would come
// out as 187 from the 5 GHz formula. Examples: 2412 gives 1, 5180 gives 36, 5955 gives 1 again (6
// GHz), 58320 gives 1. An unknown frequency gives 0.
int ieee80211_mhz2ieee(int mhz) {
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz < 2484) return (mhz - 2407) / 5;
  if (mhz >= 4910 && mhz <= 4980) return (mhz - 4000) / 5;
  if (mhz == 5935) return 2;
  if (mhz > 5950 && mhz <= 7115) return (mhz - 5950) / 5;
  if (mhz >= 5000 && mhz <= 5950) return (mhz - 5000) / 5;
  if (mhz >= 58320 && mhz <= 70200) return (mhz - 56160) / 2160;
  return 0;
}

// Tells where the secondary channel and the block's centre lie relative to the primary; the centre
// is freq + 5 * direction * steps. Widths of 20 and below match no block and give nullopt.
std::optional<channel_offset> channel_offset_of(int freq, int width) {
  // For 80+80 only the block that holds the primary channel is described.
  if (width == 8080) width = 80;
  if (width == 40 && freq >= 2412 && freq <= 2472) {
    bool above = freq <= 2447;  // channels 1-7 take the secondary above
    return channel_offset{above ? "HT40+" : "HT40-", above ? 1 : -1, 2};
  }
  for (const block &b : kBlocks) {
    if (b.width != width || freq < b.first || freq >= b.first + width) continue;
    // Inside a block but off its 20 MHz grid, such as 5190, is no valid primary channel.
    if ((freq - b.first) % 20 != 0) return std::nullopt;
    // The HT40 sign and the direction to the centre are separate matters: the sign follows the 20
    // MHz pairs and alternates with pos, the direction follows the half of the block. At 5200 in
    // an 80 MHz block the secondary is below while the centre is above.
    int pos = (freq - b.first) / 20, half = width / 40;  // pos 0..width/20-1
    // Worked for 5220 at 160 MHz: pos is 2 and half is 4, so steps is 16 - 2 - 8 = 6, and the
    // centre is 5220 + 30 = 5250.
    int steps = width / 10 - 2 - 4 * (pos < half ? pos : 2 * half - 1 - pos);
    // steps: distance of the centre in 5 MHz units (80 MHz: 6, 2, 2, 6)
    return channel_offset{pos % 2 == 0 ? "HT40+" : "HT40-", pos < half ? 1 : -1,
                          width == 40 ? 2 : steps};
  }
  return std::nullopt;
}

// Turns the HT capability word into hostapd's ht_capab tokens. An option can only hold back what
// the radio reports, never add to it. With 0x01EF and ldpc, shortgi and wide set the result is
// [LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1].
std::string ht_capab_text(uint16_t capa, bool shortgi, bool greenfield, bool wide, bool ldpc) {
  std::string s;
  if (ldpc && (capa & 0x0001)) s += "[LDPC]";
  if (greenfield && (capa & 0x0010)) s += "[GF]";
  if (shortgi && (capa & 0x0020)) s += "[SHORT-GI-20]";
  if (shortgi && wide && (capa & 0x0040)) s += "[SHORT-GI-40]";
  if (capa & 0x0080) s += "[TX-STBC]";
  static constexpr const char *rx_stbc[] = {"", "[RX-STBC1]", "[RX-STBC12]", "[RX-STBC123]"};
  // The two-bit field counts the spatial streams; the mask keeps the index within the four
  // entries.
  s += rx_stbc[(capa >> 8) & 3];
  if (capa & 0x0800) s += "[MAX-AMSDU-7935]";
  if (wide && (capa & 0x1000)) s += "[DSSS_CCK-40]";
  return s;
}

// The VHT counterpart of ht_capab_text, for hostapd's vht_capab. Tokens that depend on the channel
// width appear only when that width is in use and the radio has the bit.
std::string vht_capab_text(uint32_t capa, bool shortgi, bool wide80, bool is160, bool is8080,
                           bool subf, bool mubf) {
  if (capa == 0) return "";
  std::string s;
  static constexpr const char *mpdu[] = {"", "[MAX-MPDU-7991]", "[MAX-MPDU-11454]", ""};
  // Value 3 is reserved, so it adds no token, just as 0 does.
  s += mpdu[capa & 3];
  // Field value 1 means 160 MHz and 2 means both 160 and 80+80, so the first test accepts 2 as
  // well, while the second needs exactly 2.
  unsigned widths = (capa >> 2) & 3;
  if (is160 && widths >= 1) s += "[VHT160]";
  if (is8080 && widths == 2) s += "[VHT160-80PLUS80]";
  if (capa & (1u << 4)) s += "[RXLDPC]";
  if (shortgi && wide80 && (capa & (1u << 5))) s += "[SHORT-GI-80]";
  if (shortgi && (is160 || is8080) && (capa & (1u << 6))) s += "[SHORT-GI-160]";
  if (capa & (1u << 7)) s += "[TX-STBC-2BY1]";
  static constexpr const char *rx_stbc[] = {"", "[RX-STBC-1]", "[RX-STBC-12]", "[RX-STBC-123]",
                                             "[RX-STBC-1234]", "", "", ""};
  // Three bits can index up to 7; the empty entries at the end keep the unused values 5 to 7
  // inside the table.
  s += rx_stbc[(capa >> 8) & 7];
  if (subf && (capa & (1u << 11))) s += "[SU-BEAMFORMER]";
  if (subf && (capa & (1u << 12))) s += "[SU-BEAMFORMEE]";
  if (mubf && (capa & (1u << 19))) s += "[MU-BEAMFORMER]";
  if (mubf && (capa & (1u << 20))) s += "[MU-BEAMFORMEE]";
  if (capa & (1u << 21)) s += "[VHT-TXOP-PS]";
  if (capa & (1u << 22)) s += "[HTC-VHT]";
  // An exponent of 0 is the smallest length and needs no token; 7 gives [MAX-A-MPDU-LEN-EXP7].
  unsigned exp = (capa >> 23) & 7;
  if (exp) s += "[MAX-A-MPDU-LEN-EXP" + std::to_string(exp) + "]";
  if (capa & (1u << 28)) s += "[RX-ANTENNA-PATTERN]";
  if (capa & (1u << 29)) s += "[TX-ANTENNA-PATTERN]";
  return s;
}

// Returns one bit for the place of the primary channel within its block, or 0 when the block does
// not exist or lacks an enabled channel. The bit values of different widths overlap, so a flag can
// be read only together with its width.
unsigned channel_position_flags(int freq, int width, const std::vector<int> &enabled) {
  auto on = [&](int f) { return std::find(enabled.begin(), enabled.end(), f) != enabled.end(); };
  if (width == 20 || width == 5 || width == 10) return 0;
  std::optional<channel_offset> o = channel_offset_of(freq, width);
  if (!o) return 0;
  if (width == 40) {
    int other = freq + 20 * o->a;
    // Only the other half is looked up; real_channels takes freq itself from the enabled list.
    if (!on(other)) return 0;
    return o->a > 0 ? 0x08 : 0x10;
  }
  int w = width == 8080 ? 80 : width;
  // Example for 5220 at 80 MHz: the centre is two steps below, 5210, so the first channel is 5210
  // - 40 + 10 = 5180. The primary is at position 2 and the flag is 0x04 << 2 = 0x10.
  int centre = freq + 5 * o->a * o->b, first = centre - w / 2 + 10;
  for (int f = first; f < first + w; f += 20)
    if (!on(f)) return 0;
  unsigned pos = static_cast<unsigned>((freq - first) / 20);
  return w == 160 ? 0x01u << pos : 0x04u << pos;
}

// The match is exact and case-sensitive; an unlisted name gives an empty text, which the caller
// has to expect.
std::string getIsoName(std::string_view regdomain) {
  for (const regdomain_name &r : kRegdomains)
    if (regdomain == r.name) return r.iso;
  return "";
}

// Reads the capability word through wifi_ops(), so a replaced table entry takes effect here, while
// ht_capab_text stays free of radio access.
std::string mac80211_get_caps(std::string_view ifname, bool shortgi, bool greenfield, bool wide,
                              bool ldpc) {
  return ht_capab_text(wifi_ops().ht_capa(ifname), shortgi, greenfield, wide, ldpc);
}

std::string mac80211_get_vhtcaps(std::string_view ifname, bool shortgi, bool wide80, bool is160,
                                 bool is8080, bool subf, bool mubf) {
  return vht_capab_text(wifi_ops().vht_capa(ifname), shortgi, wide80, is160, is8080, subf, mubf);
}
