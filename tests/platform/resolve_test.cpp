// The resolver's pure parts: its files, the names it asks for, the query it
// sends and how it reads what comes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/resolve.h"

namespace {

using namespace std::string_literals;

// The answer comes from two separate readings of the same text: server lines add up in file order,
// while a later search or domain line replaces the list before it.
TEST(ResolvConf, ServersAndSearchList) {
  // The input mixes a full comment line, a double space, a trailing comment, a host name where an
  // address belongs and a nameserver line with no value. Only the two numeric addresses may come
  // out, in the order they were listed.
  resolv_conf c = parse_resolv_conf(
      "# from the WAN lease\nnameserver 10.0.0.1\nnameserver  fd00::1 # v6\n"
      "nameserver dns.example\nnameserver\nsearch a.example b.example\n");
  EXPECT_EQ(c.servers, (std::vector<std::string>{"10.0.0.1", "fd00::1"}));
  EXPECT_EQ(c.search, (std::vector<std::string>{"a.example", "b.example"}));
  // the last of search and domain wins; no server listed means the local one
  c = parse_resolv_conf("search a.example\ndomain lan\n");
  EXPECT_EQ(c.servers, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(c.search, (std::vector<std::string>{"lan"}));
}

TEST(HostsFile, FirstIPv4LineNamingTheHost) {
  const std::string hosts =
      "127.0.0.1 localhost\n::1 vpn.example\n# 10.9.9.9 vpn.example\n"
      "10.1.2.3\trouter VPN.example  # the server\n10.1.2.4 vpn.example\n";
  EXPECT_EQ(hosts_lookup(hosts, "vpn.example"), "10.1.2.3");
  EXPECT_EQ(hosts_lookup(hosts, "Router"), "10.1.2.3");
  // Names are compared whole, so a leading part of vpn.example finds nothing.
  EXPECT_EQ(hosts_lookup(hosts, "vpn"), std::nullopt);
  // This word stands only after the # of a matching line, so the comment has to be cut off before
  // the line is split into names.
  EXPECT_EQ(hosts_lookup(hosts, "the"), std::nullopt);
}

TEST(DnsCandidates, SearchDomainsByTheDotRule) {
  const std::vector<std::string> search = {"lan", "corp.example"};
  // A name without a dot goes through the search domains first and is tried bare last. With a dot,
  // as in the next check, the bare name comes first.
  EXPECT_EQ(dns_candidates("vpn", search),
            (std::vector<std::string>{"vpn.lan", "vpn.corp.example", "vpn"}));
  EXPECT_EQ(dns_candidates("vpn.example", search),
            (std::vector<std::string>{"vpn.example", "vpn.example.lan", "vpn.example.corp.example"}));
  // The final dot marks the name as complete: the dot is dropped and the search list is not used.
  EXPECT_EQ(dns_candidates("vpn.example.", search), (std::vector<std::string>{"vpn.example"}));
  EXPECT_EQ(dns_candidates("vpn", {}), (std::vector<std::string>{"vpn"}));
}

TEST(DnsQuery, RecursiveQueryForTheARecord) {
  // The id goes out high byte first, then the recursion flag and a count of one question. Each
  // label follows its length and keeps its case. The literal is split before "Example" because E
  // is a hex digit and would be read as part of \x07; the s suffix keeps the zero bytes.
  EXPECT_EQ(dns_query(0x1234, "vpn.Example"),
            "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
            "\x03vpn\x07" "Example\x00\x00\x01\x00\x01"s);
  // A label holds 1 to 63 bytes, so empty labels and one of 64 are refused with an empty query,
  // which callers can tell from a real one.
  for (const std::string &bad : {""s, "a..b"s, "a."s, ".a"s, std::string(64, 'x') + ".example",
                                std::string(254, 'x')})
    EXPECT_EQ(dns_query(1, bad), "") << bad;
  EXPECT_NE(dns_query(1, std::string(63, 'x') + ".example"), "");
}

// A reply to dns_query(0x1234, "vpn.example"): header fields, the question
// as it came back, then the answer records.
std::string reply(const std::string &flags, const std::string &answers, int count,
                  const std::string &question = "\x03vpn\x07" "example\x00\x00\x01\x00\x01"s) {
  // The count is what the header claims, not what answers holds, so a case can make the two
  // disagree. It fills only the low byte and must stay below 256.
  return "\x12\x34"s + flags + "\x00\x01\x00"s + static_cast<char>(count) + "\x00\x00\x00\x00"s +
         question + answers;
}
// 0x8180 is a reply with recursion asked for and available. The low four bits are the result code,
// here 0; the error cases below change them to 2, 3 or 5.
const std::string kOk = "\x81\x80"s;
// vpn.example A 10.9.8.7, its name a pointer to the question
const std::string kA = "\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x0a\x09\x08\x07"s;
// vpn.example CNAME srv.example
const std::string kCname =
    "\xc0\x0c\x00\x05\x00\x01\x00\x00\x0e\x10\x00\x0d\x03srv\x07" "example\x00"s;
// srv.example A 10.9.8.6, its name written out
const std::string kA2 = "\x03srv\x07" "example\x00\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x0a\x09\x08\x06"s;
// vpn.example AAAA fd00::1
const std::string kAaaa = "\xc0\x0c\x00\x1c\x00\x01\x00\x00\x0e\x10\x00\x10\xfd"s + std::string(14, '\0') + "\x01";

TEST(DnsReply, ReadsTheFirstARecordOfAFittingReply) {
  const std::string query = dns_query(0x1234, "vpn.example");
  // In the cut record, the fixed part of kA takes 12 bytes, so keeping 14 leaves two of the four
  // address bytes its length field promises. The bad label type starts with 0x80, whose top two
  // bits mean neither a length nor a pointer.
  struct {
    const char *what;
    std::string reply;
    dns_outcome outcome;
    const char *address;
  } cases[] = {
      {"plain answer", reply(kOk, kA, 1), dns_outcome::found, "10.9.8.7"},
      {"through a CNAME", reply(kOk, kCname + kA2, 2), dns_outcome::found, "10.9.8.6"},
      {"other types first", reply(kOk, kAaaa + kA, 2), dns_outcome::found, "10.9.8.7"},
      {"question in another case",
       reply(kOk, kA, 1, "\x03VPN\x07" "exAMPLE\x00\x00\x01\x00\x01"s), dns_outcome::found, "10.9.8.7"},
      {"NXDOMAIN", reply("\x81\x83"s, "", 0), dns_outcome::no_name, ""},
      {"no A record", reply(kOk, kAaaa, 1), dns_outcome::no_name, ""},
      {"SERVFAIL", reply("\x81\x82"s, "", 0), dns_outcome::failed, ""},
      {"REFUSED", reply("\x81\x85"s, "", 0), dns_outcome::failed, ""},
      {"cut, without the record", reply("\x83\x80"s, "", 0), dns_outcome::failed, ""},
      {"a query, not a reply", reply("\x01\x00"s, kA, 1), dns_outcome::failed, ""},
      {"another id", "\x43\x21"s + reply(kOk, kA, 1).substr(2), dns_outcome::failed, ""},
      {"another question",
       reply(kOk, kA, 1, "\x03vpm\x07" "example\x00\x00\x01\x00\x01"s), dns_outcome::failed, ""},
      {"record longer than the reply", reply(kOk, kA.substr(0, 14), 1), dns_outcome::failed, ""},
      {"more answers than there are", reply(kOk, kAaaa, 2), dns_outcome::failed, ""},
      {"bad label type", reply(kOk, "\x80" + kA.substr(1), 1), dns_outcome::failed, ""},
      {"header only", reply(kOk, "", 0).substr(0, 12), dns_outcome::failed, ""},
  };
  for (const auto &c : cases) {
    // The starting text is no address, so a found result that forgot to store one would fail the
    // comparison below.
    std::string address = "unset";
    EXPECT_EQ(dns_read_reply(query, c.reply, address), c.outcome) << c.what;
    if (c.outcome == dns_outcome::found) {
      EXPECT_EQ(address, c.address) << c.what;
    }
  }
}

}  // namespace
