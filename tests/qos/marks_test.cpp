// The class marks: what a MARK rule with qos_nfmark(c) leaves on a packet is
// matched by tc's `match mark` with get_tcfmark(c, 1) and (c, 2), and by no
// other class; the other users' bits survive it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/qos.h"

namespace {

struct mark_mask {
  unsigned value, mask;
};

// "0xV/0xM" as iptables reads it.
mark_mask parse_nf(const std::string &text) {
  size_t slash = text.find('/');
  EXPECT_NE(slash, std::string::npos) << text;
  return {static_cast<unsigned>(std::strtoul(text.substr(0, slash).c_str(), nullptr, 16)),
          static_cast<unsigned>(std::strtoul(text.substr(slash + 1).c_str(), nullptr, 16))};
}

// iptables' MARK --set-mark V/M: the bits under M become V.
unsigned set_mark(unsigned packet, mark_mask m) { return (packet & ~m.mask) ^ m.value; }
// u32's `match mark V M` and iptables' `-m mark --mark V/M`.
bool tc_matches(unsigned packet, int cls) {
  unsigned v = static_cast<unsigned>(std::strtoul(get_tcfmark(cls, 1).c_str(), nullptr, 16));
  unsigned m = static_cast<unsigned>(std::strtoul(get_tcfmark(cls, 2).c_str(), nullptr, 16));
  return (packet & m) == v;
}

TEST(QosMarks, TheRuleSetsWhatTheFilterMatches) {
  constexpr unsigned WAN_BIT = 0x100000;
  // Other users' marks a packet may already carry.
  const unsigned others[] = {0, WAN_BIT, parse_nf(get_NFServiceMark("FORWARD", 1)).value,
                             parse_nf(get_NFServiceMark("HOTSPOT", 200)).value | WAN_BIT};
  for (int cls = 0; cls <= QOS_MAX_CLASS; ++cls) {
    mark_mask m = parse_nf(qos_nfmark(cls));
    for (unsigned before : others) {
      // Any earlier class mark is replaced, the other fields kept.
      unsigned packet = set_mark(before | 0x1234, m);
      ASSERT_TRUE(tc_matches(packet, cls)) << cls;
      ASSERT_EQ(packet & ~QOS_MARK_MASK, before & ~QOS_MARK_MASK) << cls;
      // and -m mark --mark qos_nfmark(cls) matches it too.
      ASSERT_EQ(packet & m.mask, m.value);
      for (int other : {0, 10, 20, 30, 40, 100, 213, QOS_MAX_CLASS})
        if (other != cls) {
          ASSERT_FALSE(tc_matches(packet, other)) << cls << " " << other;
        }
    }
  }
  // The class-0 mark is the mark of a packet nobody has classified.
  EXPECT_TRUE(tc_matches(WAN_BIT, 0));
  EXPECT_LE(qos_nfmark(0).size(), 23u);
}

TEST(QosMarks, ServiceMarksKeepClearOfEachOtherAndTheWanBit) {
  constexpr unsigned WAN_BIT = 0x100000;
  struct {
    const char *service;
    long n;
    bool valid;
  } cases[] = {
      {"FORWARD", 1, true}, {"FORWARD", 15, true}, {"FORWARD", 16, false}, {"HOTSPOT", 1, true},
      {"HOTSPOT", 255, true}, {"HOTSPOT", 256, false}, {"QOS", 10, true}, {"QOS", -1, false},
      {"QOS", QOS_MAX_CLASS + 1, false}, {"OTHER", 1, false},
  };
  unsigned fwd = parse_nf(get_NFServiceMark("FORWARD", 1)).mask;
  unsigned hot = parse_nf(get_NFServiceMark("HOTSPOT", 1)).mask;
  EXPECT_EQ(fwd & hot, 0u);
  for (unsigned mask : {fwd, hot, QOS_MARK_MASK}) EXPECT_EQ(mask & WAN_BIT, 0u) << std::hex << mask;
  EXPECT_EQ((fwd | hot) & QOS_MARK_MASK, 0u);
  for (const auto &c : cases) {
    std::string m = get_NFServiceMark(c.service, c.n);
    EXPECT_EQ(!m.empty(), c.valid) << c.service << " " << c.n << " " << m;
    if (c.valid) {
      EXPECT_NE(parse_nf(m).value & parse_nf(m).mask, 0u);
    }
  }
  EXPECT_EQ(get_NFServiceMark("QOS", 30), qos_nfmark(30));
}

TEST(QosClasses, ClientLeavesAndFilterProtocols) {
  struct {
    long service_class;
    int leaf;
  } leaves[] = {{100, 211}, {10, 211}, {20, 212}, {30, 213}, {40, 214}, {0, 213}, {7, 213}};
  for (const auto &l : leaves) EXPECT_EQ(client_class(210, l.service_class), l.leaf) << l.service_class;
  // The protocol index counts from 1; anything outside is no protocol.
  EXPECT_EQ(qos_filter_protocol(0), nullptr);
  EXPECT_STREQ(qos_filter_protocol(1), "tcp");
  EXPECT_STREQ(qos_filter_protocol(7), "risk");
  EXPECT_EQ(qos_filter_protocol(8), nullptr);
  for (const qos_filter &f : get_filters_list()) {
    EXPECT_NE(qos_filter_protocol(f.protocol), nullptr) << f.name;
    EXPECT_LE(f.first_port, f.last_port) << f.name;
  }
  for (const char *w : {"sfq", "fq_codel", "codel", "pie", "cake"}) EXPECT_TRUE(valid_qos_aqd(w)) << w;
  for (const char *w : {"", "sfq;x", "SFQ", "-x"}) EXPECT_FALSE(valid_qos_aqd(w)) << w;
}

}  // namespace
