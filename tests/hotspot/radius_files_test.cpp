// The RADIUS server's files as text: the users' reply items and their
// punctuation, quoting that keeps a name or secret inside its entry, and
// the listeners' ports in the stock site.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "services/hotspot/radius_files.h"
#include "support/check_log.h"

namespace {

// Calls the functions that build or edit the RADIUS text files and compares whole results, with no
// daemon and no nvram involved. User and client records go in as lines and come out as entries
// after a fixed head, and a refused record adds nothing, so the head alone is the expected result.
// The port test rewrites a site text, and the last checks cover the validators for ports and
// certificate words.
const std::string kHead =
    "$INCLUDE users.manual\nDEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n\tSession-Timeout := 3600,\n"
    "\tUser-Name := \"%{User-Name}\",\n\tAcct-Interim-Interval := 300,\n\tFall-Through = Yes\n\n";

// A record has six fields split by tabs: name, password, download rate, upload rate, expiry day
// and enabled flag. Rates are multiplied by 1024 for the WISPr items, so 64 gives 65536, and a
// rate of 0 adds no item. The expiry counts days from 1 January 1970, so 1 gives 02 Jan 1970, and
// 0 means no expiry. Reply items are joined by commas with none after the last.
TEST(RadiusFiles, UserEntries) {
  struct row {
    const char *line, *entry;
  } rows[] = {
      {"alice\tpw\t0\t0\t0\t1", "\"alice\"        Cleartext-Password := \"pw\"\n\n"},
      {"bob\tpw\t0\t64\t0\t1",
       "\"bob\"        Cleartext-Password := \"pw\"\n\tWISPr-Bandwidth-Max-Up := 65536,\n"
       "\tRP-Upstream-Speed-Limit := 64\n"},
      {"carl\tpw\t128\t0\t1\t1",
       "\"carl\"        Cleartext-Password := \"pw\", Expiration == \"02 Jan 1970\"\n"
       "\tWISPr-Bandwidth-Max-Down := 131072,\n\tRP-Downstream-Speed-Limit := 128\n"},
      {"dee\tpw\t2\t1\t0\t1",
       "\"dee\"        Cleartext-Password := \"pw\"\n\tWISPr-Bandwidth-Max-Down := 2048,\n"
       "\tRP-Downstream-Speed-Limit := 2,\n\tWISPr-Bandwidth-Max-Up := 1024,\n\tRP-Upstream-Speed-Limit := 1\n"},
      {"off\tpw\t0\t0\t0\t0", ""},
      {"\tpw\t0\t0\t0\t1", ""},
      {"short\tpw\t0", ""},
      {"an \"x\\\tp\"w\t0\t0\t0\t1", "\"an \\\"x\\\\\"        Cleartext-Password := \"p\\\"w\"\n\n"},
      {"eve\tpw\t0\t-5\t0\t1", ""},
      {"fay\tpw\t0\t0\t20517\t1", "\"fay\"        Cleartext-Password := \"pw\", Expiration == \"05 Mar 2026\"\n\n"},
      {"gus\tpw\t0\t0\t11016\t1", "\"gus\"        Cleartext-Password := \"pw\", Expiration == \"29 Feb 2000\"\n\n"},
  };
  // Rows with an empty entry are refused as a whole: a flag of 0, an empty name, missing fields or
  // a negative rate.
  for (const row &r : rows) EXPECT_EQ(radius_users_file(r.line), kHead + r.entry) << r.line;
  check_log log;
  radius_users_file("short\tpw");
  EXPECT_EQ(check_log::about("radius_users").size(), 1u);
}

// The address ends at the first space and the rest of the line is the secret, so "test ing#1"
// keeps its space.
TEST(RadiusFiles, ClientSecretsStayInsideTheirEntry) {
  EXPECT_EQ(radius_clients_conf("127.0.0.1 test ing#1\"\\\n10.0.0.0/8 s\n"),
            "$INCLUDE clients.manual\nclient 127.0.0.1 {\n\tipaddr = 127.0.0.1\n\tsecret = \"test ing#1\\\"\\\\\"\n"
            "\tshortname = KORVAN-RADIUS\n}\nclient 10.0.0.0/8 {\n\tipaddr = 10.0.0.0/8\n\tsecret = \"s\"\n"
            "\tshortname = KORVAN-RADIUS\n}\n");
  // Refused in turn for a brace in the address, a host name in place of an address, a missing
  // secret and a control character in the secret.
  for (const char *bad : {"0.0.0.0/0{ x", "host s", "10.0.0.1", "10.0.0.1 a\x01"})
    EXPECT_EQ(radius_clients_conf(bad), "$INCLUDE clients.manual\n") << bad;
}

// Authentication listeners on the port, accounting on the next one; the
// comment that mentions "port = 0" stays as it was.
TEST(RadiusFiles, ListenPorts) {
  // The second block names its port before its type and holds a nested limit block, so the port
  // can't be chosen by reading the lines above it alone.
  const std::string site =
      "# set \"port = 0\" here\nlisten {\n\ttype = auth\n\tport = 0\n}\nlisten {\n\tport = 0\n\ttype = acct\n\t"
      "limit {\n\t}\n}\nlisten {\n\ttype = auth\n\tipv6addr = ::\n\tport = 0\n}\n";
  EXPECT_EQ(set_listen_ports(site, "1645"),
            "# set \"port = 0\" here\nlisten {\n\ttype = auth\n\tport = 1645\n}\nlisten {\n\tport = 1646\n\ttype = "
            "acct\n\tlimit {\n\t}\n}\nlisten {\n\ttype = auth\n\tipv6addr = ::\n\tport = 1645\n}\n");
  // Accounting takes the next port, and 65535 + 1 is out of range.
  EXPECT_FALSE(valid_radius_auth_port("65535"));
  EXPECT_FALSE(valid_radius_auth_port("1812/"));
  EXPECT_TRUE(valid_radius_auth_port("1812"));
  for (const char *bad : {"a b", "x$(id)", "p#", "q\"", ""}) EXPECT_FALSE(valid_cert_word(bad)) << bad;
}

}  // namespace
