// The survey's decoders over crafted elements and replies: each element
// kind, and truncated and oversized ones, which must read nothing past
// their bytes.
#include <gtest/gtest.h>
#include <linux/nl80211.h>

#include <cstring>
#include <string>

#include "platform/genl.h"
#include "wireless/survey.h"

namespace {

// Takes ints so that values above 0x7f need no cast in the lists. Each is cut to its low eight
// bits, and zero bytes are kept.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}
// Builds one element: id, length, body. The length counts the body alone, so el(3, bytes({6})) is
// 03 01 06. A body over 255 bytes would wrap the length byte; rows that need a false length write
// their header by hand.
std::string el(int id, const std::string &body) {
  return bytes({id, static_cast<int>(body.size())}) + body;
}

const std::string kCcmp = bytes({0x00, 0x0f, 0xac, 4});
std::string akm(int t) { return bytes({0x00, 0x0f, 0xac, t}); }
// An RSN body in wire order: version, group cipher, pairwise count and list, AKM count and list,
// with 16-bit little-endian counts. rsn({2, 8}) is 2+4+2+4+2+8 = 22 bytes and offers PSK and SAE.
std::string rsn(std::initializer_list<int> akms) {
  std::string b = bytes({1, 0}) + kCcmp + bytes({1, 0}) + kCcmp +
                  bytes({static_cast<int>(akms.size()), 0});
  for (int a : akms) b += akm(a);
  return b;
}
// An HT capabilities body of the 26 bytes the standard fixes. The MCS set starts at byte 3, and a
// full byte there means one more spatial stream, so mcs_bytes must not exceed 23. The table
// expects 150 per stream at either width: two bytes give 300, four give 600.
std::string ht_cap(int cap0, int mcs_bytes) {
  std::string b(26, '\0');
  b[0] = static_cast<char>(cap0);
  for (int i = 0; i < mcs_bytes; i++) b[3 + i] = '\xff';
  return b;
}
// The capability word goes first, low byte first, whatever the host's byte order; the MCS part
// stays zero. In 0x44 the width field says 160 MHz and the other bit is the short guard interval
// at 160.
std::string vht_cap(uint32_t cap) {
  std::string b(12, '\0');
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>(cap >> (8 * i));
  return b;
}

// One row: the elements and the record they must give. The defaults of numsta and dtim are those
// of an untouched record, so a row names them just when its element sets them. The expected
// channel may carry width marks in its high bits, as in 0x2000 for HT40.
struct element_case {
  const char *name;
  std::string ies;
  std::string ssid, caps, apname;
  uint16_t channel, flags;
  uint32_t rate;
  int16_t numsta = -1;
  uint8_t dtim = 0;
};

// Builds two longer vendor bodies, then decodes each row into its own record. Many rows come in
// pairs around a limit, such as 22 and 21 bytes of HE capabilities.
TEST(SurveyElements, Table) {
  // Offsets here are two lower than those in the element, since the id and length bytes come
  // before the body.
  std::string mtik(30, '\0');
  // The count is explicit because the prefix holds zero bytes, which would end a C string early.
  std::memcpy(mtik.data(), "\x00\x0c\x42\x00", 4);
  mtik[17] = 5;  // byte 19 of the element: name length
  std::memcpy(mtik.data() + 18, "tower", 5);
  mtik[8] = 0x04;  // byte 10: the flag
  std::string cisco(40, 'x');  // element 133 of 42 bytes
  cisco[26] = 0x01, cisco[27] = 0x02;  // bytes 28-29 of the element: 258 stations
  // Cut-off elements keep what was read before the cut. In RsnPairwiseCountTooBig nine suites
  // would need 36 bytes and 4 are there, so just the group cipher counts. RsnVersionOnly and
  // RsnNoAkmList end early but legally, and the standard's defaults fill in CCMP and 802.1X.
  const element_case cases[] = {
      {"Ssid", el(0, "home"), "home", "", "", 0, 0, 0},
      {"HiddenSsid", el(0, ""), "", "", "", 0, 0, 0},
      {"SsidTooLongIsSkipped", el(0, std::string(33, 'a')), "", "", "", 0, 0, 0},
      {"MeshIdWinsOverSsid", el(114, "mesh") + el(0, "ap"), "mesh", "", "", 0, 0x01, 0},
      {"RatesCountOctets", el(1, bytes({2, 4, 11, 22})) + el(50, bytes({12, 18})), "", "", "", 0, 0,
       6},
      {"DsParameter", el(3, bytes({6})), "", "", "", 6, 0, 0},
      {"DsWrongLengthSkipped", el(3, bytes({6, 7})), "", "", "", 0, 0, 0},
      {"Tim", el(5, bytes({0, 3, 0, 0})), "", "", "", 0, 0, 0, -1, 3},
      {"RsnVersionOnly", el(48, bytes({1, 0})), "", "CCMP", "", 0, 0, 0},
      {"RsnPsk2", el(48, rsn({2})), "", "CCMP PSK2", "", 0, 0, 0},
      {"RsnPsk2Sae", el(48, rsn({2, 8})), "", "CCMP PSK2 SAE/PSK3", "", 0, 0, 0},
      {"RsnNoAkmList", el(48, bytes({1, 0}) + kCcmp + bytes({1, 0}) + kCcmp), "",
       "CCMP IEEE 802.1X", "", 0, 0, 0},
      {"RsnPairwiseCountTooBig", el(48, bytes({1, 0}) + kCcmp + bytes({9, 0}) + kCcmp), "",
       "CCMP", "", 0, 0, 0},
      {"WpaPsk",
       el(221, bytes({0x00, 0x50, 0xf2, 1}) + bytes({1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50,
                                                      0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2})),
       "", "TKIP PSK", "", 0, 0, 0},
      {"Owe", el(221, bytes({0x50, 0x6f, 0x9a, 28})), "", "OWE", "", 0, 0, 0},
      {"Ht40Sgi", el(45, ht_cap(0x42, 2)), "", "HT40SGI", "", 0x2000, 0x02, 300},
      {"Ht20FourStreams", el(45, ht_cap(0x20, 4)), "", "HT20SGI", "", 0, 0x02, 600},
      {"HtCapWrongLength", el(45, std::string(25, '\0')), "", "", "", 0, 0, 0},
      {"HtOperationSecondary", el(61, bytes({36, 1}) + std::string(20, '\0')), "", "", "", 0x1000,
       0x0a, 0},
      {"Vht160Sgi", el(191, vht_cap(0x44)), "", "VHT160SGI", "", 0x1100, 0x04, 0},
      {"Vht8080", el(191, vht_cap(0x08)), "", "VHT160 VHT80+80", "", 0x1200, 0x04, 0},
      {"VhtOperation160", el(192, bytes({1, 42, 50, 0, 0})), "", "", "", 0x1100, 0x04, 0},
      {"HeCapabilities", el(255, bytes({35}) + std::string(21, '\0')), "", "", "", 0, 0x40, 0},
      {"HeCapabilitiesTooShort", el(255, bytes({35}) + std::string(20, '\0')), "", "", "", 0, 0, 0},
      {"Broadcom", el(221, bytes({0x00, 0x10, 0x18, 2, 7, 0, 0x80})), "", "", "", 0, 0x10, 0, 7},
      {"BroadcomTruncated", el(221, bytes({0x00, 0x10, 0x18, 2})), "", "", "", 0, 0, 0},
      {"Mikrotik", el(221, mtik), "", "", "tower", 0, 0x20, 0},
      {"Element133", el(133, cisco), "", "", std::string(15, 'x'), 0, 0, 0, 258},
      {"Element133Short", el(133, std::string(27, 'x')), "", "", "", 0, 0, 0},
      {"OversizedLastElementEndsTheWalk", el(0, "ok") + bytes({48, 200, 1, 0}), "ok", "", "", 0, 0,
       0},
      {"LoneIdByte", el(0, "ok") + bytes({48}), "ok", "", "", 0, 0, 0},
  };
  for (const element_case &c : cases) {
    // A fresh record for each row, so that a skipped element shows as defaults and not as the
    // previous row's values.
    survey_record r;
    decode_elements(c.ies, r);
    EXPECT_EQ(r.ssid, c.ssid) << c.name;
    EXPECT_EQ(r.caps, c.caps) << c.name;
    EXPECT_EQ(r.apname, c.apname) << c.name;
    EXPECT_EQ(r.channel, c.channel) << c.name;
    EXPECT_EQ(r.flags, c.flags) << c.name;
    EXPECT_EQ(r.rate, c.rate) << c.name;
    EXPECT_EQ(r.numsta, c.numsta) << c.name;
    EXPECT_EQ(r.dtim, c.dtim) << c.name;
  }
}

TEST(SurveyWords, NoRepeatsAndBoundedText) {
  std::string caps;
  append_survey_word(caps, "CCMP");
  append_survey_word(caps, "CCMP");
  EXPECT_EQ(caps, "CCMP");
  // The 60 words alone come to 10*2 + 50*3 = 170 characters, so the limit is certain to be
  // reached.
  for (int i = 0; i < 60; i++) append_survey_word(caps, "W" + std::to_string(i));
  EXPECT_LE(caps.size(), 127u);
}

// Builds a scan reply with the BSS attributes nested inside NL80211_ATTR_BSS. The signal is in
// hundredths of a dBm, and its sign travels in the bits of a u32. beacon_ies chooses which of the
// two element attributes carries ies.
std::string scan_reply(const std::string &mac, uint32_t freq, int32_t mbm, const std::string &ies,
                       bool beacon_ies = false) {
  std::string bss;
  nla_put(bss, NL80211_BSS_BSSID, mac);
  nla_put_u32(bss, NL80211_BSS_FREQUENCY, freq);
  nla_put_u32(bss, NL80211_BSS_SIGNAL_MBM, static_cast<uint32_t>(mbm));
  nla_put(bss, beacon_ies ? NL80211_BSS_BEACON_IES : NL80211_BSS_INFORMATION_ELEMENTS, ies);
  std::string a;
  nla_put(a, NL80211_ATTR_BSS, bss);
  return a;
}

// The survey reply must be decoded first: it fills the map by frequency, and the scan reply then
// takes noise and times from the entry for its own frequency, here 5955.
TEST(SurveyReplies, ScanAndSurvey) {
  survey_map m;
  std::string info;
  nla_put_u32(info, NL80211_SURVEY_INFO_FREQUENCY, 5955);
  nla_put(info, NL80211_SURVEY_INFO_NOISE, bytes({0xa6}));  // -90
  uint64_t t = 1000, busy = 250;
  nla_put(info, NL80211_SURVEY_INFO_TIME, std::string(reinterpret_cast<char *>(&t), 8));
  nla_put(info, NL80211_SURVEY_INFO_TIME_BUSY, std::string(reinterpret_cast<char *>(&busy), 8));
  std::string reply;
  nla_put(reply, NL80211_ATTR_SURVEY_INFO, info);
  decode_survey_reply(reply, m);

  survey_record r;
  ASSERT_TRUE(decode_scan_reply(scan_reply(bytes({0, 0x11, 0x22, 0x33, 0x44, 0x55}), 5955, -6700,
                                           el(0, "six")),
                                m, r));
  EXPECT_EQ(r.bssid, "00:11:22:33:44:55");
  EXPECT_EQ(r.signal, -67);
  EXPECT_EQ(r.noise, -90);
  EXPECT_EQ(r.active, 1000u);
  EXPECT_EQ(r.busy, 250u);
  EXPECT_EQ(r.channel, 1);  // from the frequency: 6 GHz channel 1
  EXPECT_EQ(r.ssid, "six");
  // Beacon elements stand in for missing probe elements.
  ASSERT_TRUE(decode_scan_reply(scan_reply(bytes({2, 0, 0, 0, 0, 1}), 2412, 0, el(0, "b"), true),
                                m, r));
  EXPECT_EQ(r.ssid, "b");
  // The record is reused, so this also shows that the -90 of the first reply does not linger.
  EXPECT_EQ(r.noise, 0);  // no survey for that frequency
  EXPECT_FALSE(decode_scan_reply("", m, r));
  std::string no_mac;
  // Here the BSS attribute exists but has no address inside, unlike the empty reply above.
  nla_put(no_mac, NL80211_ATTR_BSS, "");
  EXPECT_FALSE(decode_scan_reply(no_mac, m, r));
}

// The table is 256 slots of 248 bytes, 63488 in all, however many records go in. The fixed offsets
// below are the format itself, so a change in the record's layout fails here.
TEST(SurveyTable, FixedSizeAndLayout) {
  std::string empty = encode_survey({}, -1);
  ASSERT_EQ(empty.size(), 63488u);
  int16_t n;
  // Reads the last slot, which starts at 255 * 248 = 63240, to show that unused slots are filled
  // up to the end. memcpy avoids a misaligned read.
  std::memcpy(&n, empty.data() + size_t{255} * 248 + 224, 2);
  EXPECT_EQ(n, -1);
  survey_record r;
  r.ssid = std::string(40, 's');  // longer than the field: cut at 32
  r.bssid = "00:11:22:33:44:55";
  r.frequency = 2412;
  r.signal = -67;
  r.caps = "CCMP PSK2";
  // More records than slots: the surplus must be dropped and the size must not grow.
  std::vector<survey_record> many(300, r);
  std::string t = encode_survey(many, -1);
  ASSERT_EQ(t.size(), 63488u);
  // 32 characters and a terminator fill the 33-byte field, so the address starts at 33.
  EXPECT_EQ(t.substr(0, 33), std::string(32, 's') + '\0');
  EXPECT_EQ(t.substr(33, 18), std::string("00:11:22:33:44:55") + '\0');
  uint16_t f;
  int16_t s;
  std::memcpy(&f, t.data() + 54, 2);
  std::memcpy(&s, t.data() + 56, 2);
  EXPECT_EQ(f, 2412);
  EXPECT_EQ(s, -67);
  EXPECT_EQ(t.substr(66, 10), std::string("CCMP PSK2") + '\0');
}

// len is the length the record claims, kept apart from its true size so that a test can make the
// two disagree. The tail is the SSID followed by the elements.
std::string legacy_result(size_t len, int ssid_len, const std::string &tail) {
  // The driver's record: its numbers in the host's byte order.
  std::string r(64, '\0');
  uint16_t l = static_cast<uint16_t>(len), f = 2437;
  std::memcpy(r.data(), &l, 2);
  std::memcpy(r.data() + 2, &f, 2);
  r[35] = static_cast<char>(ssid_len);
  // The element length is what remains after the SSID. If the SSID claims more than the tail holds
  // it is 0, as the unsigned subtraction would wrap.
  r[36] = static_cast<char>(tail.size() >= static_cast<size_t>(ssid_len) ? tail.size() - ssid_len : 0);
  r += tail;
  return r;
}

TEST(SurveyLegacy, ResultsWalkIsBounded) {
  std::string ies = el(48, bytes({1, 0})) + el(221, bytes({0x00, 0x50, 0xf2, 2}));
  // The elements take 4 + 6 = 10 bytes, so the claimed length of 78 is the true size.
  std::string one = legacy_result(64 + 4 + ies.size(), 4, "home" + ies);
  auto rs = decode_legacy_results(one);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].ssid, "home");
  EXPECT_EQ(rs[0].caps, "WPA2 WME");
  EXPECT_EQ(rs[0].channel, 6);
  // An SSID length of 255 is cut to the field; a zero length ends the walk.
  auto big = decode_legacy_results(legacy_result(64 + 40, 255, std::string(40, 'a')));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].ssid, std::string(32, 'a'));
  // A record of length zero would never move the walk forward, so it must stop there.
  EXPECT_TRUE(decode_legacy_results(legacy_result(0, 0, std::string(64, 'x'))).empty());
  // Claims 500 bytes where 64 exist, so the record is refused whole.
  EXPECT_TRUE(decode_legacy_results(legacy_result(500, 0, "")).empty());
}

}  // namespace
