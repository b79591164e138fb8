// The failing line named in iptables-restore's own words, for each form it
// has (nf_tables and legacy, iptables 1.8.9; more in tests/fuzz/corpus/loader).
#include <gtest/gtest.h>

#include <string>

#include "firewall/firewall.h"

namespace {

// A loader message and the number ipt_error_line must return for it, where 0 means that the
// message names no usable line.
struct error_case {
  const char *text;
  int line;
};

// The quoted `deadline 3' is tried twice: followed by a real "line: 7" the answer is 7, and alone
// it is 0. A number too big for an int also gives 0, not a wrapped value.
constexpr error_case cases[] = {
    {"iptables-restore v1.8.9 (nf_tables): unknown option \"--trigger-type\"\nError occurred at line: 155\n"
     "Try `iptables-restore -h' or 'iptables-restore --help' for more information.\n",
     155},
    {"iptables-restore: line 5 failed: No chain/target/match by that name.\n", 5},
    {"iptables-restore: line 5 failed\n", 5},
    {"iptables-restore: COMMIT expected at line 6\n", 6},
    {"iptables-restore v1.8.9 (legacy): Can't set policy `NOPE' on `INPUT' line 2: Bad policy name\n", 2},
    {"iptables-restore v1.8.9 (nf_tables): \nline 5: RULE_APPEND failed (Invalid argument): rule in chain INPUT\n", 5},
    {"iptables-restore v1.8.9 (nf_tables): iptables-restore: line 1 table name 'nosuch' invalid\n"
     "Error occurred at line: 1\n",
     1},
    // A value quoted in the message is no line number.
    {"iptables-restore v1.8.9 (nf_tables): host/network `deadline 3' not found\nError occurred at line: 7\n", 7},
    {"iptables-restore v1.8.9 (nf_tables): host/network `deadline 3' not found\n", 0},
    {"iptables-restore: line 99999999999999999999 failed\n", 0},
    {"iptables-restore: line 0 failed\n", 0},
    {"Another app is currently holding the xtables lock.\n", 0},
    {"", 0},
};

TEST(LoadErrors, TheFailingLineIsFoundInEveryForm) {
  // EXPECT lets the loop go on after a mismatch, so the message text is printed to tell which case
  // failed.
  for (const error_case &c : cases) EXPECT_EQ(ipt_error_line(c.text), c.line) << c.text;
}

TEST(LoadErrors, TheLineIsLookedUpWhole) {
  const std::string text = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j NOPE\nCOMMIT";
  EXPECT_EQ(text_line(text, 3), "-A INPUT -j NOPE");
  EXPECT_EQ(text_line(text, 4), "COMMIT");
  EXPECT_EQ(text_line(text, 5), "");
  // The 0 of ipt_error_line can be passed straight in and yields an empty string.
  EXPECT_EQ(text_line(text, 0), "");
  EXPECT_EQ(text_line("a\n", 2), "");
}

}  // namespace
