// The sharing lists' field checks: nothing that reaches smb.conf,
// proftpd.conf or a bind mount may add a line, end a field or leave the
// share's mount point.
#include "services/misc/shares.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "system/system.h"

TEST(Shares, LabelsMountPointsAndSubfolders) {
  struct row {
    std::string label;
    bool ok;
  };
  // A label becomes a section header such as [pub] in smb.conf, so "x]\n[evil" would close that
  // header and open a section of its own. The last row is 65 bytes long and is refused for length
  // alone.
  const row labels[] = {
      {"music", true},      {"My Disk", true},   {"a.b-c_d", true}, {"", false},
      {"..", false},        {"../etc", false},   {"a/b", false},    {"x]\n[evil", false},
      {"x\nroot preexec = sh", false},           {"\"q", false},    {" lead", false},
      {"trail\\", false},   {std::string(65, 'a'), false},
  };
  for (const row &r : labels) EXPECT_EQ(valid_share_label(r.label), r.ok) << r.label;

  // The label field holds a mount point here. "/mnt/a..b" passes because its dots sit inside a
  // name, while "/mnt/.." is a whole path component that climbs out.
  const row mounts[] = {
      {"/mnt/disk", true}, {"/tmp/mnt/sda1", true}, {"mnt", false},  {"/", false},
      {"/mnt/../etc", false}, {"/mnt/..", false},  {"/mnt/a..b", true}, {"/mnt/\"x", false},
      {"/mnt/x\nAllowAll", false},
  };
  for (const row &r : mounts) EXPECT_EQ(valid_share_mountpoint(r.label), r.ok) << r.label;

  struct sub_row {
    std::string in;
    std::optional<std::string> out;
  };
  // An empty result means the mount point itself is shared and differs from nullopt, which is a
  // refusal. One leading slash is dropped, so "/music" and "music" give the same folder.
  const sub_row subs[] = {
      {"", ""},        {"/", ""},  {"music", "music"}, {"/music", "music"}, {"..", std::nullopt},
      {"../..", std::nullopt}, {"a/b", std::nullopt}, {".", std::nullopt}, {"x\ny", std::nullopt},
  };
  for (const sub_row &r : subs) EXPECT_EQ(share_subdir(r.in), r.out) << r.in;
}

TEST(Shares, AccountNames) {
  struct row {
    const char *name;
    bool ok;
  };
  // "a:0:0::/:/bin/sh" would fill the later fields of a passwd line with uid 0, and "-rf" would
  // read as an option. The last name has 33 characters.
  const row rows[] = {
      {"alice", true}, {"a.b_c-d", true}, {"A1", true},  {"-rf", false}, {"", false},
      {"a:0:0::/:/bin/sh", false}, {"a b", false}, {"a\nb", false}, {"ü", false},
      {"abcdefghijklmnopqrstuvwxyz0123456", false},
  };
  for (const row &r : rows) EXPECT_EQ(valid_account_name(r.name), r.ok) << r.name;
}
