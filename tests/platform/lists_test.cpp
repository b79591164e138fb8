#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace {

struct words_case {
  const char *list;
  const char *seps;
  std::vector<std::string> words;
};

class WordLoop : public ::testing::TestWithParam<words_case> {};

TEST_P(WordLoop, YieldsTheNonEmptyWordsInOrder) {
  const auto &c = GetParam();
  std::vector<std::string> seen;
  std::string word;
  for (auto pos = foreach_first(c.list, word, c.seps); !word.empty();
       pos = foreach_last(pos, word, c.seps))
    seen.push_back(word);
  EXPECT_EQ(seen, c.words);
  EXPECT_EQ(split_words(c.list, c.seps), c.words);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, WordLoop,
    ::testing::Values(words_case{"", " ", {}}, words_case{"   ", " ", {}},
                      words_case{"br0", " ", {"br0"}},
                      words_case{"  eth0   eth1 wlan0 ", " ", {"eth0", "eth1", "wlan0"}},
                      // a tab is part of a word unless it is named as a separator
                      words_case{"a\tb c", " ", {"a\tb", "c"}},
                      words_case{"a\tb c", " \t", {"a", "b", "c"}},
                      words_case{",,a,;b;;,c,", ",;", {"a", "b", "c"}},
                      words_case{"a b", "", {"a b"}}));

TEST(WordLoop, ReusesTheCallersWordBuffer) {
  // A long word followed by a short one must not leave a tail behind.
  std::string word = "leftover-text";
  auto pos = foreach_first("averylongword x", word);
  EXPECT_EQ(word, "averylongword");
  pos = foreach_last(pos, word);
  EXPECT_EQ(word, "x");
  foreach_last(pos, word);
  EXPECT_EQ(word, "");
}

struct entry_case {
  const char *entry;
  int idx;
  std::optional<std::string> field;
};

class EntryField : public ::testing::TestWithParam<entry_case> {};

TEST_P(EntryField, TakesTheFieldByPosition) {
  const auto &c = GetParam();
  EXPECT_EQ(getentrybyidx(c.entry, c.idx), c.field) << c.entry << " field " << c.idx;
}

const std::optional<std::string> none;

INSTANTIATE_TEST_SUITE_P(
    Lists, EntryField,
    ::testing::Values(
        // a port forward: name:on:proto:from>to-address:to-port
        entry_case{"web:on:tcp:8080>192.168.1.20:80", 0, "web"},
        entry_case{"web:on:tcp:8080>192.168.1.20:80", 3, "8080"},
        entry_case{"web:on:tcp:8080>192.168.1.20:80", 4, "192.168.1.20"},
        entry_case{"web:on:tcp:8080>192.168.1.20:80", 5, "80"},
        entry_case{"web:on:tcp:8080>192.168.1.20:80", 6, none},
        // every separator of the set, one each
        entry_case{"a<b>c:d,e", 1, "b"}, entry_case{"a<b>c:d,e", 2, "c"},
        entry_case{"a<b>c:d,e", 4, "e"},
        // empty fields keep their place
        entry_case{"a::b", 1, ""}, entry_case{"a::b", 2, "b"}, entry_case{":a", 0, ""},
        entry_case{"a:", 1, ""}, entry_case{"a:", 2, none},
        entry_case{"br1>Off", 1, "Off"}, entry_case{"br1>Off", 2, none},
        // an entry with no text has no fields; no field before the first
        entry_case{"", 0, none}, entry_case{"a", 0, "a"}, entry_case{"a", 1, none},
        entry_case{"a:b", -1, none},
        // a blank is not a field separator
        entry_case{"my name:x", 0, "my name"}));

TEST(EntryField, TakesTheSeparatorsItIsGiven) {
  // static leases keep their "=" form, where ':' belongs to the MAC
  const char *lease = "00:11:22:33:44:55=host=192.168.1.9=1440";
  EXPECT_EQ(getentrybyidx_d(lease, 0, "="), "00:11:22:33:44:55");
  EXPECT_EQ(getentrybyidx_d(lease, 2, "="), "192.168.1.9");
  EXPECT_EQ(getentrybyidx_d(lease, 4, "="), none);
  EXPECT_EQ(getentrybyidx_d("a b", 0, ""), "a b");
}

}  // namespace
