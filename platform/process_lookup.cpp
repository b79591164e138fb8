// Finding processes by name in /proc, matching the way busybox pidof and
// killall do: the comm, the base name of argv[0], or of the executable.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/shell.h"

namespace {

// The kernel keeps 15 bytes of the command name.
constexpr size_t comm_len = 15;

ssize_t read_small(const char *path, char *buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size);
  close(fd);
  return n;
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The fields after the comm: "S ppid pgrp session tty tpgid flags ...".
bool is_kernel_thread(std::string_view fields) {
  constexpr unsigned long pf_kthread = 0x00200000;
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    pos = fields.find(' ', pos);
    if (pos == std::string_view::npos) return false;
    ++pos;
  }
  unsigned long flags = 0;
  for (; pos < fields.size() && fields[pos] >= '0' && fields[pos] <= '9'; ++pos)
    flags = flags * 10 + static_cast<unsigned long>(fields[pos] - '0');
  return (flags & pf_kthread) != 0;
}

// What /proc/PID/stat tells of a process: its comm, and whether it is a
// live (not zombie) user process or a kernel thread.
struct stat_info {
  char comm[comm_len + 1];
  size_t comm_n = 0;
  bool live = false;
  bool kthread = false;
  std::string_view name() const { return {comm, comm_n}; }
};

bool read_stat(pid_t pid, stat_info &si) {
  char path[48];
  char buf[512];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  ssize_t n = read_small(path, buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string_view stat(buf, static_cast<size_t>(n));
  // "pid (comm) S ...": the comm itself may hold blanks and parentheses.
  auto open_paren = stat.find('(');
  // The last one closes the comm; memrchr finds it without a byte loop.
  const void *last = memrchr(buf, ')', static_cast<size_t>(n));
  auto close_paren =
      last ? static_cast<size_t>(static_cast<const char *>(last) - buf) : std::string_view::npos;
  if (open_paren == std::string_view::npos || close_paren == std::string_view::npos ||
      close_paren < open_paren || close_paren + 2 >= stat.size())
    return false;
  char state = stat[close_paren + 2];
  si.live = state != 'Z' && state != 'X' && state != 'x';
  std::string_view comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
  si.comm_n = std::min(comm.size(), comm_len);
  memcpy(si.comm, comm.data(), si.comm_n);
  si.comm[si.comm_n] = '\0';
  si.kthread = is_kernel_thread(stat.substr(close_paren + 2));
  return true;
}

// For a live user process whose comm is not the name: the names its command
// line and its executable give it.
bool other_names_match(pid_t pid, std::string_view comm, std::string_view name) {
  char path[48];
  // argv[0] and argv[1] from the NUL-separated command line.
  char cmd[1024];
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  ssize_t n = read_small(path, cmd, sizeof cmd - 1);
  std::string_view argv0, argv1;
  if (n > 0) {
    cmd[n] = '\0';
    argv0 = std::string_view(cmd, strlen(cmd));
    if (argv0.size() + 1 < static_cast<size_t>(n)) argv1 = std::string_view(cmd + argv0.size() + 1);
  }
  // A cut comm that starts the name is a match only for a script whose
  // interpreter got it as argv[1] ("crazily_long_script.sh").
  if (name.size() > comm_len && comm.size() == comm_len && name.starts_with(comm) &&
      base_name(argv1) == name)
    return true;
  if (!argv0.empty() && base_name(argv0) == name) return true;

  char exe_buf[512];
  snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  n = readlink(path, exe_buf, sizeof exe_buf);
  if (n > 0) {
    std::string_view exe(exe_buf, static_cast<size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted)
      exe.remove_suffix(deleted.size());
    if (base_name(exe) == name) return true;
  }
  return false;
}

// True when pid is a live (not zombie) process called name.
bool proc_matches(pid_t pid, std::string_view name) {
  stat_info si;
  if (name.empty() || !read_stat(pid, si) || !si.live) return false;
  if (si.name() == name) return true;
  if (si.kthread) return false;  // no argv, no executable
  return other_names_match(pid, si.name(), name);
}

// A pid written in decimal without a leading zero (a name in /proc, a
// hint), or 0.
pid_t parse_pid(std::string_view text) {
  if (text.empty() || text.front() < '1' || text.front() > '9' || text.size() > 10) return 0;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 0x3fffffff ? static_cast<pid_t>(v) : 0;
}

// The pids of /proc in increasing order, but our own and those a dry run
// has planned to be gone.
template <typename F>
void for_each_pid(F f) {
  DIR *d = opendir("/proc");
  if (d == nullptr) return;
  const pid_t self = getpid();
  while (dirent *e = readdir(d)) {
    pid_t pid = parse_pid(e->d_name);
    if (pid == 0) continue;
    if (pid == self || planned_gone(pid)) continue;
    if (!f(pid)) break;
  }
  closedir(d);
}

// Calls f(pid) for every process other than ourselves that has the name,
// among those wanted(pid) asks about.
template <typename W, typename F>
void for_each_named(std::string_view name, W wanted, F f) {
  if (name.empty()) return;
  for_each_pid([&](pid_t pid) {
    if (wanted(pid) && proc_matches(pid, name)) f(pid);
    return true;
  });
}

// The pid that process_running found last for a name, one small file per
// name in a folder of ours: while that process lives on, the answer takes
// one read of its stat line instead of a scan of every process. A hint
// that is stale, torn or wrong names no live process of that name, and the
// scan runs as before, so the answer is the scan's in every case.
constexpr const char *hint_dir = "/tmp/.running";

// Whether the folder is a real folder of ours that nobody else may write
// to. /tmp is open to every user, but its sticky bit keeps a folder of
// ours from being renamed or removed by another once it is there.
enum class folder { missing, ours, foreign };
folder hint_folder() {
  struct stat st;
  if (lstat(hint_dir, &st) != 0) return errno == ENOENT ? folder::missing : folder::foreign;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0 ? folder::ours
                                                                                 : folder::foreign;
}

// The hint's path, or "" for a name that is no plain file name, or while
// the folder is someone else's.
std::string hint_path(std::string_view name) {
  if (name.size() > 64 || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      hint_folder() == folder::foreign)
    return "";
  return std::string(hint_dir) + "/" + std::string(name);
}

pid_t read_hint(const std::string &path) {
  char buf[16];
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  return n > 0 ? parse_pid(std::string_view(buf, static_cast<size_t>(n))) : 0;
}

// Keeps pid (found, or -1 for none) as the hint, when it differs from what
// the file held (hinted: its pid, 0 for a bad one, -1 for none). A dry run
// changes no file.
void keep_hint(const std::string &path, pid_t hinted, pid_t found) {
  if (path.empty() || found == hinted || dry_run()) return;
  if (found < 0) {
    unlink(path.c_str());
    return;
  }
  // Made now, or by another in the meantime (a link planted to send our
  // file elsewhere): written only into a folder that is ours.
  if (make_dirs(hint_dir, 0700) == 0 && hint_folder() == folder::ours)
    write_file(path, std::to_string(found), 0600);
}

}  // namespace

pid_t pidof(std::string_view name) {
  pid_t found = -1;
  // Only a smaller pid can change the answer: once one is found, the files
  // of the rest are not read (/proc lists pids in increasing order).
  for_each_named(
      name, [&](pid_t pid) { return found < 0 || pid < found; }, [&](pid_t pid) { found = pid; });
  return found;
}

int killall(std::string_view name, int sig) {
  int reached = 0;
  for_each_named(
      name, [](pid_t) { return true; },
      [&](pid_t pid) {
        if (send_signal(pid, sig) == 0) ++reached;
      });
  return reached > 0 ? 0 : -1;
}

namespace {

// A live process of that name, or -1.
pid_t scan_running(std::string_view name) {
  // Whether one exists, not which. First the comm of every process, from
  // /proc/PID/comm, which costs the kernel much less than the stat line;
  // the stat line only for a comm that matches, as a zombie keeps its comm.
  // Only when none does, the command lines and executables (pidof reads
  // those for every process before the one it finds). Kernel threads have
  // neither, so they match nothing there either.
  struct later {
    pid_t pid;
    char comm[comm_len + 1];
  };
  std::vector<later> rest;
  auto live = [](pid_t pid) {
    stat_info si;
    return read_stat(pid, si) && si.live;
  };
  pid_t found = -1;
  for_each_pid([&](pid_t pid) {
    char path[48];
    char buf[comm_len + 2];
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    ssize_t n = read_small(path, buf, sizeof buf - 1);
    if (n <= 0) return true;
    if (buf[n - 1] == '\n') --n;
    std::string_view comm(buf, std::min(static_cast<size_t>(n), comm_len));
    if (comm == name) {
      if (!live(pid)) return true;
      found = pid;
      return false;
    }
    later l{pid, {}};
    memcpy(l.comm, comm.data(), comm.size());
    l.comm[comm.size()] = '\0';
    rest.push_back(l);
    return true;
  });
  if (found > 0) return found;
  for (const later &l : rest)
    if (other_names_match(l.pid, l.comm, name) && live(l.pid)) return l.pid;
  return -1;
}

}  // namespace

bool process_running(std::string_view name) {
  if (name.empty()) return false;
  const std::string hint = hint_path(name);
  const pid_t hinted = read_hint(hint);
  if (hinted > 0 && hinted != getpid() && !planned_gone(hinted) && proc_matches(hinted, name)) return true;
  pid_t found = scan_running(name);
  keep_hint(hint, hinted, found);
  return found > 0;
}

bool pid_has_name(pid_t pid, std::string_view name) {
  return pid > 1 && !planned_gone(pid) && proc_matches(pid, name);
}
