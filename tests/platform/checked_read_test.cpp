// Reading a checked setting or event variable: what comes back, and which
// values leave exactly one log line naming their key.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/checks.h"
#include "support/check_log.h"
#include "support/store_fixture.h"

namespace {

std::vector<std::string> &logged = check_log::lines();

class CheckedRead : public TempStoreTest<> {
 protected:
  // Sets key to value, or unsets it for nullptr.
  static void put(const char *key, const char *value) {
    if (value)
      ASSERT_EQ(nvram_set(key, value), 0);
    else
      ASSERT_EQ(nvram_unset(key), 0);
  }
  check_log catch_;
};

constexpr std::optional<long long> none = std::nullopt;

struct int_case {
  const char *value;  // nullptr: unset
  long long plain;    // setting_int(k, 1, 10, 5)
  long long clamped;  // setting_int_clamped(k, 1, 10, 5)
  bool plain_logs, clamped_logs;
};

TEST_F(CheckedRead, IntegerSettingsTable) {
  const int_case cases[] = {
      {nullptr, 5, 5, false, false},
      {"", 5, 5, false, false},
      {"1", 1, 1, false, false},
      {"10", 10, 10, false, false},
      {"7", 7, 7, false, false},
      // Out of range: the plain form falls back; a threshold clamps.
      {"0", 5, 1, true, false},
      {"11", 5, 10, true, false},
      {"-3", 5, 1, true, false},
      {"99999999999999999999", 5, 10, true, false},
      {"-99999999999999999999", 5, 1, true, false},
      // No number at all, for both.
      {"010", 5, 5, true, true},
      {"+5", 5, 5, true, true},
      {" 5", 5, 5, true, true},
      {"5 ", 5, 5, true, true},
      {"0x5", 5, 5, true, true},
      {"-0", 5, 5, true, true},
      {"5\n", 5, 5, true, true},
      {"abc", 5, 5, true, true},
  };
  for (const int_case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    put("k", c.value);
    logged.clear();
    EXPECT_EQ(setting_int("k", 1, 10, 5), c.plain);
    ASSERT_EQ(logged.size(), c.plain_logs ? 1u : 0u);
    if (c.plain_logs) {
      EXPECT_TRUE(logged[0].starts_with("k: not a number from 1 to 10: `")) << logged[0];
    }
    logged.clear();
    EXPECT_EQ(setting_int_clamped("k", 1, 10, 5), c.clamped);
    ASSERT_EQ(logged.size(), c.clamped_logs ? 1u : 0u);
    if (c.clamped_logs) {
      EXPECT_TRUE(logged[0].starts_with("k: not a decimal number: `")) << logged[0];
    }
  }
}

TEST(IntValues, ParseAndClampTable) {
  struct row {
    const char *v;
    std::optional<long long> value, clamped;  // in [-5, 5]
  };
  const row rows[] = {
      {"0", 0, 0},
      {"5", 5, 5},
      {"-5", -5, -5},
      {"6", none, 5},
      {"-6", none, -5},
      {"9223372036854775807", none, 5},
      {"-9223372036854775808", none, -5},
      {"123456789012345678901234567890", none, 5},
      {"-123456789012345678901234567890", none, -5},
      {"", none, none},
      {"-", none, none},
      {"05", none, none},
      {"-05", none, none},
      {"-0", none, none},
      {"+1", none, none},
      {"1 ", none, none},
      {"1e3", none, none},
      {"00000000000000000000001", none, none},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.v);
    EXPECT_EQ(int_value(r.v, -5, 5), r.value);
    EXPECT_EQ(int_clamped(r.v, -5, 5), r.clamped);
  }
  EXPECT_EQ(int_value("4294967295", 0, 0xffffffffLL), 4294967295LL);
  EXPECT_EQ(int_clamped("99999999999999999999", INT_MIN, INT_MAX), INT_MAX);
}

TEST(UsableGateway, AnAddressOtherThanNone) {
  for (const char *good : {"10.0.0.1", "192.168.1.254", "255.255.255.255"}) EXPECT_TRUE(usable_gateway(good)) << good;
  for (const char *bad : {"", "0.0.0.0", "10.0.0.256", "010.0.0.1", " 10.0.0.1", "10.0.0.1\n", "::1", "gw"})
    EXPECT_FALSE(usable_gateway(bad)) << bad;
}

struct text_case {
  const char *value;  // nullptr: unset
  std::optional<std::string> got;
  bool logs;
};

// Settings and event variables share one rule: unset or empty is none and
// quiet; refused is none and one line naming the key; a udhcpc value may
// end in a line end, which is no part of it.
TEST_F(CheckedRead, TextSettingsAndEnvironmentTable) {
  const text_case cases[] = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {"1.2.3.4", "1.2.3.4", false},
      {"1.2.3.999", std::nullopt, true},
      {"1.2.3.4 ", std::nullopt, true},
      {"$(reboot)", std::nullopt, true},
  };
  static std::map<std::string, std::string> env;
  env_source table = [](const char *name) -> const char * {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  for (const text_case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    put("lan_ipaddr", c.value);
    logged.clear();
    EXPECT_EQ(setting_checked("lan_ipaddr", valid_ipv4, "IPv4 address"), c.got);
    ASSERT_EQ(logged.size(), c.logs ? 1u : 0u);
    if (c.logs) {
      EXPECT_TRUE(logged[0].starts_with("lan_ipaddr: not an IPv4 address: `")) << logged[0];
    }

    env.clear();
    if (c.value) env["ip"] = std::string(c.value) + "\n";
    logged.clear();
    EXPECT_EQ(env_checked("ip", valid_ipv4, "IPv4 address", table), c.got);
    ASSERT_EQ(logged.size(), c.logs ? 1u : 0u);
    if (c.logs) {
      EXPECT_TRUE(logged[0].starts_with("ip: not an IPv4 address: `")) << logged[0];
    }
  }
}

// One run reads a key at many places (every handler of a WAN start reads
// lan_ifname): the refusal is logged once per process, and a different
// value, key or type is a refusal of its own.
TEST_F(CheckedRead, ARefusalIsLoggedOncePerProcess) {
  put("k", "1.2.3.999");
  put("j", "1.2.3.999");
  logged.clear();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(setting_checked("k", valid_ipv4, "IPv4 address"));
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_FALSE(setting_checked("k", valid_ipv4_netmask, "netmask"));
  EXPECT_FALSE(setting_checked("j", valid_ipv4, "IPv4 address"));
  put("k", "1.2.3.998");
  EXPECT_FALSE(setting_checked("k", valid_ipv4, "IPv4 address"));
  EXPECT_EQ(logged.size(), 4u);
  check_failed_forget();
  EXPECT_FALSE(setting_checked("j", valid_ipv4, "IPv4 address"));
  EXPECT_EQ(logged.size(), 5u);
}

}  // namespace
