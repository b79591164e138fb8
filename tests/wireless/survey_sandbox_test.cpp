// site_survey without a radio that answers: the old table is gone and the
// run says it failed, on both paths.
#include <gtest/gtest.h>

#include "platform/file.h"
#include "support/sandbox.h"

namespace {

TEST(SiteSurvey, LegacyScanWithoutResultsRemovesTheOldTable) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  ASSERT_TRUE(sandbox::install_standin("/sbin/iwlist"));
  ASSERT_TRUE(sandbox::write_file("/tmp/site_survey", "stale"));
  sandbox::run_nvram({"set", "wifi_display=lo"});
  sandbox::run_result r = sandbox::run_service({"site_survey", "main"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("unable to get scan results"), std::string::npos) << r.err;
  EXPECT_FALSE(read_file("/tmp/site_survey").has_value());
  auto calls = sandbox::standin_calls("iwlist");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args(), "lo scan");
}

// The setting holds a shell command after the interface name. It must be refused as a whole: no
// scan of "lo" either, hence the empty call list.
TEST(SiteSurvey, BadInterfaceSettingScansNothing) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  ASSERT_TRUE(sandbox::install_standin("/sbin/iwlist"));
  sandbox::run_nvram({"set", "wifi_display=lo; reboot"});
  EXPECT_NE(sandbox::run_service({"site_survey", "main"}).status, 0);
  EXPECT_TRUE(sandbox::standin_calls("iwlist").empty());
}

}  // namespace
