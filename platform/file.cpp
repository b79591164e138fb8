// Whole-file writes by temp file and rename, appends, whole reads and
// mkdir -p.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/dry_run.h"

namespace {

// Closes on scope exit; close() reports through take_close() when its
// result matters (a delayed write error shows up there).
struct unique_fd {
  int fd = -1;
  explicit unique_fd(int f) : fd(f) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() {
    if (fd >= 0) ::close(fd);
  }
  int take_close() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// Unlinks the temp file unless it was renamed into place; errno survives.
struct temp_guard {
  std::string path;
  bool armed = true;
  ~temp_guard() {
    if (!armed) return;
    int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
  }
};

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string parent_dir(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int fsync_dir(const std::string &dir) {
  unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return -1;
  while (::fsync(d.fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

// mkdir, or accept a folder (or a link to one) that is already there.
int mkdir_one(const std::string &path, mode_t mode) {
  if (dry_run()) {
    if (make_folder(path, mode) == 0 || errno == EEXIST) return 0;
    return -1;
  }
  if (::mkdir(path.c_str(), mode) == 0) {
    // Defeat the umask: the caller asked for exactly this mode.
    return ::chmod(path.c_str(), mode);
  }
  if (errno != EEXIST) return -1;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

// A write the plan holds fails where the real one would: no folder.
bool planned_write_fails(const std::string &path) {
  std::string dir = parent_dir(path);
  struct stat st;
  if (planned_dir(dir) || (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return false;
  errno = ENOENT;
  return true;
}

}  // namespace

int write_file(const std::string &path, std::string_view content, mode_t mode, bool durable) {
  if (dry_run()) {
    if (planned_write_fails(path)) return -1;
    plan_write(path, content, mode, false);
    return 0;
  }
  // mkstemp opens with O_EXCL, so a link planted at the temp name is never
  // followed; rename then replaces path itself, never what it points at.
  std::string tmp = path + ".XXXXXX";
  unique_fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.fd < 0) return -1;
  temp_guard guard{tmp};
  // The final mode before the first byte: a secret is never readable by
  // others, not even for a moment.
  if (::fchmod(fd.fd, mode & 07777) != 0) return -1;
  if (write_all(fd.fd, content) != 0) return -1;
  if (durable) {
    while (::fsync(fd.fd) != 0) {
      if (errno != EINTR) return -1;
    }
  }
  if (fd.take_close() != 0) return -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return -1;
  guard.armed = false;
  if (durable && fsync_dir(parent_dir(path)) != 0) return -1;
  return 0;
}

int append_file(const std::string &path, std::string_view content) {
  if (dry_run()) {
    if (planned_write_fails(path)) return -1;
    plan_write(path, content, 0644, true);
    return 0;
  }
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.fd < 0) return -1;
  if (write_all(fd.fd, content) != 0) return -1;
  return fd.take_close() == 0 ? 0 : -1;
}

std::optional<std::string> read_file(const std::string &path) {
  if (const planned_file *p = planned_path(path)) {
    if (p->removed) return std::nullopt;
    return p->content;
  }
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  std::string out;
  struct stat st;
  // The size is only a hint: files under /proc report 0 and have content.
  if (::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int make_dirs(const std::string &path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Every prefix that ends before a '/', then the whole path; repeated and
  // trailing slashes make empty steps that are skipped.
  std::vector<std::string> steps;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/') steps.push_back(path.substr(0, i));
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return 0;  // "/" itself
  std::string last = path.substr(0, end + 1);
  if (steps.empty() || steps.back() != last) steps.push_back(last);
  for (const std::string &step : steps) {
    // Folders made on the way are plain 0755, whatever the umask.
    if (mkdir_one(step, step == last ? mode & 07777 : 0755) != 0) return -1;
  }
  return 0;
}
