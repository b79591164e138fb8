// The board's C library has a 64-bit time_t and off_t, and the builds pass
// -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 to match it. If a flag is lost the
// 32-bit targets fall back to the old ABI and wrap in 2038.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <utility>

static_assert(sizeof(time_t) >= 8, "time_t must be 64-bit");
static_assert(sizeof(off_t) >= 8, "off_t must be 64-bit");
static_assert(sizeof(decltype(std::declval<struct stat>().st_mtim.tv_sec)) >= 8,
              "file times must be 64-bit");

TEST(Time64, DatesPast2038RoundTrip) {
  // 2040-02-29 12:34:56 UTC.
  const time_t t = 2214131696;
  struct tm tm {};
  ASSERT_NE(gmtime_r(&t, &tm), nullptr);
  EXPECT_EQ(tm.tm_year + 1900, 2040);
  EXPECT_EQ(tm.tm_mon + 1, 2);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 12);
  EXPECT_EQ(tm.tm_min, 34);
  EXPECT_EQ(tm.tm_sec, 56);
  EXPECT_EQ(timegm(&tm), t);
}

TEST(Time64, ClockIsPast2020) {
  // A 32-bit time call under a 64-bit ABI mismatch returns garbage or -1.
  const time_t now = time(nullptr);
  EXPECT_GT(now, static_cast<time_t>(1577836800));
  struct timespec ts {};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
  EXPECT_GE(ts.tv_sec, now);
}
