// Decoders of what other stations send. Nothing is read past the bytes
// that arrived, and no field takes more than its size.
#include <linux/nl80211.h>

#include <cstdio>
#include <cstring>

#include "platform/genl.h"
#include "platform/shell.h"
#include "platform/wifi.h"
#include "wireless/survey.h"

namespace {

// Turns netlink replies or a legacy driver buffer into survey_record values and lays those out as
// the fixed-size table. On the nl80211 path decode_survey_reply fills a map by frequency, and
// decode_scan_reply joins it with each network and passes the information elements to
// decode_elements, which hands the larger ones to helpers. decode_legacy_results has its own,
// simpler element walk. Both paths collect capability words through append_survey_word, and
// encode_survey ends both. The small byte readers check no bounds, so each caller must have
// checked the length before.
constexpr size_t kCapsMax = 127;

// Needs at + 2 <= b.size(). Bytes 34 12 give 0x1234; the casts to unsigned char keep bytes above
// 0x7f from being sign-extended.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
uint8_t u8(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }

// The legacy driver's own records are in the host's byte order.
uint16_t host16(std::string_view b, size_t at) {
  uint16_t v;
  // Copied rather than read through a pointer cast, because a record may start at an odd address.
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// The size test comes first, so a view too short for the three bytes is simply no match.
bool oui_is(std::string_view b, size_t at, uint8_t x, uint8_t y, uint8_t z) {
  return b.size() >= at + 3 && u8(b, at) == x && u8(b, at + 1) == y && u8(b, at + 2) == z;
}

// A suite is three OUI bytes and a type, and the caller must pass all four. The type indexes the
// table, so 00:0f:ac with type 4 adds CCMP. The bounds of 5 and 13 keep the index inside the 14
// entries, and a null entry adds nothing.
void cipher_word(std::string &caps, std::string_view suite) {
  static constexpr const char *words[] = {
      "Use group cipher suite", "WEP-40",      "TKIP",         nullptr,       "CCMP",
      "WEP-104",                "AES-128-CMAC", "NO-GROUP",    "GCMP-128",    "GCMP-256",
      "CCMP-256",               "AES-128-GMAC", "AES-256-GMAC", "AES-256-CMAC"};
  uint8_t type = u8(suite, 3);
  bool ms = oui_is(suite, 0, 0x00, 0x50, 0xf2), ieee = oui_is(suite, 0, 0x00, 0x0f, 0xac);
  if ((ms && type <= 5) || (ieee && type <= 13))
    if (words[type]) append_survey_word(caps, words[type]);
}

// Works like cipher_word for key management. Types 1 and 2 are handled apart because their word
// depends on whether a WPA or an RSN element named them: type 2 is PSK in the first and PSK2 in
// the second.
void akm_word(std::string &caps, std::string_view suite, bool is_rsn) {
  if (!oui_is(suite, 0, 0x00, 0x0f, 0xac) && !oui_is(suite, 0, 0x00, 0x50, 0xf2)) return;
  static constexpr const char *words[] = {
      nullptr,       nullptr,        nullptr,         "FT/EAP",         "FT/PSK",
      "EAP/SHA-256", "PSK/SHA-256",  "TDLS/TPK",      "SAE/PSK3",       "FT/SAE",
      nullptr,       "EAP/SUITE-B",  "EAP/SUITE-B-192", nullptr,        "FILS/SHA256",
      "FILS/SHA384", "FT-FILS/SHA256", "FT-FILS/SHA384", "OWE"};
  uint8_t type = u8(suite, 3);
  if (type == 1) append_survey_word(caps, is_rsn ? "EAP/WPA2" : "EAP/WPA");
  else if (type == 2) append_survey_word(caps, is_rsn ? "PSK2" : "PSK");
  else if (type < std::size(words) && words[type]) append_survey_word(caps, words[type]);
}

void copy_text(std::string &to, std::string_view from, size_t max) {
  to.assign(from.substr(0, max));
}

// The HT capabilities' word, width bit and the rate of the highest run of
// MCS indexes (1, 2, 3 or 4 streams).
void ht_caps(std::string_view b, survey_record &r) {
  // Reads up to byte 12 unchecked; decode_elements lets only 26-byte bodies through.
  r.flags |= 0x02;
  uint8_t cap = u8(b, 0);
  if (cap & 0x02) {
    append_survey_word(r.caps, cap & 0x40 ? "HT40SGI" : "HT40");
    r.channel |= 0x2000;
  } else {
    append_survey_word(r.caps, cap & 0x20 ? "HT20SGI" : "HT20");
  }
  // The MCS bitmap starts at byte 3, and last ends up as the end of the latest consecutive run.
  // Bits 0 to 15 give last = 15 and a rate of 300. Bit 32 never becomes last itself, so setting it
  // as well still gives 300. With any other end the rate stays as it was.
  int prev = -1, last = -1;
  for (int bit = 0; bit < 77; bit++) {
    if (!(u8(b, 3 + bit / 8) & (1u << (bit % 8)))) continue;
    if (bit != 32 && (bit == prev + 1 || prev == 32)) last = bit;
    prev = bit;
  }
  if (last == 7) r.rate = 150;
  else if (last == 15) r.rate = 300;
  else if (last == 23) r.rate = 450;
  else if (last == 31) r.rate = 600;
}

void vht_caps(std::string_view b, survey_record &r) {
  r.flags |= 0x04;
  // The four bytes are little-endian; bits 2 and 3 select the width, and bits 5 and 6 are the
  // short guard interval for 80 and 160 MHz.
  uint32_t cap = le16(b, 0) | static_cast<uint32_t>(le16(b, 2)) << 16;
  switch ((cap >> 2) & 3) {
    case 0:
      append_survey_word(r.caps, cap & (1u << 5) ? "VHT80SGI" : "VHT80");
      break;
    case 1:
      append_survey_word(r.caps, cap & (1u << 6) ? "VHT160SGI" : "VHT160");
      // Width marks go into the high byte of channel with OR, so the channel number in the low
      // byte survives.
      r.channel |= 0x1100;
      break;
    case 2:
      append_survey_word(r.caps, "VHT160");
      append_survey_word(r.caps, "VHT80+80");
      r.channel |= 0x1200;
      break;
    default:
      break;
  }
}

// A vendor element (e: from its ID byte) by OUI and type.
void vendor(std::string_view e, survey_record &r) {
  std::string_view body = e.substr(2);
  // Three OUI bytes and a type are needed before anything can be matched.
  if (body.size() < 4) return;
  uint8_t type = u8(body, 3);
  if (oui_is(body, 0, 0x00, 0x50, 0xf2) && type == 1) {
    // Dropping OUI and type leaves the version field in front, where describe_rsn expects it.
    describe_rsn(r.caps, "TKIP", body.substr(4), false);
  } else if (oui_is(body, 0, 0x50, 0x6f, 0x9a) && type == 28) {
    append_survey_word(r.caps, "OWE");
  } else if (oui_is(body, 0, 0x00, 0x10, 0x18) && type == 2) {
    // Offsets into e count from the ID byte, so e[6] is body[4].
    if (e.size() > 6) r.numsta = u8(e, 6);
    if (e.size() > 8 && (u8(e, 8) & 0x80)) r.flags = 0x10;
  } else if (oui_is(body, 0, 0x00, 0x0c, 0x42)) {
    // Byte 19 is the name's length and the name starts at 20. With exactly 20 bytes substr still
    // accepts that position and yields an empty name.
    if (e.size() > 19 && u8(e, 19) < 16) copy_text(r.apname, e.substr(20, u8(e, 19)), 15);
    if (e.size() > 10 && (u8(e, 10) & 0x04)) r.flags = 0x20;
  }
}

}  // namespace

void append_survey_word(std::string &caps, std::string_view word) {
  if (word.empty()) return;
  // Blanks around both sides make this a whole-word search: PSK is not found in "PSK2" and still
  // gets added.
  std::string padded = " " + caps + " ";
  if (padded.find(" " + std::string(word) + " ") != std::string::npos) return;
  // The separating blank counts too: 124 bytes plus "PSK" would need 128, so the word is dropped
  // whole. A shorter word may still fit later.
  size_t need = word.size() + (caps.empty() ? 0 : 1);
  if (caps.size() + need > kCapsMax) return;
  if (!caps.empty()) caps += ' ';
  caps += word;
}

// Walks the body by position: version, group cipher, pairwise list, key management list,
// capabilities, key identifiers, group management cipher. It stops where the body ends and keeps
// the words found so far. An RSN body with CCMP as group and only pairwise cipher and key
// management type 2 gives "CCMP PSK2", the second CCMP being dropped as a duplicate.
void describe_rsn(std::string &caps, std::string_view default_word, std::string_view b,
                  bool is_rsn) {
  // Too short to hold the version and a group suite, so the caller's default word stands in.
  if (b.size() < 6) {
    append_survey_word(caps, default_word);
    return;
  }
  cipher_word(caps, b.substr(2, 4));
  size_t at = 6;
  if (b.size() - at < 2) return;
  size_t n = le16(b, at);
  at += 2;
  // The count comes from the sender, so the whole list must fit before any of it is read. This
  // also keeps at within b.size(), without which the unsigned subtractions below would wrap.
  if (n * 4 > b.size() - at) return;
  for (size_t i = 0; i < n; i++, at += 4) cipher_word(caps, b.substr(at, 4));
  // No key management list follows, so the default word is added instead.
  if (b.size() - at < 2) {
    append_survey_word(caps, "IEEE 802.1X");
    return;
  }
  n = le16(b, at);
  at += 2;
  if (n * 4 > b.size() - at) return;
  for (size_t i = 0; i < n; i++, at += 4) akm_word(caps, b.substr(at, 4), is_rsn);
  if (b.size() - at < 2) return;
  at += 2;  // RSN capabilities
  if (b.size() - at < 2) return;
  n = le16(b, at);
  at += 2;
  // Each key identifier takes 16 bytes; they are skipped to reach the last suite.
  if (n * 16 > b.size() - at) return;
  at += n * 16;
  if (b.size() - at >= 4) cipher_word(caps, b.substr(at, 4));
}

void decode_elements(std::string_view ies, survey_record &r) {
  struct row {
    uint8_t id;
    size_t min, max;
  };
  // The minimums let the cases below read fixed positions without tests of their own; lowering one
  // needs a matching check there. IDs missing from this table pass with any length, so their cases
  // check sizes themselves.
  static constexpr row limits[] = {{0, 0, 32},    {1, 0, 255},   {50, 0, 255},  {3, 1, 1},
                                   {5, 4, 255},   {45, 26, 26},  {48, 2, 255},  {61, 22, 22},
                                   {114, 0, 32},  {191, 12, 255}, {192, 5, 255}};
  bool mesh = false;
  while (ies.size() >= 2) {
    uint8_t id = u8(ies, 0);
    size_t len = u8(ies, 1);
    // An element claiming more than is left ends the walk; what was decoded before it stays in the
    // record.
    if (len > ies.size() - 2) break;
    std::string_view e = ies.substr(0, 2 + len), b = e.substr(2);
    // Advancing before the checks lets the continue below move on to the next element; e and b
    // still view the current one.
    ies.remove_prefix(2 + len);
    bool in_limits = true;
    for (const row &l : limits)
      if (l.id == id) in_limits = len >= l.min && len <= l.max;
    if (!in_limits) continue;
    switch (id) {
      case 0:
        // The mesh name wins in either order: an earlier SSID is overwritten in case 114, a later
        // one is ignored here.
        if (!mesh) copy_text(r.ssid, b, 32);
        break;
      case 1:
      case 50:
        // Adds the number of listed rates, 8 and 4 making 12; ht_caps may replace the sum with its
        // own figure.
        r.rate += static_cast<uint32_t>(len);
        break;
      case 3:
        // Only the low byte is replaced, so width marks set by earlier elements are kept.
        r.channel = static_cast<uint16_t>((r.channel & 0xff00) | u8(b, 0));
        break;
      case 5:
        r.dtim = u8(b, 1);
        break;
      case 45:
        ht_caps(b, r);
        break;
      case 48:
        describe_rsn(r.caps, "CCMP", b, true);
        break;
      case 61:
        r.channel |= 0x1000;
        r.flags |= 0x02;
        if (u8(b, 1) & 0x03) r.flags |= 0x0a;
        break;
      case 114:
        mesh = true;
        r.flags |= 0x01;
        copy_text(r.ssid, b, 32);
        break;
      case 133:
        // Device name and station count, at fixed places of the element.
        if (e.size() >= 30) {
          // The count is big-endian, unlike the other multi-byte fields here: bytes 01 02 give
          // 258.
          r.numsta = static_cast<int16_t>(u8(e, 28) << 8 | u8(e, 29));
          copy_text(r.apname, e.substr(12, 15), 15);
        }
        break;
      case 191:
        vht_caps(b, r);
        break;
      case 192:
        r.channel |= 0x1000;
        // A first byte of 1 on channel 36 (0x24) gives 0x1124, if no other element set a width
        // mark.
        if (u8(b, 0) == 1) r.channel |= 0x1100;
        if (u8(b, 0) == 2 || u8(b, 0) == 3) r.channel |= 0x0200;
        r.flags |= 0x04;
        break;
      case 221:
        vendor(e, r);
        break;
      case 255:
        // The first body byte is an extended ID, so len - 1 is the size of what follows it.
        if (len >= 1 && u8(b, 0) == 35 && len - 1 >= 21 && len - 1 <= 54) r.flags |= 0x40;
        break;
      default:
        break;
    }
  }
}

void decode_survey_reply(std::string_view attrs, survey_map &m) {
  auto tb = nla_parse(attrs, NL80211_ATTR_MAX);
  if (!tb[NL80211_ATTR_SURVEY_INFO]) return;
  auto si = nla_parse(*tb[NL80211_ATTR_SURVEY_INFO], NL80211_SURVEY_INFO_MAX);
  auto f = nla_u32(si[NL80211_SURVEY_INFO_FREQUENCY]);
  if (!f) return;
  // Creates the entry or reuses it, so a later reply for the same frequency replaces all three
  // values.
  channel_survey &c = m[*f];
  auto noise = nla_u8(si[NL80211_SURVEY_INFO_NOISE]);
  // The byte holds a signed dBm value: 166 becomes -90.
  c.noise = noise ? static_cast<int8_t>(*noise) : -95;
  auto t = nla_u64(si[NL80211_SURVEY_INFO_TIME]), busy = nla_u64(si[NL80211_SURVEY_INFO_TIME_BUSY]);
  // Both times are kept or neither, since one alone gives no busy share; an active time of 0 marks
  // them as absent.
  c.active = t && busy ? *t : 0;
  c.busy = t && busy ? *busy : 0;
}

bool decode_scan_reply(std::string_view attrs, const survey_map &m, survey_record &r) {
  auto tb = nla_parse(attrs, NL80211_ATTR_MAX);
  if (!tb[NL80211_ATTR_BSS]) {
    std::fprintf(stderr, "bss info missing!\n");
    return false;
  }
  auto bss = nla_parse(*tb[NL80211_ATTR_BSS], NL80211_BSS_MAX);
  auto mac = bss[NL80211_BSS_BSSID];
  if (!mac || mac->size() < 6) {
    std::fprintf(stderr, "failed to parse nested attributes!\n");
    return false;
  }
  r = survey_record{};
  r.bssid = strprintf("%02x:%02x:%02x:%02x:%02x:%02x", u8(*mac, 0), u8(*mac, 1), u8(*mac, 2),
                      u8(*mac, 3), u8(*mac, 4), u8(*mac, 5));
  // The full 32-bit value is kept for the map lookup and the channel conversion; the record holds
  // 16 bits.
  uint32_t freq = nla_u32(bss[NL80211_BSS_FREQUENCY]).value_or(0);
  r.frequency = static_cast<uint16_t>(freq);
  r.beacon = nla_u16(bss[NL80211_BSS_BEACON_INTERVAL]).value_or(0);
  r.capability = nla_u16(bss[NL80211_BSS_CAPABILITY]).value_or(0);
  // The signal arrives in hundredths of a dBm as an unsigned attribute; the signed cast must come
  // before the division, so that -6500 gives -65.
  if (auto s = nla_u32(bss[NL80211_BSS_SIGNAL_MBM]))
    r.signal = static_cast<int16_t>(static_cast<int32_t>(*s) / 100);
  auto ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
                                                   : bss[NL80211_BSS_BEACON_IES];
  if (ies) decode_elements(*ies, r);
  // Without survey data for this frequency, noise and both times stay 0.
  if (auto c = m.find(freq); c != m.end()) {
    r.noise = static_cast<int16_t>(c->second.noise);
    r.active = c->second.active;
    r.busy = c->second.busy;
  }
  // Must follow decode_elements, which may have found the channel number. If not, it comes from
  // the frequency, 5180 MHz being channel 36, and the width marks are left alone.
  if ((r.channel & 0xff) == 0)
    r.channel = static_cast<uint16_t>(r.channel | (ieee80211_mhz2ieee(static_cast<int>(freq)) & 0xff));
  return true;
}

std::vector<survey_record> decode_legacy_results(std::string_view buf) {
  std::vector<survey_record> out;
  while (buf.size() >= 64 && out.size() < kSurveyRecords) {
    size_t len = host16(buf, 0);
    // A length that does not cover the fixed part would loop or read past.
    if (len < 64 || len > buf.size()) break;
    std::string_view res = buf.substr(0, len);
    buf.remove_prefix(len);
    survey_record r;
    // Replaces the default of -1, in line with the 0 that legacy_scan passes for empty table
    // entries.
    r.numsta = 0;
    size_t ssid_len = u8(res, 35), ie_len = u8(res, 36);
    copy_text(r.ssid, res.substr(64, std::min(ssid_len, size_t{32})), 32);
    r.bssid = strprintf("%02x:%02x:%02x:%02x:%02x:%02x", u8(res, 13), u8(res, 14), u8(res, 15),
                        u8(res, 16), u8(res, 17), u8(res, 18));
    r.frequency = host16(res, 2);
    r.channel = static_cast<uint16_t>(ieee80211_mhz2ieee(r.frequency) & 0xff);
    // The byte is a negative dBm value plus 256, so 161 means -95; a zero byte means no reading
    // and gets -95 as well.
    r.noise = static_cast<int16_t>(u8(res, 6) == 0 ? -95 : u8(res, 6) - 256);
    // Byte 7 is relative to the noise, which must therefore be set first: 40 over -95 gives -55.
    r.signal = static_cast<int16_t>(u8(res, 7) + r.noise);
    r.capability = host16(res, 10);
    r.rate = u8(res, 19);
    uint64_t a = 0, b = 0;
    std::memcpy(&a, res.data() + 48, 8);
    std::memcpy(&b, res.data() + 56, 8);
    r.active = a;
    r.busy = b;
    // The elements follow the SSID at its stated length, not at the 32 bytes copied above. The cap
    // matters because substr throws when the start lies past the end.
    std::string_view ies = res.substr(std::min(res.size(), 64 + ssid_len));
    ies = ies.substr(0, std::min(ies.size(), ie_len));
    while (ies.size() >= 2) {
      size_t l = u8(ies, 1);
      // Bounds the element by what is left of the record, as in decode_elements.
      if (l > ies.size() - 2) break;
      std::string_view body = ies.substr(2, l);
      if (u8(ies, 0) == 48) append_survey_word(r.caps, "WPA2");
      if (u8(ies, 0) == 221 && body.size() >= 4) {
        uint8_t t = u8(body, 3);
        if (oui_is(body, 0, 0x00, 0x50, 0xf2) && t == 1) append_survey_word(r.caps, "WPA");
        if (oui_is(body, 0, 0x00, 0x0f, 0xac) && t == 1) append_survey_word(r.caps, "WPA2");
        if (oui_is(body, 0, 0x00, 0x50, 0xf2) && t == 2) append_survey_word(r.caps, "WME");
        if (oui_is(body, 0, 0x00, 0x03, 0x7f) && t == 1) append_survey_word(r.caps, "ATH");
        if (oui_is(body, 0, 0x00, 0x0c, 0x42) && t == 0) append_survey_word(r.caps, "MTIK");
      }
      ies.remove_prefix(2 + l);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string encode_survey(const std::vector<survey_record> &records, int16_t empty_numsta) {
  // Starting from zeros supplies the terminators, as string::copy writes none: each text field is
  // followed by at least one byte that no field touches, such as offset 32 after the SSID.
  std::string t(kSurveyFileSize, '\0');
  for (size_t i = 0; i < kSurveyRecords; i++) {
    char *p = t.data() + i * kSurveyRecordSize;
    // The member's type decides how many bytes are written, so widening a field in survey_record
    // would run into its neighbour here.
    auto put = [&](size_t at, const auto &v) { std::memcpy(p + at, &v, sizeof v); };
    // Unused entries stay zero apart from the station count.
    if (i >= records.size()) {
      put(224, empty_numsta);
      continue;
    }
    const survey_record &r = records[i];
    r.ssid.copy(p, 32);
    r.bssid.copy(p + 33, 17);
    put(52, r.channel);
    put(54, r.frequency);
    put(56, r.signal);
    put(58, r.noise);
    put(60, r.beacon);
    put(62, r.capability);
    put(64, r.flags);
    r.caps.copy(p + 66, 127);
    put(196, r.rate);
    put(200, r.dtim);
    put(208, r.active);
    put(216, r.busy);
    put(224, r.numsta);
    r.apname.copy(p + 226, 15);
  }
  return t;
}
