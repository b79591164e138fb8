// The dialled links' pure pieces: pppd words, the modem's dial strings and
// profile suffix, and the xl2tpd answers.
#include <gtest/gtest.h>

#include <string>

#include "lan/store_fixture.h"
#include "network/wan/ppp_files.h"
#include "platform/nvram.h"

namespace {

// A quote or backslash inside the word gets a backslash before it, and an empty word still becomes
// a pair of quotes. Line breaks, tabs and DEL give no word at all.
TEST(PppdWord, QuotesAndEscapesOrRefuses) {
  struct word_case {
    const char *in;
    std::optional<std::string> out;
  };
  const word_case cases[] = {{"alice", "'alice'"},           {"a b", "'a b'"},
                             {"it's", "'it\\'s'"},           {"back\\slash", "'back\\\\slash'"},
                             {"", "''"},                     {"two\nlines", std::nullopt},
                             {"tab\there", std::nullopt},    {"del\x7f", std::nullopt}};
  for (const word_case &c : cases) EXPECT_EQ(pppd_word(c.in), c.out) << c.in;
  // The second argument picks the quote, and the escaping follows it: here the double quotes are
  // escaped.
  EXPECT_EQ(pppd_word("say \"hi\"", '"'), "\"say \\\"hi\\\"\"");
}

TEST(ModemDial, IndexTable) {
  // The index is not the profile digit: 3 dials ***3#, 4 dials ***2# and 5 dials ***4#. An index
  // outside the table, above or below, gets the form without ATD.
  const std::pair<long long, const char *> cases[] = {{0, "ATD*99***1#"}, {1, "ATD*99#"},     {2, "ATDT#777"},
                                                      {3, "ATD*99***3#"}, {4, "ATD*99***2#"}, {5, "ATD*99***4#"},
                                                      {7, "*99***1#"},    {-1, "*99***1#"}};
  for (const auto &[index, dial] : cases) EXPECT_EQ(modem_dial_string(index), dial) << index;
}

class PppFiles : public StoreTest {};

TEST_F(PppFiles, ModemSuffixAndXl2tpdAnswers) {
  // Of these values only "2" adds a suffix; "1", an empty value and text that is no number give
  // none.
  for (const auto &[sel, sfx] : {std::pair<const char *, const char *>{"", ""}, {"1", ""}, {"2", "_2"}, {"x", ""}}) {
    nvram_set("wan_select", sel);
    EXPECT_EQ(modem_suffix(), sfx) << sel;
  }
  nvram_set("l2tp_server_name", "lns.example");
  nvram_set("l2tp_req_chap", "0");
  nvram_set("l2tp_ref_pap", "2");
  nvram_set("ppp_username", "bob; comment");
  const std::string conf = xl2tpd_conf();
  EXPECT_NE(conf.find("[lac lns.example]\nlns = lns.example\nrequire chap = no\nrefuse pap = yes\n"),
            std::string::npos)
      << conf;
  // xl2tpd would cut the name at the ';'.
  EXPECT_EQ(conf.find("name ="), std::string::npos) << conf;
  // A name with a space drops the whole lac section, not just its lns line.
  nvram_set("l2tp_server_name", "bad name");
  EXPECT_EQ(xl2tpd_conf().find("[lac"), std::string::npos);
}

}  // namespace
