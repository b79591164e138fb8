// The user's own scripts, found by name in the user-script folders.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr const char *script_dirs[] = {
    "/etc/config",     "/jffs/etc/config",      "/mmc/etc/config", "/tmp/etc/config",
    "/usr/local/etc/config", "/sd/etc/config", "/opt/etc/init.d",
};

// "S**" and "K**": the letter, then two more of the letter or digits, then
// anything that is not one of them.
bool matches_pattern(std::string_view name, char letter) {
  if (name.size() <= 3 || name[0] != letter) return false;
  auto ok = [letter](char c) { return c == letter || (c >= '0' && c <= '9'); };
  return ok(name[1]) && ok(name[2]) && !ok(name[3]);
}

}  // namespace

void run_scripts_in(const std::string &dir, std::string_view kind) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());

  bool pattern = kind == "S**" || kind == "K**";
  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    if (pattern) {
      if (!matches_pattern(name, kind[0])) continue;
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) continue;
      eval_va_silence(path);
    } else if (name.ends_with(kind)) {
      // These run whatever their mode, so through the shell: a plain exec
      // of a file without the execute bit would fail.
      eval_va_silence("/bin/sh", path);
    }
  }
}

void run_user_scripts(std::string_view kind) {
  for (const char *dir : script_dirs) run_scripts_in(dir, kind);
}
