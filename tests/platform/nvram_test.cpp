// The configuration store within one process: its operations, its file
// formats byte for byte, snapshots, fallbacks from damaged files, backups
// and the default table.
#include "platform/nvram.h"
#include "support/store_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Overwrites in place and keeps the inode, unlike the store, which replaces its file. That makes
// it fit for planting damaged content under a running cache.
void write_bytes(const std::string &path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Takes numbers instead of a string literal because the formats are full of zero bytes, at which a
// literal turned into a std::string would end.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The CRC-32 used by zlib, worked out one bit at a time so that the expected sums do not come from
// the code under test. It starts from all ones and inverts the result; the text 123456789 gives
// 0xCBF43926.
uint32_t crc32_bitwise(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return bytes({int(v >> 24 & 0xff), int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)});
}

// A backup file with a correct header around any records.
std::string backup_of(const std::vector<std::pair<std::string, std::string>> &recs) {
  // A record is a two-byte key length, a four-byte value length, the key and the value, so a with
  // value 1 takes 8 bytes. The high byte of the key length is fixed at 0, which limits keys to 255
  // here. Nothing is sorted or checked, so that tests can build records the store has to refuse.
  std::string payload;
  for (const auto &[k, v] : recs)
    payload += bytes({0, int(k.size())}) + be32(uint32_t(v.size())) + k + v;
  return "NVRAMBAK" + bytes({0, 1, 0, 0}) + be32(uint32_t(recs.size())) +
         be32(uint32_t(payload.size())) + be32(crc32_bitwise(payload)) + payload;
}

// Used to tell whether the store rewrote a file: a change puts a new file in its place, with
// another inode, while a skipped write leaves the number alone. A missing file gives 0.
ino_t inode_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class NvramTest : public TempStoreTest<> {
 protected:
  // What a new process would see.
  void fresh() { nvram_reset_cache_for_tests(); }
  std::string work_file() const { return work_ + "/nvram.bin"; }
  std::string flash_file() const { return flash_ + "/nvram.bin"; }
  std::string prev_file() const { return flash_ + "/nvram.bin.prev"; }
};

// ---- File formats ----------------------------------------------------------------

// {"a": "1", "bc": ""}: all integers big-endian.
const std::string kPayload = bytes({0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 'a', '1',  //
                                    0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 'b', 'c'});
// Version 1 sums with zlib's CRC-32; the store still reads it, and backups
// are written in it.
const std::string kTail = bytes({0x00, 0x01, 0x00, 0x00,    // version 1, reserved
                                 0x00, 0x00, 0x00, 0x02,    // two records
                                 0x00, 0x00, 0x00, 0x10,    // 16 payload bytes
                                 0x87, 0x4e, 0xdc, 0x4c});  // CRC-32 of the payload
// Version 2, which the store writes, sums with CRC-32C.
const std::string kTail2 = bytes({0x00, 0x02, 0x00, 0x00,    // version 2, reserved
                                  0x00, 0x00, 0x00, 0x02,    // two records
                                  0x00, 0x00, 0x00, 0x10,    // 16 payload bytes
                                  0x34, 0x3a, 0xca, 0x13});  // CRC-32C of the payload
// These strings are initialised in the order they are written, so the payload and the two tails
// have to stay above them. A store file is 4 bytes of magic, 16 of header and the payload; a
// backup differs only in its magic of 8 bytes.
const std::string kStoreFileV1 = "NVRM" + kTail + kPayload;
const std::string kStoreFile = "NVRM" + kTail2 + kPayload;
const std::string kBackupFile = "NVRAMBAK" + kTail + kPayload;
const std::string kBackupFileV2 = "NVRAMBAK" + kTail2 + kPayload;

TEST_F(NvramTest, WritesKnownBytes) {
  // Set in reverse order on purpose: the expected bytes have a first, so records must be sorted by
  // key whatever the order of the calls.
  ASSERT_EQ(nvram_set("bc", ""), 0);
  ASSERT_EQ(nvram_set("a", "1"), 0);
  EXPECT_EQ(read_bytes(work_file()), kStoreFile);
  ASSERT_EQ(nvram_commit(), 0);
  EXPECT_EQ(read_bytes(flash_file()), kStoreFile);
  ASSERT_EQ(nvram_backup(root_ + "/bak"), 0);
  EXPECT_EQ(read_bytes(root_ + "/bak"), kBackupFile);
}

TEST_F(NvramTest, ReadsKnownBytes) {
  // The pairs cross the versions, so that both are read in both kinds of file: a version 2 store
  // with a version 1 backup, then the reverse.
  for (const auto &[store, backup] :
       {std::pair{kStoreFile, kBackupFile}, std::pair{kStoreFileV1, kBackupFileV2}}) {
    SCOPED_TRACE(testing::PrintToString(store));
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    write_bytes(work_file(), store);
    fresh();
    EXPECT_EQ(nvram_get("a"), "1");
    EXPECT_EQ(nvram_get("bc"), "");
    EXPECT_EQ(nvram_getall().size(), 2u);

    write_bytes(root_ + "/bak", backup);
    // Gives the restore something to undo; otherwise the file could hold the expected bytes
    // without the backup having been read.
    ASSERT_EQ(nvram_set("other", "x"), 0);
    ASSERT_EQ(nvram_restore(root_ + "/bak"), 0);
    fresh();
    // Whichever version was read, the store is written back in version 2.
    EXPECT_EQ(read_bytes(work_file()), kStoreFile);
  }
}

TEST_F(NvramTest, SnapshotFileKnownBytes) {
  ASSERT_EQ(nvram_set("a", "1"), 0);
  EXPECT_NE(nvram_states("a b"), 0);
  // Record "a b" holds the values of a and b, each ended by a NUL.
  std::string expect =
      "NVSN" + bytes({0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0c,
                      0xa7, 0x30, 0x41, 0x92,  //
                      0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 'a',  ' ',  'b',  '1',  0x00, 0x00});
  // The 12 payload bytes (0x0c) are 2 + 4 for the lengths, 3 for the list text and 3 for the
  // values: the 1 with its NUL, and the lone NUL of b, which is unset.
  EXPECT_EQ(read_bytes(work_ + "/states.bin"), expect);
}

// ---- Values --------------------------------------------------------------------------

TEST_F(NvramTest, ValuesRoundTripByteForByte) {
  const std::vector<std::string> values = {
      "",
      "plain",
      "two\nlines\n",
      "a=b=c",
      "'single' \"double\" `back`",
      "  leading and trailing  ",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1",
      "\x01\x7f\xff\xfe",
      "tab\there\r\n",
      std::string(100000, 'x'),
  };
  for (std::size_t i = 0; i < values.size(); i++)
    ASSERT_EQ(nvram_set("v" + std::to_string(i), values[i]), 0) << i;
  // Forces the values to be parsed back from the file; without it the loop would only compare what
  // this process still has in memory.
  fresh();
  for (std::size_t i = 0; i < values.size(); i++)
    EXPECT_EQ(nvram_get("v" + std::to_string(i)), values[i]) << i;
  ASSERT_EQ(nvram_commit(), 0);
  // With the working copy gone, the second pass can only be served from the commit.
  std::filesystem::remove(work_file());
  fresh();
  for (std::size_t i = 0; i < values.size(); i++)
    EXPECT_EQ(nvram_get("v" + std::to_string(i)), values[i]) << "from the commit, " << i;
}

TEST_F(NvramTest, ManyChangesMatchAModel) {
  // Inserts before, between and after existing keys, growing and shrinking
  // values, removals: what this process sees and what the file holds must
  // both follow a plain map.
  using store_map = std::map<std::string, std::string>;
  store_map model;
  std::mt19937 rng(7);
  for (int i = 0; i < 1500; i++) {
    // 1500 steps over 200 keys make repeats common, so existing keys are overwritten and removed
    // often. About one step in four removes a key, including keys that are not there, which must
    // succeed as well.
    std::string key = "k" + std::to_string(rng() % 200);
    if (rng() % 4 == 0) {
      ASSERT_EQ(nvram_unset(key), 0);
      model.erase(key);
    } else {
      std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
      ASSERT_EQ(nvram_set(key, value), 0);
      model[key] = value;
    }
    // The full comparison is made every hundred steps and after the last one, to keep the test
    // quick. It runs without a reset, so it checks the copy in memory; the file is compared after
    // the loop.
    if (i % 100 == 0 || i == 1499) {
      auto all = nvram_getall();
      ASSERT_EQ(store_map(all.begin(), all.end()), model) << i;
      for (const auto &[k, v] : model) ASSERT_EQ(nvram_get(k), v) << i;
    }
  }
  fresh();
  auto all = nvram_getall();
  EXPECT_EQ(store_map(all.begin(), all.end()), model);
}

TEST_F(NvramTest, RefusesNulAndBadKeys) {
  // The length is given explicitly because a string_view made from the bare literal would end at
  // the NUL and pass a valid value.
  EXPECT_EQ(nvram_set("k", std::string_view("a\0b", 3)), -1);
  EXPECT_FALSE(nvram_exists("k"));
  for (std::string key : {std::string(), std::string("a b"), std::string("a=b"),
                          std::string("a\nb"), std::string("a\tb"), std::string(256, 'k')}) {
    EXPECT_EQ(nvram_set(key, "v"), -1) << key;
    EXPECT_FALSE(nvram_exists(key)) << key;
  }
  // 255 characters is the longest key allowed, one less than the last refused entry above. The
  // count after it shows that none of the refused keys left anything behind.
  EXPECT_EQ(nvram_set(std::string(255, 'k'), "v"), 0);
  EXPECT_TRUE(nvram_getall().size() == 1);
}

TEST_F(NvramTest, SetUnsetExists) {
  // Only nvram_get tells an unset key from an empty value. nvram_safe_get gives an empty string
  // and nvram_empty gives true for both, so code that cares has to use nvram_get or nvram_exists.
  EXPECT_EQ(nvram_get("k"), std::nullopt);
  EXPECT_EQ(nvram_safe_get("k"), "");
  EXPECT_FALSE(nvram_exists("k"));
  EXPECT_TRUE(nvram_empty("k"));
  ASSERT_EQ(nvram_set("k", ""), 0);
  EXPECT_TRUE(nvram_exists("k"));
  EXPECT_TRUE(nvram_empty("k"));
  ASSERT_EQ(nvram_set("k", "v"), 0);
  EXPECT_FALSE(nvram_empty("k"));
  ASSERT_EQ(nvram_seti("n", -42), 0);
  EXPECT_EQ(nvram_safe_get("n"), "-42");
  ASSERT_EQ(nvram_unset("k"), 0);
  EXPECT_FALSE(nvram_exists("k"));
  EXPECT_EQ(nvram_safe_unset("k"), 0);
  EXPECT_EQ(nvram_safe_unset("n"), 0);
  fresh();
  EXPECT_FALSE(nvram_exists("n"));
}

TEST_F(NvramTest, UnchangedSetWritesNothing) {
  ASSERT_EQ(nvram_set("k", "v"), 0);
  ino_t before = inode_of(work_file());
  ASSERT_NE(before, 0u);
  EXPECT_EQ(nvram_set("k", "v"), 0);
  EXPECT_EQ(nvram_unset("missing"), 0);
  EXPECT_EQ(nvram_safe_unset("missing"), 0);
  // This one is a real change, from v to 0, and so the counterpart of the calls around it. It
  // proves that the inode does move when something is written.
  EXPECT_EQ(nvram_seti("k", 0), 0);
  EXPECT_NE(inode_of(work_file()), before) << "a real change replaces the file";
  // A new baseline is needed after the real change, so that the repeated call is measured against
  // the file it should leave alone.
  before = inode_of(work_file());
  EXPECT_EQ(nvram_seti("k", 0), 0);
  EXPECT_EQ(inode_of(work_file()), before);
}

// One stored text with its expected readings: number is what the text is compared with, matchi
// whether that comparison holds, and geti what a plain integer read returns.
struct int_case {
  const char *value;  // nullptr: unset
  int number;
  bool matchi;
  int geti;
};

TEST_F(NvramTest, IntegerForms) {
  const int_case cases[] = {
      {"5", 5, true, 5},
      // The checks' decimal rule: other spellings are no number at all.
      {"05", 5, false, 0},
      {"010", 10, false, 0},
      {" 5", 5, false, 0},
      {"5x", 5, false, 0},
      {"-3", -3, true, -3},
      {"+3", 3, false, 0},
      {"-0", 0, false, 0},
      {nullptr, 0, false, 0},
      {"", 0, false, 0},
      {"abc", 0, false, 0},
      {"99999999999", 0, false, INT_MAX},
      {"-99999999999", 0, false, INT_MIN},
      {"99999999999999999999999", 0, false, INT_MAX},
  };
  // A value that is no number matches nothing, not even 0, although nvram_geti returns 0 for it:
  // the unset row expects 0 from geti and false from matchi. Out-of-range decimals are pinned to
  // INT_MAX or INT_MIN when read, yet still match nothing.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ASSERT_EQ(nvram_set("n", c.value), 0);
    else
      ASSERT_EQ(nvram_unset("n"), 0);
    EXPECT_EQ(nvram_matchi("n", c.number), c.matchi);
    // The inverse is the exact opposite for all rows, so it is true for unset and malformed values
    // too.
    EXPECT_EQ(nvram_invmatchi("n", c.number), !c.matchi);
    EXPECT_EQ(nvram_geti("n"), c.geti);
    EXPECT_EQ(nvram_ngeti("%s", "n"), c.geti);
  }
}

TEST_F(NvramTest, SetManyIsOneRewriteAndLaterPairsWin) {
  ASSERT_EQ(nvram_set("keep", "1"), 0);
  ASSERT_EQ(nvram_set("old", "x"), 0);
  // b appears twice and must end as 3, the later value. The batch also mixes a new key, an
  // existing one and a value with a line break.
  ASSERT_EQ(nvram_set_many({{"b", "2"}, {"a", "line\nbreak"}, {"old", "y"}, {"b", "3"}}), 0);
  EXPECT_EQ(nvram_safe_get("keep"), "1");
  EXPECT_EQ(nvram_safe_get("a"), "line\nbreak");
  EXPECT_EQ(nvram_safe_get("b"), "3");
  EXPECT_EQ(nvram_safe_get("old"), "y");
  // What another process reads is the same, in key order.
  nvram_reset_cache_for_tests();
  std::vector<std::pair<std::string, std::string>> want = {{"a", "line\nbreak"}, {"b", "3"}, {"keep", "1"}, {"old", "y"}};
  EXPECT_EQ(nvram_getall(), want);

  // Nothing to change: the file is not rewritten.
  struct stat mid {};
  ASSERT_EQ(stat(work_file().c_str(), &mid), 0);
  ASSERT_EQ(nvram_set_many({{"b", "3"}, {"keep", "1"}}), 0);
  struct stat after {};
  ASSERT_EQ(stat(work_file().c_str(), &after), 0);
  // The same inode shows that a batch in which each pair already holds is skipped as a whole.
  EXPECT_EQ(mid.st_ino, after.st_ino);

  // A bad key refuses the whole batch.
  EXPECT_EQ(nvram_set_many({{"c", "1"}, {std::string("bad\0key", 7), "1"}}), -1);
  // c comes before the bad key and is valid by itself, so its absence shows that the keys are
  // checked before anything is stored.
  EXPECT_FALSE(nvram_exists("c"));
}

TEST_F(NvramTest, TextMatchAndUnset) {
  // An unset key does not match even the empty string, which sets nvram_match apart from comparing
  // the result of nvram_safe_get.
  EXPECT_FALSE(nvram_match("k", ""));
  EXPECT_TRUE(nvram_invmatch("k", "x"));  // unset equals nothing, so differs from all
  EXPECT_TRUE(nvram_invmatch("k", ""));
  ASSERT_EQ(nvram_set("k", "on"), 0);
  EXPECT_TRUE(nvram_match("k", "on"));
  EXPECT_FALSE(nvram_match("k", "o"));
  EXPECT_FALSE(nvram_match("k", "on "));
  EXPECT_TRUE(nvram_invmatch("k", "off"));
  EXPECT_FALSE(nvram_invmatch("k", "on"));
}

struct has_case {
  const char *list;
  const char *word;
  bool has;
};

// The list is split at blanks and compared word by word: eth is not found in eth0, and two words
// with a blank between them are not one entry although the text contains them. Repeated and
// leading blanks make no empty words, so an empty word is never found.
TEST_F(NvramTest, Nvhas) {
  const has_case cases[] = {
      {"eth0 eth1 wlan0", "eth1", true},
      {"eth0 eth1 wlan0", "eth", false},
      {"eth0 eth1 wlan0", "wlan0", true},
      {"eth0 eth1 wlan0", "eth0 eth1", false},
      {"eth10", "eth1", false},
      {"a  b", "b", true},
      {" a", "a", true},
      {"", "", false},
      {"a b", "", false},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(nvram_set("l", c.list), 0);
    EXPECT_EQ(nvhas("l", c.word), c.has) << '"' << c.list << "\" / \"" << c.word << '"';
  }
  EXPECT_FALSE(nvhas("unset", "a"));
}

TEST_F(NvramTest, FormattedKeys) {
  ASSERT_EQ(nvram_nset("my ssid", "wlan%d_ssid", 0), 0);
  EXPECT_EQ(nvram_safe_get("wlan0_ssid"), "my ssid");
  EXPECT_EQ(nvram_nget("wlan%d_%s", 0, "ssid"), "my ssid");
  EXPECT_TRUE(nvram_nmatch("my ssid", "wlan%d_ssid", 0));
  EXPECT_FALSE(nvram_nmatch("my ssid", "wlan%d_ssid", 1));
  ASSERT_EQ(nvram_nseti(1500, "%s_mtu", "eth0"), 0);
  EXPECT_EQ(nvram_ngeti("%s_mtu", "eth0"), 1500);
  // The prefix is the second argument: mtu with eth0 reads eth0_mtu, the key stored two lines
  // above.
  EXPECT_EQ(nvram_prefix_get("mtu", "eth0"), "1500");
  // Longer than any small buffer a formatter might start with.
  std::string longname(300, 'x');
  // A key of 300 characters is refused, not cut to fit; a shortened key could land on some other
  // setting.
  EXPECT_EQ(nvram_nset("v", "%s", longname.c_str()), -1);  // over the key limit
  std::string name200(200, 'y');
  // 202 characters stay under the limit, so this must be stored in full, under exactly the name
  // read back below.
  ASSERT_EQ(nvram_nset("v", "%s_k", name200.c_str()), 0);
  EXPECT_EQ(nvram_safe_get(name200 + "_k"), "v");
}

TEST_F(NvramTest, DefaultFormsStoreTheDefault) {
  EXPECT_EQ(nvram_default_get("a", "da"), "da");
  // The first call has stored da, so this different default is ignored. That is how callers with
  // different defaults come to agree on one value.
  EXPECT_EQ(nvram_default_get("a", "other"), "da");
  ASSERT_EQ(nvram_set("e", ""), 0);
  EXPECT_EQ(nvram_default_get("e", "de"), "") << "set but empty is not unset";
  EXPECT_EQ(nvram_default_geti("n", 7), 7);
  EXPECT_EQ(nvram_default_geti("n", 8), 7);
  EXPECT_TRUE(nvram_default_match("m", "x", "x"));
  // The value to compare comes before the default: m2 is stored as y and then compared with x. The
  // integer and formatted forms use the same order, so w1_o below ends up as 2.
  EXPECT_FALSE(nvram_default_match("m2", "x", "y"));
  EXPECT_TRUE(nvram_default_matchi("mi", 3, 3));
  EXPECT_FALSE(nvram_default_matchi("mi2", 3, 4));
  EXPECT_EQ(nvram_default_ngeti(9, "w%d_n", 1), 9);
  EXPECT_TRUE(nvram_default_nmatchi(9, 9, "w%d_m", 1));
  EXPECT_FALSE(nvram_default_nmatchi(1, 2, "w%d_o", 1));
  // After the reset the values can only come from the file, which shows that the defaults were
  // written and not merely returned.
  fresh();
  const std::pair<const char *, const char *> stored[] = {
      {"a", "da"},  {"n", "7"},    {"m", "x"},    {"m2", "y"},  {"mi", "3"},
      {"mi2", "4"}, {"w1_n", "9"}, {"w1_m", "9"}, {"w1_o", "2"}};
  for (const auto &[k, v] : stored) EXPECT_EQ(nvram_get(k), v) << k;
}

// ---- The whole store -------------------------------------------------------------------

TEST_F(NvramTest, GetAllAndClear) {
  ASSERT_EQ(nvram_set("b", "2"), 0);
  ASSERT_EQ(nvram_set("a", "x=y"), 0);
  ASSERT_EQ(nvram_set("c", ""), 0);
  // Entries end in a NUL and the list in one more: 6 + 4 + 3 + 1 = 14 bytes. nvram_size counts
  // that last NUL too, so its result can be used as the buffer size as it is.
  const std::string expect("a=x=y\0b=2\0c=\0\0", 14);
  ASSERT_EQ(nvram_size(), expect.size());
  // Four extra bytes filled with a marker reveal a write past the size that was passed in.
  std::vector<char> buf(expect.size() + 4, '#');
  // One byte too few must be refused rather than answered with a cut list.
  EXPECT_EQ(nvram_getall(buf.data(), expect.size() - 1), -1);
  ASSERT_EQ(nvram_getall(buf.data(), expect.size()), 0);
  EXPECT_EQ(std::string(buf.data(), expect.size()), expect);
  EXPECT_EQ(buf[expect.size()], '#');
  auto all = nvram_getall();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"a", "x=y"}));

  ASSERT_EQ(nvram_clear(), 0);
  EXPECT_TRUE(nvram_getall().empty());
  // An empty store still needs the one NUL that ends the list.
  EXPECT_EQ(nvram_size(), 1u);
  fresh();
  EXPECT_FALSE(nvram_exists("a"));
}

TEST_F(NvramTest, ValuesToFiles) {
  const std::string value = "-----BEGIN KEY-----\nabc=\n-----END KEY-----\n";
  ASSERT_EQ(nvram_set("key", value), 0);
  // Mind the argument order: write_nvram takes the path first, while writenvram and nvram2file
  // take the key first. All are strings, so the compiler would not notice a swap.
  ASSERT_EQ(write_nvram(root_ + "/f1", "key"), 0);
  ASSERT_EQ(writenvram("key", root_ + "/f2"), 0);
  ASSERT_EQ(nvram2file("key", root_ + "/f3"), 0);
  for (const char *f : {"/f1", "/f2", "/f3"}) {
    EXPECT_EQ(read_bytes(root_ + f), value) << f;
    struct stat st {};
    ASSERT_EQ(stat((root_ + f).c_str(), &st), 0);
    // Settings can hold private keys, as the value here suggests, so the files must be readable by
    // their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  FILE *f = fopen((root_ + "/f4").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fwritenvram("key", f), 0);
  fclose(f);
  EXPECT_EQ(read_bytes(root_ + "/f4"), value);

  EXPECT_EQ(writenvram("unset", root_ + "/f5"), -1);
  // The key has to be looked up before the file is opened, or an unset key would leave an empty
  // file behind.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/f5"));
  ASSERT_EQ(nvram_set("key", "short"), 0);
  ASSERT_EQ(writenvram("key", root_ + "/f1"), 0);
  EXPECT_EQ(read_bytes(root_ + "/f1"), "short") << "the old content is replaced whole";
}

// ---- Change snapshots --------------------------------------------------------------------

TEST_F(NvramTest, Snapshots) {
  ASSERT_EQ(nvram_set("a", "1"), 0);
  // Asking is also recording: the call compares the listed values with the snapshot filed under
  // this exact list text, stores the current ones and returns nonzero if they differed. The same
  // question asked twice therefore gives 0 the second time.
  EXPECT_NE(nvram_states("a b"), 0) << "no snapshot yet";
  EXPECT_EQ(nvram_states("a b"), 0);
  EXPECT_NE(nvram_states("b a"), 0) << "another list has its own snapshot";
  EXPECT_NE(nvram_states("a"), 0);

  ASSERT_EQ(nvram_set("b", ""), 0);
  EXPECT_EQ(nvram_states("a b"), 0) << "unset and empty are the same";
  ASSERT_EQ(nvram_set("b", "2"), 0);
  EXPECT_NE(nvram_states("a b"), 0);
  EXPECT_EQ(nvram_states("a b"), 0);
  EXPECT_EQ(nvram_states("a"), 0) << "b is not in that list";

  // Values joined must not collide: "1"+"2" against "12"+"".
  ASSERT_EQ(nvram_set("a", "12"), 0);
  // Joined bare, both states would read 12. With a NUL after each value the snapshot goes from 1,
  // NUL, 2, NUL to 12, NUL, NUL, and the change is seen.
  ASSERT_EQ(nvram_set("b", ""), 0);
  EXPECT_NE(nvram_states("a b"), 0);

  EXPECT_EQ(nvram_delstates("a b"), 0);
  EXPECT_NE(nvram_states("a b"), 0) << "forgotten";
  // Forgetting a list that was never recorded counts as success, so callers need not check first.
  EXPECT_EQ(nvram_delstates("never recorded"), 0);

  EXPECT_NE(nvram_state_change("c"), 0);
  EXPECT_EQ(nvram_state_change("c"), 0);
  ASSERT_EQ(nvram_set("c", "x"), 0);
  EXPECT_NE(nvram_state_change("c"), 0);

  fresh();
  EXPECT_EQ(nvram_states("a b"), 0) << "snapshots are kept in the working folder";

  // A list too long for a record always counts as changed, and harms none.
  std::string huge;
  while (huge.size() <= 0xffff) huge += "a ";
  // The list text is the record's key, with a two-byte length that ends at 65535. The loop stops
  // at 65536, one too many, so nothing can be recorded and the second call reports a change as
  // well.
  EXPECT_NE(nvram_states(huge), 0);
  EXPECT_NE(nvram_states(huge), 0);
  EXPECT_EQ(nvram_states("a b"), 0);
}

TEST_F(NvramTest, DamagedSnapshotsStartAfresh) {
  ASSERT_EQ(nvram_set("a", "1"), 0);
  EXPECT_NE(nvram_states("a"), 0);
  std::string file = read_bytes(work_ + "/states.bin");
  // Flips one bit in the last payload byte, so the lengths still add up and only the checksum can
  // reveal it.
  file.back() ^= 1;
  write_bytes(work_ + "/states.bin", file);
  testing::internal::CaptureStderr();
  EXPECT_NE(nvram_states("a"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("damaged"), std::string::npos);
  // The call that met the damage also wrote a fresh snapshot, so the list counts as unchanged
  // again.
  EXPECT_EQ(nvram_states("a"), 0);
}

// ---- Damaged files -----------------------------------------------------------------------

using damage_fn = void (*)(std::string &);

struct damage_case {
  const char *name;
  damage_fn apply;
};

// The offsets follow the store file: count in bytes 8 to 11, checksum from 16, payload from 20. In
// a backup, whose magic is 4 bytes longer, offset 11 falls in the reserved field and 16 in the
// payload size. NothingGoodLeftFallsBackToDefaults picks entries by index, so the order matters.
const damage_case kDamage[] = {
    {"flipped payload byte", [](std::string &b) { b[b.size() - 2] ^= 0x20; }},
    {"flipped checksum", [](std::string &b) { b[16] ^= 0x01; }},
    {"truncated", [](std::string &b) { b.resize(b.size() - 3); }},
    {"cut to the header", [](std::string &b) { b.resize(10); }},
    {"empty", [](std::string &b) { b.clear(); }},
    {"bad magic", [](std::string &b) { b[0] = 'X'; }},
    {"wrong count", [](std::string &b) { b[11] += 1; }},
    {"trailing bytes", [](std::string &b) { b += "junk"; }},
    {"text", [](std::string &b) { b = "lan_ipaddr=192.168.1.1\n"; }},
};

void damage(const std::string &path, const damage_case &d) {
  std::string b = read_bytes(path);
  d.apply(b);
  write_bytes(path, b);
}

TEST_F(NvramTest, DamagedWorkingCopyFallsBackToCommit) {
  for (const auto &d : kDamage) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(nvram_set("k", "committed"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_set("k", "working"), 0);
    // Sorts after k and so forms the end of the file, where the entries that flip or cut payload
    // bytes do their damage.
    ASSERT_EQ(nvram_set("padding", "some bytes to damage"), 0);
    damage(work_file(), d);
    fresh();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_safe_get("k"), "committed");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    // The damaged file is kept under another name instead of being thrown away.
    EXPECT_TRUE(std::filesystem::exists(work_file() + ".damaged"));
    // The working copy is whole again, and the report is given once.
    fresh();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_safe_get("k"), "committed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST_F(NvramTest, DamagedCommitFallsBackToThePreviousOne) {
  for (const auto &d : kDamage) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(nvram_set("k", "older"), 0);
    ASSERT_EQ(nvram_commit(), 0);
    ASSERT_EQ(nvram_set("k", "newer"), 0);
    // The second commit moves the first one, with older, into the spare, which is the copy the
    // fallback has to find.
    ASSERT_EQ(nvram_commit(), 0);
    damage(flash_file(), d);
    std::filesystem::remove(work_file());  // as after a reboot
    fresh();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_safe_get("k"), "older");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unusable"), std::string::npos) << err;

    // A commit over a damaged one keeps the good spare.
    ASSERT_EQ(nvram_set("k", "third"), 0);
    // Moving the damaged commit into the spare would destroy the last good copy. With the working
    // copy and the new commit removed below, only the spare can answer, and it must still say
    // older.
    ASSERT_EQ(nvram_commit(), 0);
    std::filesystem::remove(work_file());
    std::filesystem::remove(flash_file());
    fresh();
    EXPECT_EQ(nvram_safe_get("k"), "older");
    ASSERT_EQ(nvram_clear(), 0);
  }
}

// A large working copy is mapped. Cut short in place behind our back, it is
// seen as changed before the next read touches it: damaged, not a fault.
TEST_F(NvramTest, MappedWorkingCopyCutInPlaceIsDamaged) {
  ASSERT_EQ(nvram_set("k", "committed"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  std::vector<std::pair<std::string, std::string>> padding;
  for (int i = 0; i < 2000; i++) padding.emplace_back("pad_" + std::to_string(i), "some value");
  ASSERT_EQ(nvram_set_many(padding), 0);
  // Guards the premise: with fewer or shorter entries the file might no longer count as large. As
  // written it comes to about 46 KB.
  ASSERT_GT(std::filesystem::file_size(work_file()), 32768u);
  fresh();
  // This read sets up the mapping that the truncation then cuts. Touching a mapped page beyond the
  // new end of the file would raise SIGBUS.
  EXPECT_EQ(nvram_get("pad_1999"), "some value");
  ASSERT_EQ(truncate(work_file().c_str(), 4096), 0);
  testing::internal::CaptureStderr();
  // The padding was never committed, so after falling back to the commit these keys are gone while
  // k is still there.
  EXPECT_FALSE(nvram_exists("pad_1999"));
  EXPECT_EQ(nvram_get("k"), "committed");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("damaged"), std::string::npos) << err;
}

TEST_F(NvramTest, NothingGoodLeftFallsBackToDefaults) {
  ASSERT_EQ(nvram_set("k", "v"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  ASSERT_EQ(nvram_set("k", "w"), 0);
  // Two commits with different values are needed to have all three copies on disk: the working
  // one, the commit and its spare. Each is then damaged in a different way.
  ASSERT_EQ(nvram_commit(), 0);
  damage(work_file(), kDamage[0]);
  damage(flash_file(), kDamage[2]);
  damage(prev_file(), kDamage[5]);
  fresh();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(nvram_exists("k"));
  // Comes from the built-in table, where NvramDefaults checks that this entry is 0.
  EXPECT_EQ(nvram_get("console_debug"), "0");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("default"), std::string::npos) << err;
}

TEST_F(NvramTest, MissingFiles) {
  // First boot: no working copy, no commit.
  EXPECT_TRUE(nvram_getall().empty());
  EXPECT_FALSE(std::filesystem::exists(work_));
  ASSERT_EQ(nvram_set("k", "v"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  std::filesystem::remove_all(work_);
  fresh();
  EXPECT_EQ(nvram_get("k"), "v");
  EXPECT_FALSE(std::filesystem::exists(work_)) << "a read leaves no files behind";
  // The working folder is gone, so this change has to load the commit before it writes. Starting
  // from nothing would hide k behind a working copy that holds only k2.
  ASSERT_EQ(nvram_set("k2", "v2"), 0);
  fresh();
  EXPECT_EQ(nvram_get("k"), "v") << "the first change starts from the commit";
  EXPECT_EQ(nvram_get("k2"), "v2");
  struct stat st {};
  ASSERT_EQ(stat(work_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(flash_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NvramTest, CommitKeepsTheSpareAndSkipsUnchanged) {
  ASSERT_EQ(nvram_set("k", "1"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  EXPECT_FALSE(std::filesystem::exists(prev_file()));
  ASSERT_EQ(nvram_set("k", "2"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  std::string first = read_bytes(prev_file());
  // In a record the value follows the key directly, so key k with value 1 appears in the file as
  // the text k1.
  EXPECT_NE(first.find("k1"), std::string::npos);
  ino_t before = inode_of(flash_file());
  // Were this commit carried out, it would put 2 into the spare as well and the older value would
  // be lost; the comparison of the spare below checks that.
  ASSERT_EQ(nvram_commit(), 0);
  EXPECT_EQ(inode_of(flash_file()), before) << "an unchanged store is not written again";
  EXPECT_EQ(read_bytes(prev_file()), first);
}

TEST_F(NvramTest, SpareThatIsAlreadyTheCommitLeavesNoTemporaryFile) {
  ASSERT_EQ(nvram_set("k", "1"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  // As a commit killed between linking the spare and renaming the new file
  // leaves it: the spare is a second link of the commit.
  ASSERT_EQ(link(flash_file().c_str(), prev_file().c_str()), 0);
  ASSERT_EQ(nvram_set("k", "2"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  EXPECT_NE(read_bytes(prev_file()).find("k1"), std::string::npos);
  EXPECT_NE(read_bytes(flash_file()).find("k2"), std::string::npos);
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(flash_))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"nvram.bin", "nvram.bin.prev"}));
}

// A FIFO or a link planted where the store keeps a file must not hang or
// steer a reader: it is refused like a damaged file.
TEST_F(NvramTest, PlantedFifosAndLinksAreRefused) {
  ASSERT_EQ(nvram_set("k", "committed"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  // Makes the snapshot file exist, recorded with the committed value, before a later case replaces
  // it with a FIFO.
  ASSERT_EQ(nvram_states("k"), 1);
  // The folder exists but x does not, so a write that followed the planted link would succeed and
  // leave a file that the check in the loop finds.
  std::filesystem::create_directories(root_ + "/elsewhere");
  struct plant {
    const char *name;
    std::string path;
    bool fifo;
  };
  const plant plants[] = {
      {"FIFO as the working copy", work_file(), true},
      {"link as the working copy", work_file(), false},
      {"FIFO as the snapshots", work_ + "/states.bin", true},
  };
  alarm(20);  // a hanging open ends the test rather than the run
  for (const auto &p : plants) {
    SCOPED_TRACE(p.name);
    std::filesystem::remove(p.path);
    if (p.fifo)
      ASSERT_EQ(mkfifo(p.path.c_str(), 0600), 0);
    else
      ASSERT_EQ(symlink((root_ + "/elsewhere/x").c_str(), p.path.c_str()), 0);
    fresh();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_safe_get("k"), "committed");
    // Needed for the snapshot case, in which reading k never touches the planted FIFO. For the
    // other two the message already comes from the read above.
    nvram_states("k");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/elsewhere/x"));
    // Put right: the next process reads a sound file and says nothing.
    fresh();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_safe_get("k"), "committed");
    EXPECT_EQ(nvram_states("k"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  // Cancels the timer, which would otherwise end the whole test program during some later test.
  alarm(0);
}

// ---- Backups -------------------------------------------------------------------------------

TEST_F(NvramTest, BackupFormatMatchesItsDescription) {
  // The crafted file is accepted, so the checks below test what they say.
  write_bytes(root_ + "/crafted", backup_of({{"a", "1"}, {"b", "x\ny"}}));
  ASSERT_EQ(nvram_restore(root_ + "/crafted"), 0);
  EXPECT_EQ(nvram_get("b"), "x\ny");
}

TEST_F(NvramTest, BackupRoundTrip) {
  ASSERT_EQ(nvram_set("text", "a\nb=c \"d\" \xc3\xa9"), 0);
  ASSERT_EQ(nvram_set("gone", "x"), 0);
  ASSERT_EQ(nvram_backup(root_ + "/bak"), 0);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(nvram_unset("gone"), 0);
  ASSERT_EQ(nvram_set("new", "y"), 0);
  ASSERT_EQ(nvram_restore(root_ + "/bak"), 0);
  fresh();
  auto all = nvram_getall();
  // A restore replaces the store rather than merging into it: gone is back, new has vanished, and
  // two entries are left.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(nvram_get("text"), "a\nb=c \"d\" \xc3\xa9");
  EXPECT_EQ(nvram_get("gone"), "x");
  EXPECT_FALSE(nvram_exists("new"));
}

TEST_F(NvramTest, BadBackupsChangeNothing) {
  ASSERT_EQ(nvram_set("k", "v"), 0);
  ASSERT_EQ(nvram_backup(root_ + "/good"), 0);
  // The backup holds v and the store current, so a restore that went through even partly would be
  // visible.
  ASSERT_EQ(nvram_set("k", "current"), 0);
  std::string store = read_bytes(work_file());
  const std::string good = read_bytes(root_ + "/good");

  struct bad_case {
    const char *name;
    std::string content;
  };
  std::vector<bad_case> cases;
  for (const auto &d : kDamage) {
    std::string b = good;
    d.apply(b);
    cases.push_back({d.name, b});
  }
  cases.push_back({"a store file", store});
  // Byte 9 is the low byte of the version, after 8 bytes of magic and the high byte. Set to 3 it
  // names an unknown version; set to 2, as in the next case, it calls for CRC-32C while the stored
  // sum is still CRC-32.
  cases.push_back({"newer version", good.substr(0, 9) + '\x03' + good.substr(10)});
  cases.push_back({"version 2 with a version 1 checksum",
                   good.substr(0, 9) + '\x02' + good.substr(10)});
  // Sound checksums around records the store must not take.
  cases.push_back({"key with =", backup_of({{"a=b", "1"}})});
  cases.push_back({"key with a blank", backup_of({{"a b", "1"}})});
  cases.push_back({"empty key", backup_of({{"", "1"}})});
  // The explicit length of 3 carries the NUL and the 2 after it into the value.
  cases.push_back({"NUL in a value", backup_of({{"a", std::string("1\0"
                                                                  "2",
                                                                  3)}})});
  // Keys must strictly ascend, which rules out both this case and a key given twice.
  cases.push_back({"keys out of order", backup_of({{"b", "1"}, {"a", "2"}})});
  cases.push_back({"key twice", backup_of({{"a", "1"}, {"a", "2"}})});

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(root_ + "/bad", c.content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nvram_restore(root_ + "/bad"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused"), std::string::npos) << err;
    // Compared byte for byte, so even a rewrite that kept k but altered something else would be
    // noticed.
    EXPECT_EQ(read_bytes(work_file()), store);
    EXPECT_EQ(nvram_get("k"), "current");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(nvram_restore(root_ + "/missing"), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
  EXPECT_EQ(read_bytes(work_file()), store);
}

// ---- The default table ----------------------------------------------------------------------

TEST(NvramDefaults, TableIsWellFormed) {
  const nvram_tuple *table = load_defaults();
  ASSERT_NE(table, nullptr);
  std::set<std::string> seen;
  bool console_debug = false;
  const nvram_tuple *t = table;
  // The table ends at the first entry without a name; the check after the loop wants the value of
  // that entry to be null as well.
  for (; t->name; t++) {
    std::string name = t->name;
    ASSERT_NE(t->value, nullptr) << name;
    // insert reports false in second for a name already in the set, which is how a repeated entry
    // is caught.
    EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of(" =\t\n"), std::string::npos) << name;
    if (name == "console_debug") {
      console_debug = true;
      EXPECT_STREQ(t->value, "0");
    }
  }
  EXPECT_EQ(t->value, nullptr);
  EXPECT_TRUE(console_debug);
  free_defaults(table);
}

}  // namespace
