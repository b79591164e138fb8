// The mount table and taking a set of mounts down in a safe order.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// /proc/mounts escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      r += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

std::vector<mount_entry> mount_table() {
  std::vector<mount_entry> out;
  std::string table = read_file("/proc/mounts").value_or("");
  for (const std::string &line : split_words(table, "\n")) {
    std::vector<std::string> f = split_words(line, " ");
    if (f.size() < 3) continue;
    out.push_back({unescape_mount_field(f[0]), unescape_mount_field(f[1]), f[2]});
  }
  return out;
}

void unmount_points(std::vector<std::string> points, int flags, const char *tag) {
  // Later mounts first, then by depth: a stable sort keeps that order among
  // mounts of one depth.
  std::reverse(points.begin(), points.end());
  std::stable_sort(points.begin(), points.end(), [](const std::string &a, const std::string &b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const std::string &mp : points)
    if (umount_fs(mp.c_str(), flags) != 0)
      kv_loginfo(tag, "cannot unmount %s: %s", mp.c_str(), strerror(errno));
}

bool valid_folder_name(std::string_view v) {
  return !v.empty() && v != "." && v != ".." && v.find('/') == std::string_view::npos &&
         valid_text(v);
}

std::string storage_mount_base() {
  std::string mnt = nvram_safe_get("usb_mntpoint");
  if (mnt.empty()) return "mnt";
  if (valid_folder_name(mnt)) return mnt;
  check_failed("usb_mntpoint", mnt, "single folder name");
  return "mnt";
}
