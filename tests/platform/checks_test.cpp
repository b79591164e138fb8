/*
 * Checks the value validators against a shared table of strings they must accept or refuse, then
 * pins down the log text for a refusal and the number an IPv4 address turns into. The table is
 * built once by cases() and walked by two tests: one tries each row's own values, the other tries
 * common hostile strings on every row except free text. A new row is therefore covered by both
 * walks without further code. Separate tests cover what a table of whole strings can't show, such
 * as a view that ends before its buffer does.
 */
#include "platform/checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The check is a std::function because some rows wrap a validator in a lambda to fix its range or
// length, while others name the function directly. The values are std::string so that they can
// carry a NUL byte, which a plain C string would end at.
struct check_case {
  const char *type;
  std::function<bool(std::string_view)> check;
  std::vector<std::string> good;
  std::vector<std::string> bad;
};

// Values every check must refuse, whatever its type.
const std::vector<std::string> hostile_everywhere = {
    "",  " ", "\n", "$(reboot)", "`id`", ";", "'", "\"", "a\nb", "x\0y"s, "\t",
};

// Makes a value printable for failure messages, so that a stray line end or NUL is visible there.
// The loop takes unsigned char because a signed one would make bytes such as 0xc3 negative, and
// the test against 0x20 would then treat UTF-8 text as control bytes.
std::string show(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f)
      out += "\\x" + std::to_string(c);
    else
      out += static_cast<char>(c);
  }
  return "\"" + out + "\"";
}

const std::vector<check_case> &cases() {
  static const std::vector<check_case> table = {
      {"int 0..100",
       [](std::string_view v) { return valid_int(v, 0, 100); },
       {"0", "1", "42", "100"},
       {"-1", "101", "+5", " 5", "5 ", "05", "0x10", "1e2", "5.0", "-0", "-", "--1",
        "99999999999999999999999", "1\n"}},
      {"int -10..10",
       [](std::string_view v) { return valid_int(v, -10, 10); },
       {"-10", "-1", "0", "10"},
       {"-11", "11", "- 1", "-01", "-0"}},
      {"int full range",
       [](std::string_view v) { return valid_int(v, INT64_MIN, INT64_MAX); },
       {"9223372036854775807", "-9223372036854775808"},
       {"9223372036854775808", "-9223372036854775809", "18446744073709551616"}},
      {"ipv4",
       valid_ipv4,
       {"0.0.0.0", "1.2.3.4", "192.168.1.1", "255.255.255.255", "10.0.0.10"},
       {"1.2.3.999", "1.2.3", "1.2.3.4.5", "1.2.3.4.", ".1.2.3.4", "01.2.3.4", "1.2.3.04",
        "1.2.3.256", "1..3.4", "1.2.3.4\n", " 1.2.3.4", "1.2.3.4 ", "1.2.3.-4", "1.2.3.+4",
        "1.2.3.4/24", "0x1.2.3.4", "1.2.3.4\0"s, "1.2.3.0004", "::1"}},
      {"ipv4 netmask",
       valid_ipv4_netmask,
       {"0.0.0.0", "255.255.255.255", "255.255.255.0", "255.255.0.0", "255.255.255.252",
        "128.0.0.0", "255.255.255.254", "255.254.0.0"},
       {"255.0.255.0", "0.255.255.255", "255.255.255.1", "255.255.253.0", "255.255.255.256",
        "255.255.255", "24"}},
      {"ipv4 cidr",
       valid_ipv4_cidr,
       {"1.2.3.4", "10.0.0.0/8", "0.0.0.0/0", "1.2.3.4/32"},
       {"1.2.3.4/33", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/08", "1.2.3.4/8/8", "/8",
        "1.2.3.4/ 8", "1.2.3.999/8", "1.2.3.4/255.0.0.0"}},
      {"ipv6",
       valid_ipv6,
       {"::", "::1", "fe80::1", "2001:db8::42", "2001:0db8:0000:0000:0000:0000:0000:0001",
        "::ffff:192.168.1.1", "FE80::ABCD"},
       {"fe80::1%eth0", ":::", "1:2:3:4:5:6:7:8:9", "2001:db8::g", "1.2.3.4", "::1/64",
        " ::1", "::1 ", "::1\n", "2001:db8::1\0"s,
        "0000:0000:0000:0000:0000:0000:0000:0000:0000"}},
      {"ipv6 cidr",
       valid_ipv6_cidr,
       {"::/0", "2001:db8::/32", "::1/128", "fe80::1"},
       {"::/129", "::/", "::/064", "::/-1", "/64", "fe80::1%eth0/64"}},
      {"prefix len 32",
       [](std::string_view v) { return valid_prefix_len(v, 32); },
       {"0", "8", "32"},
       {"33", "-1", "08", "+8", "8 "}},
      {"mac",
       valid_mac,
       {"00:11:22:33:44:55", "aa:BB:cc:DD:ee:FF", "ff:ff:ff:ff:ff:ff"},
       {"00:11:22:33:44", "00:11:22:33:44:55:66", "00-11-22-33-44-55", "0:11:22:33:44:55",
        "00:11:22:33:44:5g", "001122334455", "00:11:22:33:44:55 ", "00:11:22:33:44:55\n",
        "00:11:22:33:44::5", "000:11:22:33:44:5"}},
      {"ifname",
       valid_ifname,
       {"eth0", "vlan2", "wlan0.1", "br0", "ppp0", "eth0.100", "imq0", "ifb0", "wlan0.sta1",
        "tun1", "oet1", "a", "abcdefghijklmno", "wg_0", "veth-lan"},
       {"abcdefghijklmnop", "eth0/../x", "eth0/", ".", "..", "eth 0", "eth0\n", "-eth0",
        "br0:1", "eth0$", "eth0\0"s, "eth\x7f"}},
      {"hostname",
       valid_hostname,
       {"router", "my-pc", "MY_PC", "a", "1host", std::string(63, 'h'), "x1-2"},
       {"-host", "host-", "my.pc", std::string(64, 'h'), "my pc", "host\n", "h\xc3\xa9",
        "host\0"s, "ho/st"}},
      {"domain",
       valid_domain,
       {"lan", "example.com", "a.b.c.d", "my-lan.example.org",
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
            std::string(61, 'd')},
       {"example.com.", ".example.com", "a..b", ".", "-a.com", "a-.com",
        std::string(64, 'a') + ".com",
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
            std::string(62, 'd'),
        "example.com\n", "exa mple.com"}},
      {"port",
       valid_port,
       {"1", "80", "65535"},
       {"0", "65536", "-1", " 80", "80 ", "080", "0x10", "+80", "80a", "99999999999"}},
      {"port range",
       valid_port_range,
       {"80", "1:65535", "1000-2000", "5:5", "5-5"},
       {"2000:1000", "0:10", "1:65536", "1:", ":1", "-", "1-2-3", "1:2:3", "1 - 2", "1:-2",
        "-1", "1,2"}},
      {"hex bytes, at most 3",
       [](std::string_view v) { return valid_hex_bytes(v, 3); },
       {"00", "ab", "AB", "01aB", "ffffff"},
       {"0", "abc", "0g", "ffffff00", "0x01", "01 02", "01:02", "-1"}},
      {"text",
       valid_text,
       {"hello world", "$(reboot)", "`id`", ";", "'\"", "caf\xc3\xa9", "", "~!@#%^&*()"},
       {"a\nb", "a\rb", "a\tb", "a\0b"s, "a\x7f", "\x1b[31m", "1.2.3.4\n"}},
  };
  return table;
}

TEST(Checks, TableOfGoodAndHostileValues) {
  // The failure message names the type and the value, because one loop covers all rows and the
  // line number alone would not tell which one failed.
  for (const auto &c : cases()) {
    for (const auto &v : c.good) EXPECT_TRUE(c.check(v)) << c.type << " refused " << show(v);
    for (const auto &v : c.bad) EXPECT_FALSE(c.check(v)) << c.type << " accepted " << show(v);
  }
}

TEST(Checks, CommonHostileValuesRefusedByEveryStructuredType) {
  for (const auto &c : cases()) {
    // The text row also accepts the empty string, which the common list holds. The control bytes
    // it must refuse are in its own bad list.
    if (std::string_view(c.type) == "text") continue;  // free text may hold shell characters
    for (const auto &v : hostile_everywhere)
      EXPECT_FALSE(c.check(v)) << c.type << " accepted " << show(v);
  }
}

// A string_view that stops before a NUL must be judged by its own bytes
// only, and one that runs past it must see the NUL.
TEST(Checks, LooksOnlyAtTheViewBytes) {
  const char buf[] = "1.2.3.456";
  EXPECT_TRUE(valid_ipv4(std::string_view(buf, 7)));
  EXPECT_FALSE(valid_ipv4(std::string_view(buf, 9)));
  // An octal escape takes at most three digits, so "\0005" is a NUL followed by the character 5.
  // Subtracting 1 from sizeof drops only the literal's own terminator and leaves 9 bytes with the
  // NUL inside.
  const char nul[] = "1.2.3.4\0005";
  EXPECT_FALSE(valid_ipv4(std::string_view(nul, sizeof nul - 1)));
  // A parser that takes a C string would stop at the NUL and accept "::1". The 3-byte view is
  // valid and the 11-byte one must not be.
  const char v6[] = "::1\0garbage";
  EXPECT_TRUE(valid_ipv6(std::string_view(v6, 3)));
  EXPECT_FALSE(valid_ipv6(std::string_view(v6, sizeof v6 - 1)));
}

TEST(CheckFailed, NamesKeyTypeAndValue) {
  // The article follows the type: "an" for IPv4 address, "a" for MAC address. A type that brings
  // its own article, as in the last case, gets no second one.
  EXPECT_EQ(check_failed_text("lan_ipaddr", "1.2.3.999", "IPv4 address"),
            "lan_ipaddr: not an IPv4 address: `1.2.3.999'");
  EXPECT_EQ(check_failed_text("wan_hwaddr", "x", "MAC address"),
            "wan_hwaddr: not a MAC address: `x'");
  EXPECT_EQ(check_failed_text("k", "x", "an interface name"), "k: not an interface name: `x'");
}

TEST(CheckFailed, NeverCarriesRawControlBytesAndIsCut) {
  // Written raw, the line end would start a second log line that looks like a genuine login, and
  // the escape sequence would clear a terminal showing the log. The s suffix keeps the NUL and the
  // text behind it.
  std::string forged = "1.2.3.4\nJan  1 00:00:00 router root: login ok\r\x1b[2J\0tail"s;
  std::string line = check_failed_text("lan_ipaddr", forged, "IPv4 address");
  for (unsigned char c : line) EXPECT_FALSE(c < 0x20 || c == 0x7f) << line;
  // The line end has to survive as a backslash and an n, so the reader still sees what was in the
  // value.
  EXPECT_NE(line.find("1.2.3.4\\nJan"), std::string::npos) << line;

  // The limit of 100 covers the whole line, key and type included, so a long value can't flood the
  // log. The dots show that something was cut.
  std::string line2 = check_failed_text("k", std::string(1000, 'x') + "\n", "port");
  EXPECT_LT(line2.size(), 100u) << line2;
  EXPECT_NE(line2.find("..."), std::string::npos);

  // A backslash in the value is escaped too, so "\n" in the log is always ours.
  EXPECT_EQ(check_failed_text("k", "a\\nb", "port"), "k: not a port: `a\\\\nb'");
}

}  // namespace

TEST(Ipv4Value, MostSignificantOctetFirstAndOnlyForValidAddresses) {
  EXPECT_EQ(ipv4_value("192.168.1.2"), std::optional<uint32_t>(0xC0A80102u));
  EXPECT_EQ(ipv4_value("255.255.255.255"), std::optional<uint32_t>(0xFFFFFFFFu));
  EXPECT_EQ(ipv4_value("0.0.0.0"), std::optional<uint32_t>(0u));
  // A leading zero, a missing or extra octet, an octet above 255 and a trailing line end each give
  // nullopt, never a partly read number.
  for (const char *bad : {"", "01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4\n"})
    EXPECT_EQ(ipv4_value(bad), std::nullopt) << bad;
}
