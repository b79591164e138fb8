// Steering masks per processor count and which names are station interfaces.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "network/lan/lan.h"

namespace {

// Queue q gets bit q while there is a processor q, and 0 beyond that: with 2 processors queue 1
// gets 2 and queue 2 gets 0.
TEST(RpsMask, QueueQGoesToProcessorQAlone) {
  struct c {
    int cpus;
    std::vector<uint64_t> masks;  // queues 0-7
  };
  const c cases[] = {
      {1, {1, 0, 0, 0, 0, 0, 0, 0}},
      {2, {1, 2, 0, 0, 0, 0, 0, 0}},
      {4, {1, 2, 4, 8, 0, 0, 0, 0}},
      {8, {1, 2, 4, 8, 16, 32, 64, 128}},
      {32, {1, 2, 4, 8, 16, 32, 64, 128}},  // 2^32 - 1 does not overflow
      {64, {1, 2, 4, 8, 16, 32, 64, 128}},
  };
  for (const c &k : cases) {
    std::vector<uint64_t> got;
    for (int q = 0; q < 8; ++q) got.push_back(rps_cpu_mask(k.cpus, q));
    EXPECT_EQ(got, k.masks) << k.cpus << " processors";
  }
}

// The name needs both the wlan prefix and a later ".sta"; a number after it is optional, and
// another dotted part may stand between.
TEST(StationInterface, OnlyWlanDotSta) {
  for (const char *yes : {"wlan0.sta1", "wlan1.sta", "wlan0.1.sta2"})
    EXPECT_TRUE(is_station_interface(yes)) << yes;
  for (const char *no : {"wlan0", "wlan0.1", "eth0.sta1", "wlan0sta1", "wlan0.st", "", "."})
    EXPECT_FALSE(is_station_interface(no)) << no;
}

}  // namespace
