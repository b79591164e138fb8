// Kernel files under /proc and /sys, small value files, presence tests and
// where a service's configuration file lives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/shell.h"

namespace {

bool is_kernel_path(std::string_view path) {
  return path.starts_with("/proc/") || path.starts_with("/sys/");
}

// A kernel file takes its value in one write(2); the loop only covers
// short writes of ordinary files.
int write_fd(int fd, std::string_view text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// O_TRUNC as a shell's ">" would: kernel files ignore it, and an ordinary
// file must not keep the tail of a longer old value.
int write_path(const char *path, std::string_view text, int flags) {
  if (dry_run()) {
    // Fails as the real open would: a kernel file is never created.
    if ((flags & O_CREAT) == 0 && !planned_path(path) && access(path, F_OK) != 0) return -1;
    plan_write(path, text, 0644, false);
    return 0;
  }
  int fd = open(path, flags | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  int r = write_fd(fd, text);
  int saved = errno;
  if (close(fd) != 0 && r == 0) return -1;  // sysfs may report the error at close
  errno = saved;
  return r;
}

// Relative paths below /proc/sys only: no way out of it through "..".
bool safe_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(pos, end - pos) == "..") return false;
    pos = end + 1;
  }
  return true;
}

int write_below(std::string_view root, std::string_view rel, std::string_view text) {
  if (!safe_relative(rel)) {
    errno = EINVAL;
    return -1;
  }
  std::string path(root);
  path += rel;
  return write_path(path.c_str(), text, 0);
}

}  // namespace

int writeproc(const std::string &path, std::string_view text) {
  return write_path(path.c_str(), text, 0);
}

int writeprocsys(std::string_view path, std::string_view text) {
  return write_below("/proc/sys/", path, text);
}

int writeprocsysnet(std::string_view path, std::string_view text) {
  return write_below("/proc/sys/net/", path, text);
}

int writevaproc(std::string_view text, const char *fmt, ...) {
  char path[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(path, sizeof path, fmt, ap);
  va_end(ap);
  // A cut path would name some other file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return write_path(path, text, 0);
}

int writestr(const std::string &path, std::string_view text) {
  int flags = is_kernel_path(path) ? 0 : O_CREAT;
  return write_path(path.c_str(), text, flags);
}

int writeint(const std::string &path, int value) {
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%d", value);
  return writestr(path, std::string_view(buf, static_cast<size_t>(n)));
}

bool f_exists(const std::string &path) {
  if (const planned_file *p = planned_path(path)) return !p->removed;
  if (planned_dir(path)) return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ifexists(std::string_view ifname) {
  if (!valid_ifname(ifname)) return false;
  std::string path = "/sys/class/net/";
  path += ifname;
  return access(path.c_str(), F_OK) == 0;
}

bool jffs_mounted() {
  FILE *f = fopen("/proc/mounts", "re");
  if (!f) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    // "device mountpoint type options ..."
    char *sp = strchr(line, ' ');
    if (!sp) continue;
    char *mp = sp + 1;
    char *end = strchr(mp, ' ');
    if (!end) continue;
    found = std::string_view(mp, static_cast<size_t>(end - mp)) == "/jffs";
  }
  fclose(f);
  return found;
}

std::string getdefaultconfig(const char *service, std::string_view filename) {
  std::string rel;
  if (service != nullptr && *service != '\0') {
    rel = service;
    rel += '/';
  }
  rel += filename;
  std::string user = "/jffs/etc/" + rel;
  if (f_exists(user)) return user;
  // The generated file sits straight in /tmp, where its daemon has always
  // looked for it; only the administrator's copy is kept per service.
  return "/tmp/" + std::string(filename);
}
