// Kernel settings kept in the store, one key per file below /proc/sys with
// the path's folders joined by dots ("vm.dirty_writeback_centisecs").
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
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
  // The path is made of names found below /proc/sys; refuse anything else
  // all the same, since the written file decides what runs as root.
  if (!path.starts_with(std::string(root) + "/") || path.find("/../") != std::string::npos ||
      key.find("..") != std::string::npos) {
    check_failed(key, path, "kernel setting below /proc/sys");
    return;
  }
  writeproc(path, *value);
}

// The settings a store key names. A key joins the folders of its path
// with dots, and interface folders have dots of their own ("eth0.5"), so
// each way of cutting the rest of the key at a dot is tried against the
// folder it would lie in. Only what exists below /proc/sys is found: the
// same files a walk of the whole tree would give that key.
struct setting {
  std::vector<std::string> parts;  // folders below the root, then the file
  std::string key;
};

void find_settings(const std::string &dir, std::vector<std::string> &parts, std::string_view rest,
                   const std::string &key, std::vector<setting> &out) {
  if (parts.size() > 12) return;  // as deep as any kernel setting and more
  for (std::size_t cut = rest.find('.');; cut = rest.find('.', cut + 1)) {
    std::string_view name = rest.substr(0, cut);
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos) {
      std::string path = dir + "/" + std::string(name);
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) {
        parts.emplace_back(name);
        if (cut == std::string_view::npos) {
          if (!S_ISDIR(st.st_mode)) out.push_back({parts, key});
        } else if (S_ISDIR(st.st_mode)) {
          find_settings(path, parts, rest.substr(cut + 1), key, out);
        }
        parts.pop_back();
      }
    }
    if (cut == std::string_view::npos) break;
  }
}

// The folders and files at the top of /proc/sys ("net", "vm", ...).
std::vector<std::string> top_names() {
  std::vector<std::string> names;
  DIR *d = opendir(root);
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  return names;
}

// Every setting that a key of the store names, in the order of a walk of
// the tree (the kernel lists each folder sorted by name). Reading the
// store's keys and looking up only those of a top folder's name costs a
// few lookups per key, where the walk read every folder and asked the
// store about each of some thousands of files on every firewall start.
std::vector<setting> stored_settings(bool with_empty) {
  std::vector<std::string> top = top_names();
  std::vector<setting> found;
  std::vector<std::string> parts;
  for (const auto &kv : nvram_getall()) {
    const std::string &key = kv.first;
    if (kv.second.empty() && !with_empty) continue;
    bool under_top = std::any_of(top.begin(), top.end(), [&](const std::string &t) {
      return key.starts_with(t) && (key.size() == t.size() || key[t.size()] == '.');
    });
    if (under_top) find_settings(root, parts, key, key, found);
  }
  std::sort(found.begin(), found.end(), [](const setting &a, const setting &b) { return a.parts < b.parts; });
  return found;
}

void sysctl_apply(bool cleanup) {
  for (const setting &s : stored_settings(cleanup)) {
    std::string dir = root;
    for (std::size_t i = 0; i + 1 < s.parts.size(); ++i) dir += "/" + s.parts[i];
    apply(dir, s.key, s.parts.back(), cleanup);
  }
}

}  // namespace

int start_sysctl_config() {
  sysctl_apply(false);
  return 0;
}

int start_sysctl_cleanup() {
  sysctl_apply(true);
  return 0;
}
