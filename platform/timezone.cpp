// The time zone, for this process, the daemons it starts and the C
// libraries that read /etc/TZ.
#include "platform/timezone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/shell.h"

namespace {

constexpr const char *tz_file = "/etc/TZ";

// /etc/TZ itself, or the file its link names (followed once, so a rename
// replaces the file in /tmp rather than the link in a read-only /etc).
std::string tz_target() {
  struct stat st;
  if (lstat(tz_file, &st) != 0 || !S_ISLNK(st.st_mode)) return tz_file;
  char buf[PATH_MAX];
  ssize_t n = readlink(tz_file, buf, sizeof buf - 1);
  if (n <= 0) return tz_file;
  std::string target(buf, static_cast<size_t>(n));
  if (!target.starts_with('/')) target = "/etc/" + target;
  return target;
}

}  // namespace

bool valid_posix_tz(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == ':') return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("+-,.:/<>", c) != nullptr;
    if (!ok) return false;
  }
  return v.find("..") == std::string_view::npos;
}

std::string update_timezone() {
  std::string tz = setting_checked("time_zone", valid_posix_tz, "POSIX time zone").value_or("UTC0");
  std::string path = tz_target();
  std::string current = read_file(path).value_or("");
  if (current != tz + "\n" && write_file(path, tz + "\n") != 0)
    kv_loginfo("service", "cannot write %s: %s", path.c_str(), strerror(errno));
  // For the daemons started after this; the program itself keeps no local
  // time (no tzset: it would bring glibc's time-zone reader in).
  setenv("TZ", tz.c_str(), 1);
  return tz;
}
