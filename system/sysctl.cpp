// Kernel settings kept in the store, one key per file below /proc/sys with
// the path's folders joined by dots ("vm.dirty_writeback_centisecs").
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr const char *root = "/proc/sys";

void apply(const std::string &dir, const std::string &key, const std::string &file, bool cleanup) {
  if (cleanup) {
    nvram_unset(key);
    return;
  }
  auto value = nvram_get(key);
  if (!value || value->empty()) return;
  std::string path = dir + "/" + file;
  // The walk builds the path, so it stays below /proc/sys; refuse anything
  // else all the same, since the written file decides what runs as root.
  if (!path.starts_with(std::string(root) + "/") || path.find("/../") != std::string::npos ||
      key.find("..") != std::string::npos) {
    check_failed(key, path, "kernel setting below /proc/sys");
    return;
  }
  writeproc(path, *value);
}

void walk(const std::string &dir, const std::string &prefix, bool cleanup, int depth) {
  if (depth > 12) return;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(n), is_dir);
  }
  closedir(d);
  for (const auto &[name, is_dir] : entries) {
    std::string key = prefix.empty() ? name : prefix + "." + name;
    if (is_dir)
      walk(dir + "/" + name, key, cleanup, depth + 1);
    else
      apply(dir, key, name, cleanup);
  }
}

void sysctl_apply(bool cleanup) { walk(root, "", cleanup, 0); }

}  // namespace

int start_sysctl_config() {
  sysctl_apply(false);
  return 0;
}

int start_sysctl_cleanup() {
  sysctl_apply(true);
  return 0;
}
