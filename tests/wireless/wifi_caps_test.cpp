// The pure parts of the capability layer: capability strings from the
// radio's words, channel arithmetic, and the bounded attribute walk.
#include <gtest/gtest.h>

#include <string>

#include "platform/genl.h"
#include "platform/wifi.h"

namespace {

// Each row pairs the radio's capability word with the caller's wishes. The flags that depend on a
// wish, such as short guard interval and beamforming, need both the bit and the wish; others, such
// as RXLDPC, follow the word alone.
TEST(VhtCaps, TextForCapabilityWords) {
  struct row {
    uint32_t capa;
    bool sgi, w80, w160, w8080, subf, mubf;
    const char *text;
  };
  // The width field is bits 2 and 3: in 0x68 it is 2, which covers 160 and 80+80, and in 0x04 it
  // is 1, which is 160 alone. In 0x038071b2 the low two bits are 2, for the 11454-byte MPDU, and
  // bits 23 to 25 are 7, for the A-MPDU exponent.
  const row rows[] = {
      {0, true, true, false, false, false, false, ""},
      // 11454-byte MPDU, RX LDPC, SGI 80, TX STBC, RX STBC 1, SU beamformee, A-MPDU exp 7
      {0x038071b2, true, true, false, false, true, false,
       "[MAX-MPDU-11454][RXLDPC][SHORT-GI-80][TX-STBC-2BY1][RX-STBC-1][SU-BEAMFORMEE]"
       "[MAX-A-MPDU-LEN-EXP7]"},
      // the same without the wishes: no SGI, no beamforming
      {0x038071b2, false, false, false, false, false, false,
       "[MAX-MPDU-11454][RXLDPC][TX-STBC-2BY1][RX-STBC-1][MAX-A-MPDU-LEN-EXP7]"},
      // 160 and 80+80 capable, SGI 160 asked at 160
      {0x00000068, true, true, true, false, false, false, "[VHT160][SHORT-GI-80][SHORT-GI-160]"},
      {0x00000068, true, true, false, true, false, false,
       "[VHT160-80PLUS80][SHORT-GI-80][SHORT-GI-160]"},
      // a 160-only radio asked for 80+80 gets no 80+80 flag
      {0x00000004, false, true, false, true, false, false, ""},
      // MU beamformer and beamformee only when asked
      {0x00180000, false, true, false, false, false, true, "[MU-BEAMFORMER][MU-BEAMFORMEE]"},
      {0x00180000, false, true, false, false, false, false, ""},
      {0x30400000, false, false, false, false, false, false,
       "[HTC-VHT][RX-ANTENNA-PATTERN][TX-ANTENNA-PATTERN]"},
  };
  for (const row &r : rows)
    EXPECT_EQ(vht_capab_text(r.capa, r.sgi, r.w80, r.w160, r.w8080, r.subf, r.mubf), r.text)
        << std::hex << r.capa;
}

// The same word gives different text under different wishes: the second call loses LDPC, both
// short guard intervals and DSSS_CCK-40. GF needs its bit 0x10 too; 0x19ef lacks it, so asking for
// it there adds nothing.
TEST(HtCaps, TextForCapabilityWords) {
  EXPECT_EQ(ht_capab_text(0x19ef, true, false, true, true),
            "[LDPC][SHORT-GI-20][SHORT-GI-40][TX-STBC][RX-STBC1][MAX-AMSDU-7935][DSSS_CCK-40]");
  EXPECT_EQ(ht_capab_text(0x19ef, false, true, false, false), "[TX-STBC][RX-STBC1][MAX-AMSDU-7935]");
  EXPECT_EQ(ht_capab_text(0x0010, true, true, false, false), "[GF]");
}

// The centre is the primary frequency + 5 * a * b MHz. For 5180 at 80 MHz that is 5180 + 5 * 1 * 6
// = 5210, and 5240 gives 5240 - 30 = 5210, the same block. The word says on which side the
// secondary channel lies.
TEST(ChannelOffset, CentresOfWideChannels) {
  struct row {
    int freq, width;
    const char *word;
    int a, b;
  };
  const row rows[] = {
      {5180, 80, "HT40+", 1, 6},   {5200, 80, "HT40-", 1, 2},  {5220, 80, "HT40+", -1, 2},
      {5240, 80, "HT40-", -1, 6},  {5180, 160, "HT40+", 1, 14}, {5320, 160, "HT40-", -1, 14},
      {5500, 160, "HT40+", 1, 14}, {5200, 40, "HT40-", -1, 2},  {5180, 40, "HT40+", 1, 2},
      {2412, 40, "HT40+", 1, 2},   {2462, 40, "HT40-", -1, 2},  {5745, 8080, "HT40+", 1, 6},
  };
  for (const row &r : rows) {
    auto o = channel_offset_of(r.freq, r.width);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(o) << r.freq << "/" << r.width;
    EXPECT_EQ(o->word, r.word) << r.freq << "/" << r.width;
    EXPECT_EQ(o->a, r.a) << r.freq << "/" << r.width;
    EXPECT_EQ(o->b, r.b) << r.freq << "/" << r.width;
    // The centre lies inside the block: primary +- (width/2 - 10).
    if (r.width >= 80) {
      // The furthest primary is 30 MHz from the centre of an 80 MHz block and 70 MHz from that of
      // a 160 MHz block. 8080 is a code and not a width, so its first segment is measured as 80.
      EXPECT_LE(std::abs(5 * o->a * o->b), (r.width == 8080 ? 80 : r.width) / 2 - 10);
    }
  }
  EXPECT_FALSE(channel_offset_of(5180, 20));
  EXPECT_FALSE(channel_offset_of(5825, 80));  // channel 165 has no 80 MHz block
  EXPECT_FALSE(channel_offset_of(0, 80));
}

// Each flag stands for the distance from primary to centre: 0x04 is +30 MHz, 0x08 +10, 0x10 -10,
// 0x20 -30, and at 160 MHz 0x01 is +70 and 0x80 -70. The result is 0 when the block is not fully
// enabled: 5180 at 160 MHz also needs 5260 to 5320, which dfs_off lacks.
TEST(ChannelOffset, PositionFlagsOfTheChannelList) {
  const std::vector<int> all = {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462,
                                5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320};
  const std::vector<int> dfs_off = {5180, 5200, 5220, 5240};
  struct row {
    int freq, width;
    // A reference, so the lists must be declared before the rows and outlive them.
    const std::vector<int> &enabled;
    unsigned flags;
  };
  const row rows[] = {
      {5180, 80, all, 0x04},  {5200, 80, all, 0x08},   {5220, 80, all, 0x10},
      {5240, 80, all, 0x20},  {5180, 160, all, 0x01},  {5320, 160, all, 0x80},
      {5260, 160, all, 0x10}, {5180, 160, dfs_off, 0}, {5180, 40, all, 0x08},
      {5200, 40, all, 0x10},  {2412, 40, all, 0x08},   {2462, 40, all, 0x10},
      {5180, 20, all, 0},     {5260, 80, dfs_off, 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(channel_position_flags(r.freq, r.width, r.enabled), r.flags) << r.freq << "/" << r.width;
}

// 2484 is the exception in its band: the 5 MHz steps would not give 14. Channel 1 appears in three
// bands, so a number alone does not identify a frequency. An unknown frequency gives 0.
TEST(ChannelNumbers, FromFrequencies) {
  const std::pair<int, int> rows[] = {{2412, 1}, {2484, 14}, {5180, 36}, {5825, 165},
                                      {5955, 1}, {58320, 1}, {1000, 0}};
  for (auto [mhz, ch] : rows) EXPECT_EQ(ieee80211_mhz2ieee(mhz), ch) << mhz;
}

// Unknown text, an empty setting and a number that is no channel width fall back to 20.
TEST(Widths, FromSettings) {
  const std::pair<const char *, int> rows[] = {{"20", 20},   {"40", 40},   {"2040", 40},
                                               {"80", 80},   {"160", 160}, {"80+80", 8080},
                                               {"5", 5},     {"10", 10},   {"", 20},
                                               {"abc", 20},  {"30", 20}};
  for (auto [bw, w] : rows) EXPECT_EQ(wifi_width(bw), w) << bw;
}

// Writes an attribute with whatever length it is told and adds no padding, which nla_put cannot be
// asked to do. A true length includes the 4-byte header.
std::string attr(uint16_t len, uint16_t type, std::string_view payload) {
  std::string s(reinterpret_cast<const char *>(&len), 2);
  s.append(reinterpret_cast<const char *>(&type), 2);
  s += payload;
  return s;
}

// The good part is two attributes of 8 bytes each once padded. The rows put damage before or after
// it and count what the walk still returns.
TEST(NetlinkAttributes, WalkStaysInBounds) {
  std::string good;
  nla_put_u32(good, 3, 7);
  nla_put(good, 5, "abc");
  auto l = nla_list(good);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(nla_u32(l[0].data), 7u);
  EXPECT_EQ(l[1].data, "abc");
  struct row {
    const char *name;
    std::string data;
    size_t count;
  };
  // Damage ends the walk but keeps what came before, so a bad length in front hides both good
  // attributes and gives 0. The unpadded last one has 5 bytes; rounding up to 8 would pass the
  // end, yet it still counts.
  const row rows[] = {
      {"length past the end", good + attr(40, 6, "xy"), 2},
      {"length below the header", attr(2, 6, "") + good, 0},
      {"header cut short", good + std::string("\x08\x00", 2), 2},
      {"last one unpadded", good + attr(5, 9, "z"), 3},
      {"empty", "", 0},
  };
  for (const row &r : rows) EXPECT_EQ(nla_list(r.data).size(), r.count) << r.name;
  // Two bytes are too few for a u32, so there is no value instead of a partial read.
  EXPECT_FALSE(nla_u32(std::string_view("ab")));
  auto tb = nla_parse(good, 4);
  EXPECT_TRUE(tb[3]);
  EXPECT_EQ(tb.size(), 5u);  // type 5 is above maxtype and ignored
}

}  // namespace
