// Cron time fields and the quoting of cron commands and URL query values.
#include <gtest/gtest.h>

#include "platform/checks.h"
#include "platform/timezone.h"

namespace {

TEST(CronFields, AcceptOnlyListsOfNumbersRangesAndStepsInRange) {
  struct row {
    const char *v;
    int min, max;
    bool ok;
  };
  const row rows[] = {
      {"*", 0, 59, true},      {"0", 0, 59, true},       {"59", 0, 59, true},
      {"*/5", 0, 59, true},    {"1,3-5", 0, 7, true},    {"0-23/2", 0, 23, true},
      {"60", 0, 59, false},    {"24", 0, 23, false},     {"5-3", 0, 59, false},
      {"", 0, 59, false},      {"1,", 0, 59, false},     {",1", 0, 59, false},
      {"*/0", 0, 59, false},   {"01", 0, 59, false},     {"-1", 0, 59, false},
      {"1 2", 0, 59, false},   {"4\n*", 0, 23, false},   {"mon", 0, 7, false},
      {"*/", 0, 59, false},    {"1-", 0, 59, false},     {"1--2", 0, 59, false},
  };
  for (const row &r : rows) EXPECT_EQ(valid_cron_field(r.v, r.min, r.max), r.ok) << r.v;
}

TEST(CronFields, CommandsEscapePercentAndRefuseLineEnds) {
  EXPECT_EQ(cron_command_quote("date +%s"), "date +\\%s");
  EXPECT_EQ(cron_command_quote("a%%b"), "a\\%\\%b");
  EXPECT_FALSE(cron_command_quote("true\n* * * * * root evil"));
  EXPECT_EQ(url_query_escape("a b&c=d_~.-Z9"), "a%20b%26c%3Dd_~.-Z9");
  EXPECT_EQ(url_query_escape("\xc3\xa9"), "%C3%A9");
}

TEST(TimeZone, PosixTextsOnly) {
  for (const char *ok : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0330>-3:30", "EST5EDT"})
    EXPECT_TRUE(valid_posix_tz(ok)) << ok;
  for (const char *bad : {"", ":/etc/shadow", "UTC 0", "UTC0\n", "../../x", "a;b"})
    EXPECT_FALSE(valid_posix_tz(bad)) << bad;
}

}  // namespace
