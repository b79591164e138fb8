// Running programs: argument vectors through posix_spawnp, shell lines only
// for fixed texts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/dry_run.h"
#include "platform/shell.h"

extern char **environ;

namespace {

struct fd_guard {
  int fd = -1;
  ~fd_guard() {
    if (fd >= 0) close(fd);
  }
};

struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  spawn_setup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts clean whatever the caller blocked or ignored.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup &) = delete;
  spawn_setup &operator=(const spawn_setup &) = delete;
};

// ">path" truncates, ">>path" appends, a bare path truncates.
int open_output(const char *out) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC;
  const char *p = out;
  if (p[0] == '>' && p[1] == '>') {
    flags = (flags & ~O_TRUNC) | O_APPEND;
    p += 2;
  } else if (p[0] == '>') {
    p += 1;
  }
  while (*p == ' ') ++p;
  if (*p == '\0') {
    errno = EINVAL;
    return -1;
  }
  return open(p, flags, 0644);
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int wait_child(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(st);
}

long long mono_ms() {
  // The real clock on purpose: a child runs on real time even when a test
  // replaced now_ms().
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True when the child ended within limit_ms; *status is then set.
bool wait_child_for(pid_t pid, long long limit_ms, int *status) {
  const long long deadline = mono_ms() + limit_ms;
#ifdef SYS_pidfd_open
  fd_guard pfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
  if (pfd.fd >= 0) {
    for (;;) {
      long long left = deadline - mono_ms();
      if (left <= 0) return false;
      pollfd p{pfd.fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) break;  // fall back to polling below
    }
  }
#endif
  // Without pidfds (older kernels): poll waitpid, backing off up to 50 ms.
  long step_us = 1000;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      *status = decode_status(st);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      *status = -1;
      return true;
    }
    if (mono_ms() >= deadline) return false;
    timespec ts{0, step_us * 1000};
    nanosleep(&ts, nullptr);
    if (step_us < 50000) step_us *= 2;
  }
}

// A regular file that may be run: a folder of a program's name is passed
// over, as execvp passes it.
bool runnable(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Whether the program can be found. The child would try each folder of
// PATH in turn and end with 127, so a tool this board lacks (an optional
// one, asked for at every start) costs no process, and the failure is the
// same -1 wherever the C library's spawn cannot report the child's (under
// qemu-user, say).
bool on_path(const char *name) { return program_path(name).has_value(); }

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int spawn(const argv_t &argv, const char *out, int timeout, pid_t *ppid) {
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  spawn_setup setup;
  fd_guard outfd;
  if (out != nullptr) {
    outfd.fd = open_output(out);
    if (outfd.fd < 0) {
      kv_debug(1, "%s: cannot open output %s: %s", argv[0].c_str(), out, strerror(errno));
      return -1;
    }
    posix_spawn_file_actions_adddup2(&setup.actions, outfd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, outfd.fd, STDERR_FILENO);
  }

  pid_t pid = -1;
  int err = on_path(args[0]) ? posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)
                             : ENOENT;
  if (err != 0) {
    kv_debug(1, "%s: cannot run: %s", argv[0].c_str(), strerror(err));
    errno = err;
    return -1;
  }
  if (ppid != nullptr) {
    *ppid = pid;
    return 0;
  }
  if (timeout <= 0) return wait_child(pid);

  int status = -1;
  if (wait_child_for(pid, static_cast<long long>(timeout) * 1000, &status)) return status;
  kill(pid, SIGKILL);
  status = wait_child(pid);
  std::string tag(base_name(argv[0]));
  kv_loginfo(tag.c_str(), "still running after %d s, killed", timeout);
  return status;
}

}  // namespace

std::optional<std::string> program_path(const char *name) {
  // Hot-plug and some event scripts call us without PATH, where the C
  // library's own list would miss /sbin and /usr/sbin: the children inherit
  // this one.
  if (getenv("PATH") == nullptr) setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 0);
  if (std::strchr(name, '/') != nullptr) return runnable(name) ? std::optional<std::string>(name) : std::nullopt;
  std::string_view rest = getenv("PATH");
  std::string candidate;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    candidate.assign(dir).append(dir.empty() ? "" : "/").append(name);
    if (runnable(candidate.c_str())) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

int spawn_real(const argv_t &argv, const char *out, int timeout, pid_t *ppid) {
  return spawn(argv, out, timeout, ppid);
}

int _evalpid(const argv_t &argv, const char *out, int timeout, pid_t *ppid) {
  if (dry_run()) {
    if (ppid == nullptr && read_only_argv(argv)) return run_read_only(argv, out, timeout);
    plan_run(argv, out, ppid != nullptr, false);
    // No pid of a process that was never started.
    if (ppid != nullptr) *ppid = 0;
    return 0;
  }
  if (auto run = platform_hooks().run) return run(argv, out, timeout, ppid);
  return spawn(argv, out, timeout, ppid);
}

int eval_input(const argv_t &argv, std::string_view input, int timeout) {
  if (dry_run()) {
    plan_run(argv, nullptr, false, true);
    return 0;
  }
  if (auto run = platform_hooks().run) return run(argv, nullptr, timeout, nullptr);
  if (argv.empty() || argv[0].empty()) return -1;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  fd_guard rd{p[0]}, wr{p[1]};
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  spawn_setup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, rd.fd, STDIN_FILENO);
  pid_t pid = -1;
  if (!on_path(args[0]) || posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ) != 0)
    return -1;
  ::close(rd.fd);
  rd.fd = -1;
  // A child that reads nothing must not kill us with SIGPIPE.
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  while (!input.empty()) {
    ssize_t n = ::write(wr.fd, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.remove_prefix(static_cast<size_t>(n));
  }
  sigaction(SIGPIPE, &old, nullptr);
  ::close(wr.fd);
  wr.fd = -1;
  if (timeout <= 0) return wait_child(pid);
  int status = -1;
  if (wait_child_for(pid, static_cast<long long>(timeout) * 1000, &status)) return status;
  kill(pid, SIGKILL);
  return wait_child(pid);
}

int _log_evalpid(const argv_t &argv, const char *out, int timeout, pid_t *ppid) {
  // Debug log only: command lines may carry passwords.
  std::string line;
  for (const auto &a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  kv_debug(1, "run: %s", line.c_str());
  return _evalpid(argv, out, timeout, ppid);
}

int kv_system(const char *cmdline) {
  if (cmdline == nullptr) return -1;
  return _evalpid(argv_t{"/bin/sh", "-c", cmdline}, nullptr, 0, nullptr);
}

int sysprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *line = nullptr;
  int n = vasprintf(&line, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  int r = kv_system(line);
  free(line);
  return r;
}
