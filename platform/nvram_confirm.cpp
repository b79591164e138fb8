// Commits that roll themselves back unless confirmed.
//
// `nvram commit --confirm SECONDS` keeps the commit it replaces as
// nvram.bin.rollback in the flash folder (a hard link: it takes no room),
// commits, and leaves a watcher behind. While that file exists, the commit
// after it is unconfirmed. `nvram confirm` removes it. The watcher, when the
// time is up, and the boot, finding it, put it back as the working copy and
// the commit, and remove it only then. Each step on flash is one rename or
// one unlink, so a power cut at any point boots either the confirmed
// settings or the previous ones, never a mix.
//
// What the watcher needs at run time sits in the working folder:
// confirm.pending ("pid deadline seconds", the deadline in monotonic
// milliseconds) and .confirm.lock, the flock that orders commits with
// --confirm, confirmations and rollbacks.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/nvram_parse.h"
#include "platform/shell.h"

namespace {

// The watcher's process name: what pid_has_name checks before a signal.
constexpr const char *kWatcherName = "nvram-confirm";
// The watcher looks at least this often whether it was replaced or ended.
constexpr long long kPollMs = 500;
// The restarts after a rollback: generous, but bounded.
constexpr int kRestartTimeoutS = 300;

struct confirm_paths {
  std::string flash_dir, flash, rollback, work_dir, pending, lock;
};

confirm_paths paths() {
  nvram_paths p = nvram_store_paths();
  return {p.flash_dir,
          p.flash,
          p.flash_dir + "/nvram.bin.rollback",
          p.work_dir,
          p.work_dir + "/confirm.pending",
          p.work_dir + "/.confirm.lock"};
}

void report(const std::string &text) {
  fprintf(stderr, "nvram: %s\n", text.c_str());
  kv_loginfo("nvram", "%s", text.c_str());
}

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void fsync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The flock around every change of the pending state.
struct confirm_lock {
  int fd = -1;
  explicit confirm_lock(const confirm_paths &p) {
    if (make_dirs(p.work_dir, 0700) != 0) return;
    fd = open(p.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    while (flock(fd, LOCK_EX) < 0) {
      if (errno == EINTR) continue;
      close(fd);
      fd = -1;
      return;
    }
  }
  confirm_lock(const confirm_lock &) = delete;
  confirm_lock &operator=(const confirm_lock &) = delete;
  ~confirm_lock() { release(); }
  void release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct pending_state {
  pid_t pid = 0;  // 0 once a lost watcher was reported
  long long deadline_ms = 0;
  int seconds = 0;
};

std::optional<pending_state> read_pending(const confirm_paths &p) {
  auto text = read_file(p.pending);
  if (!text) return std::nullopt;
  std::vector<std::string> w = split_words(*text, " \n");
  if (w.size() != 3) return std::nullopt;
  auto pid = int_value(w[0], 0, INT_MAX);
  auto deadline = int_value(w[1], 0, LLONG_MAX);
  auto seconds = int_value(w[2], 1, kConfirmSecondsMax);
  if (!pid || !deadline || !seconds) return std::nullopt;
  return pending_state{static_cast<pid_t>(*pid), *deadline, static_cast<int>(*seconds)};
}

bool write_pending(const confirm_paths &p, const pending_state &st) {
  return write_file(p.pending, strprintf("%d %lld %d\n", st.pid, st.deadline_ms, st.seconds),
                    0600) == 0;
}

bool watcher_alive(const pending_state &st) { return pid_has_name(st.pid, kWatcherName); }

// Keeps the current commit as the one to go back to. It must be sound:
// there is nothing else to go back to.
bool keep_rollback(const confirm_paths &p, std::string &why) {
  std::string bytes;
  switch (nvram_read_store_file(p.flash, bytes, why)) {
    case nvram_read::ok: break;
    case nvram_read::missing:
      why = "no commit yet to go back to: commit once without --confirm";
      return false;
    case nvram_read::bad:
      why = "the current commit is unusable (" + why + "), nothing to go back to";
      return false;
  }
  std::string tmp = p.flash_dir + "/.nvram.bin.rollback.tmp";
  unlink(tmp.c_str());
  if (link(p.flash.c_str(), tmp.c_str()) == 0) {
    if (rename(tmp.c_str(), p.rollback.c_str()) == 0) {
      fsync_dir(p.flash_dir);
      return true;
    }
    unlink(tmp.c_str());
  }
  // A file system without hard links gets a copy.
  if (write_file(p.rollback, bytes, 0600, true) == 0) return true;
  why = strprintf("cannot keep the current commit as %s: %s", p.rollback.c_str(),
                  std::strerror(errno));
  return false;
}

void drop_rollback(const confirm_paths &p) {
  unlink(p.rollback.c_str());
  fsync_dir(p.flash_dir);
}

// The keys whose values differ between the working copy and the store file
// bytes (both in key order).
std::vector<std::string> differing_keys(std::string_view bytes) {
  std::vector<std::pair<std::string_view, std::string_view>> old;
  std::string why;
  nvram_parse(bytes, nvram_file::store, old, why);
  std::vector<std::pair<std::string, std::string>> now = nvram_getall();
  std::vector<std::string> out;
  std::size_t i = 0, j = 0;
  while (i < old.size() || j < now.size()) {
    if (j == now.size() || (i < old.size() && old[i].first < now[j].first)) {
      out.emplace_back(old[i++].first);
    } else if (i == old.size() || now[j].first < old[i].first) {
      out.push_back(now[j++].first);
    } else {
      if (old[i].second != now[j].second) out.push_back(now[j].first);
      ++i;
      ++j;
    }
  }
  return out;
}

// Puts the kept commit back as the working copy and the commit, and only
// then forgets it: stopped half-way, the next try or the boot does it again.
// The keys that changed, or nullopt when nothing could be put back.
std::optional<std::vector<std::string>> bring_back(const confirm_paths &p) {
  std::string bytes, why;
  switch (nvram_read_store_file(p.rollback, bytes, why)) {
    case nvram_read::ok: break;
    case nvram_read::missing: return std::nullopt;
    case nvram_read::bad:
      report(strprintf("the previous commit %s is unusable (%s): the current settings stay",
                       p.rollback.c_str(), why.c_str()));
      drop_rollback(p);
      return std::nullopt;
  }
  std::vector<std::string> changed = differing_keys(bytes);
  if (nvram_replace_working(bytes) != 0 || nvram_commit() != 0) {
    report("cannot bring back the previous settings; the next boot tries again");
    return std::nullopt;
  }
  drop_rollback(p);
  return changed;
}

// The service program beside this one (both are installed in one folder),
// else the one on the PATH; NVRAM_SERVICE names another.
std::string service_program() {
  if (const char *env = getenv("NVRAM_SERVICE"); env && *env) return env;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/') + 1);
    std::string beside = dir + "service";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "service";
}

// The rolled-back settings are in place; the service program restarts what
// runs on the keys that changed. The keys passed the store's key check.
void restart_services(const std::vector<std::string> &changed) {
  if (changed.empty()) return;
  argv_t argv{service_program(), "confirm_rollback", "main"};
  argv.insert(argv.end(), changed.begin(), changed.end());
  int rc = _evalpid(argv, nullptr, kRestartTimeoutS, nullptr);
  if (rc != 0)
    kv_loginfo("nvram", "restarting the services after the rollback failed (status %d)", rc);
}

// ": k1 k2 ..." for the log, the first few keys only.
std::string key_list(const std::vector<std::string> &keys) {
  constexpr std::size_t kShown = 12;
  std::string out;
  for (std::size_t i = 0; i < keys.size() && i < kShown; ++i) out += (i ? " " : ": ") + keys[i];
  if (keys.size() > kShown) out += " ...";
  return out;
}

// Its own session already keeps a terminal's hang-up away; no signal is
// ignored here, as the programs it runs would inherit that.
[[noreturn]] void watch(const confirm_paths &p) {
  for (;;) {
    confirm_lock lock(p);
    std::optional<pending_state> st = read_pending(p);
    // Confirmed, or replaced by a newer watcher.
    if (lock.fd < 0 || !st || st->pid != getpid()) _exit(0);
    long long left = st->deadline_ms - now_ms();
    if (left > 0) {
      lock.release();
      kv_usleep(static_cast<unsigned>(std::min(left, kPollMs)) * 1000u);
      continue;
    }
    // A late `nvram confirm` waits on the lock; a SIGTERM now would leave
    // the working copy and the commit apart.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    std::optional<std::vector<std::string>> changed = bring_back(p);
    unlink(p.pending.c_str());
    lock.release();
    // The services it restarts must not inherit a blocked SIGTERM.
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    if (changed) {
      kv_loginfo(
          "nvram",
          "no confirmation within %d s: brought back the previous settings (%zu keys differ%s)",
          st->seconds, changed->size(), key_list(*changed).c_str());
      restart_services(*changed);
    }
    _exit(0);
  }
}

// A detached watcher: twice forked, in a session of its own, with none of
// our files open, so it outlives the caller, its terminal and the restarts
// it waits for. Its pid, or -1.
pid_t start_watcher(const confirm_paths &p, int lock_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return -1;
  pid_t mid = fork();
  if (mid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (mid == 0) {
    setsid();
    pid_t w = fork();
    if (w == 0) {
      // The caller's lock is shared across fork: drop our hold, then wait
      // on a lock of our own until the caller has written our pid.
      close(lock_fd);
      nvram_reset_cache_for_tests();  // forget the store files the caller had open
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      close_range(3, ~0U, 0);
      prctl(PR_SET_NAME, kWatcherName);
      watch(p);
    }
    ssize_t ignored = write(fds[1], &w, sizeof w);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  int status;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t w = -1;
  if (read(fds[0], &w, sizeof w) != static_cast<ssize_t>(sizeof w)) w = -1;
  close(fds[0]);
  return w;
}

void end_watcher(const pending_state &st) {
  if (watcher_alive(st)) kill(st.pid, SIGTERM);
}

}  // namespace

int nvram_commit_confirm(int seconds) {
  if (seconds < 1 || seconds > kConfirmSecondsMax) {
    report(
        strprintf("commit --confirm needs 1 to %d seconds, not %d", kConfirmSecondsMax, seconds));
    return -1;
  }
  confirm_paths p = paths();
  confirm_lock lock(p);
  if (lock.fd < 0) {
    report(strprintf("commit failed: cannot lock %s: %s", p.lock.c_str(), std::strerror(errno)));
    return -1;
  }
  std::optional<pending_state> before = read_pending(p);
  // A second one keeps the commit kept by the first.
  bool replacing = exists(p.rollback);
  std::string why;
  if (!replacing && !keep_rollback(p, why)) {
    report("commit --confirm refused: " + why);
    return -1;
  }
  if (nvram_commit() != 0) {
    if (!replacing) drop_rollback(p);
    return -1;
  }
  pid_t w = start_watcher(p, lock.fd);
  pending_state st{w, now_ms() + seconds * 1000LL, seconds};
  if (w <= 0 || !write_pending(p, st)) {
    if (w > 0) kill(w, SIGTERM);
    report(
        "cannot start the confirmation watcher: the previous settings come back at the next "
        "boot unless `nvram confirm` is run");
    return -1;
  }
  if (before) end_watcher(*before);
  kv_loginfo("nvram",
             "commit%s waits for confirmation: the previous settings come back in %d s "
             "unless `nvram confirm` is run",
             replacing ? " (replacing the pending one)" : "", seconds);
  return 0;
}

int nvram_confirm() {
  confirm_paths p = paths();
  confirm_lock lock(p);
  std::optional<pending_state> st = read_pending(p);
  if (!exists(p.rollback)) {
    unlink(p.pending.c_str());
    fprintf(stderr, "nvram: no commit waits for confirmation\n");
    return -1;
  }
  drop_rollback(p);
  unlink(p.pending.c_str());
  if (st && st->pid > 0 && !watcher_alive(*st))
    kv_loginfo("nvram", "the confirmation watcher (pid %d) was gone", st->pid);
  if (st) end_watcher(*st);
  kv_loginfo("nvram", "the pending commit is confirmed");
  return 0;
}

nvram_pending nvram_confirm_status() {
  confirm_paths p = paths();
  confirm_lock lock(p);
  nvram_pending out;
  out.pending = exists(p.rollback);
  if (!out.pending) return out;
  std::optional<pending_state> st = read_pending(p);
  if (!st) return out;
  out.seconds = st->seconds;
  out.left_ms = std::max(0LL, st->deadline_ms - now_ms());
  out.watched = watcher_alive(*st);
  out.watcher = out.watched ? st->pid : 0;
  if (!out.watched && st->pid > 0) {
    // Reported once: the state keeps no pid after this.
    kv_loginfo("nvram",
               "the confirmation watcher (pid %d) is gone: the previous settings come back at the "
               "next boot unless `nvram confirm` is run",
               st->pid);
    st->pid = 0;
    write_pending(p, *st);
  }
  return out;
}

bool nvram_confirm_at_boot() {
  confirm_paths p = paths();
  if (!exists(p.rollback)) return false;
  confirm_lock lock(p);
  kv_loginfo("nvram",
             "a commit was not confirmed before the restart: booting the previous settings");
  unlink(p.pending.c_str());
  return bring_back(p).has_value();
}
