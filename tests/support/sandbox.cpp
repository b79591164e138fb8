#include "support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// The store's test seam; weak so this helper links before the store does.
void nvram_reset_cache_for_tests() __attribute__((weak));

#ifndef SANDBOX_SERVICE_BIN
#define SANDBOX_SERVICE_BIN "service"
#endif
#ifndef SANDBOX_NVRAM_BIN
#define SANDBOX_NVRAM_BIN "nvram"
#endif
#ifndef SANDBOX_STANDIN_BIN
#define SANDBOX_STANDIN_BIN "standin"
#endif
#ifndef SANDBOX_SOURCE_DIR
#define SANDBOX_SOURCE_DIR "."
#endif

namespace sandbox {
namespace {

constexpr long kOverlayMagic = 0x794c7630;

// A variable that is set but empty counts as unset, so the default applies to it too.
std::string env_or(const char *name, const char *def) {
  const char *v = ::getenv(name);
  return v && *v ? v : def;
}

// Gives an empty string when the link cannot be read. readlink() adds no terminating zero, hence
// the string is built from the returned length.
std::string link_text(const char *path) {
  char buf[256];
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Deadlines use the monotonic clock so that a change of the wall clock cannot stretch or cut a
// wait.
long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Owns one descriptor. Code that closes it early must set fd to -1, or the destructor closes the
// number a second time, by when it may belong to another file.
struct fd_closer {
  int fd = -1;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

std::string base_name(std::string_view p) {
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

bool mkdirs(const std::string &dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec;
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string parent_of(const std::string &path) {
  size_t s = path.rfind('/');
  return s == std::string::npos || s == 0 ? std::string(s == 0 ? "/" : ".") : path.substr(0, s);
}

// Field decoding of the stand-in log: \\ \s \t \n \r \xHH, and \- for "".
std::optional<std::string> unescape_field(std::string_view f) {
  // The empty string needs a mark of its own, as blanks separate the fields. It counts only as the
  // whole field; "\-" inside a longer one is malformed.
  if (f == "\\-") return std::string();
  std::string r;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '\\') {
      r += f[i];
      continue;
    }
    if (++i == f.size()) return std::nullopt;
    switch (f[i]) {
      case '\\': r += '\\'; break;
      case 's': r += ' '; break;
      case 't': r += '\t'; break;
      case 'n': r += '\n'; break;
      case 'r': r += '\r'; break;
      case 'x': {
        // i stands on the 'x' and both digits must exist. For "\x41" the size is 4 and i is 1, so
        // 3 < 4 passes; "\x4" is refused.
        if (i + 2 >= f.size()) return std::nullopt;
        std::string hex(f.substr(i + 1, 2));
        char *end = nullptr;
        long v = strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || *end) return std::nullopt;
        r += static_cast<char>(v);
        // Skips the two digits; the loop's own ++i then moves to the next character.
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return r;
}

std::string escape_text(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '\\') r += "\\\\";
    else if (c == '\n') r += "\\n";
    else if (c == '\t') r += "\\t";
    else if (c == '\r') r += "\\r";
    else r += c;
  }
  return r;
}

std::string join(const std::vector<std::string> &v, char sep) {
  std::string r;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) r += sep;
    r += v[i];
  }
  return r;
}

}  // namespace

bool in_sandbox() {
  auto marker = read_file("/.router-sandbox");
  if (!marker) return false;
  // The marker must match byte for byte. One written for other namespaces names different ids and
  // is refused, so the file's mere presence proves nothing.
  std::string want = "pid " + link_text("/proc/self/ns/pid") + "\nnet " + link_text("/proc/self/ns/net") + "\n";
  if (*marker != want) return false;
  struct statfs fs;
  return statfs("/", &fs) == 0 && static_cast<long>(fs.f_type) == kOverlayMagic;
}

std::string service_bin() { return env_or("SANDBOX_SERVICE_BIN", SANDBOX_SERVICE_BIN); }
std::string nvram_bin() { return env_or("SANDBOX_NVRAM_BIN", SANDBOX_NVRAM_BIN); }
std::string standin_bin() { return env_or("SANDBOX_STANDIN_BIN", SANDBOX_STANDIN_BIN); }
std::string source_dir() { return env_or("SANDBOX_SOURCE_DIR", SANDBOX_SOURCE_DIR); }

bool in_checkout(const std::string &path) {
  auto below = [&](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // An empty folder or "/" would contain every path, so neither counts. The byte after the
    // prefix must be a slash: "/src/a" holds "/src/a/x" but not "/src/ab".
    return !dir.empty() && dir != "/" &&
           (path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/'));
  };
  std::string bin = service_bin();
  // The build folder is taken to be the one holding the service binary, so overriding
  // SANDBOX_SERVICE_BIN moves it as well.
  std::string build = bin.substr(0, bin.rfind('/'));
  return below(source_dir()) || below(build);
}

// Forks the program with three pipes, then loops: check for exit, check the deadline, poll the
// pipes briefly. Feeding stdin and draining both outputs in one loop avoids the deadlock where
// each side waits on a full pipe. The SIGPIPE change is process-wide while this runs.
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string_view input,
               int timeout_ms) {
  run_result res;
  if (argv.empty()) return res;
  std::vector<std::string> envs;
  for (char **e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool overridden = false;
    // Names are compared with their '=', so "A=1" replaces "A=0" but leaves "AB=2" alone. Dropping
    // the inherited entry first leaves no duplicate whose winner would depend on the program.
    for (auto &n : env)
      if (kv.substr(0, kv.find('=') + 1) == std::string_view(n).substr(0, n.find('=') + 1)) overridden = true;
    if (!overridden) envs.emplace_back(kv);
  }
  for (auto &n : env) envs.push_back(n);
  std::vector<char *> cargv, cenv;
  // The pointers refer to the strings in argv and envs, so neither vector may change from here
  // until the exec.
  for (auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  // dup2() clears close-on-exec on descriptors 0 to 2, so those copies survive the exec and the
  // originals do not. A child that kept the write end of its own stdin would never see end of
  // file.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return res;
  pid_t pid = fork();
  if (pid < 0) return res;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // An ignored signal stays ignored across exec, so the program is given the default back.
    signal(SIGPIPE, SIG_DFL);
    execvpe(cargv[0], cargv.data(), cenv.data());
    // Still in the forked child: the message goes to the captured stderr, and _exit() avoids
    // running the test process's exit handlers or flushing its copied stdio buffers.
    dprintf(2, "cannot run %s: %s\n", cargv[0], strerror(errno));
    _exit(127);
  }
  // With the parent's copies of the write ends open, the reads below would never reach end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  fd_closer win{in[1]}, rout{out[0]}, rerr{err[0]};
  fcntl(win.fd, F_SETFL, O_NONBLOCK);
  // Without input the program sees end of file on stdin at once instead of waiting.
  if (input.empty()) {
    close(win.fd);
    win.fd = -1;
  }
  // A program may exit without reading its stdin; the write must then fail with EPIPE rather than
  // kill the test.
  sighandler_t old_pipe = signal(SIGPIPE, SIG_IGN);
  fcntl(rout.fd, F_SETFL, O_NONBLOCK);
  fcntl(rerr.fd, F_SETFL, O_NONBLOCK);
  // Reads what is there; closes the pipe at its end.
  auto drain = [&](fd_closer &src, std::string &to) {
    char buf[4096];
    for (;;) {
      ssize_t r = read(src.fd, buf, sizeof buf);
      if (r > 0) {
        to.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // EAGAIN means empty for now, and the pipe stays open for the next poll. End of file or a
      // real error closes it, which also drops it from the poll set.
      if (r == 0 || errno != EAGAIN) {
        close(src.fd);
        src.fd = -1;
      }
      return;
    }
  };
  long long deadline = mono_ms() + timeout_ms;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno == ECHILD)) {
      // Exited. A daemon it left behind may hold the pipes open: take what
      // the command itself wrote, which is all in the pipes by now.
      if (rout.fd >= 0) drain(rout, res.out);
      if (rerr.fd >= 0) drain(rerr, res.err);
      break;
    }
    long long left = deadline - mono_ms();
    // Past the deadline only the direct child is killed. The blocking waitpid() reaps it and
    // fetches the status that becomes 137 (128 + 9).
    if (left <= 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    pollfd p[3];
    int n = 0;
    if (rout.fd >= 0) p[n++] = {rout.fd, POLLIN, 0};
    if (rerr.fd >= 0) p[n++] = {rerr.fd, POLLIN, 0};
    if (win.fd >= 0) p[n++] = {win.fd, POLLOUT, 0};
    // Short slices: the exit is noticed by waitpid, not by the pipes.
    poll(p, n, static_cast<int>(left < 20 ? left : 20));
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN: a hang-up must also lead to the read that returns 0 and
      // closes the pipe.
      if (!p[i].revents) continue;
      if (p[i].fd == win.fd) {
        // The pipe may take only part of the input, so the rest waits for the next round. Closing
        // after the last byte is what signals end of file to the program.
        ssize_t wr = write(win.fd, input.data(), input.size());
        if (wr > 0) input.remove_prefix(static_cast<size_t>(wr));
        if ((wr < 0 && errno != EAGAIN) || input.empty()) {
          close(win.fd);
          win.fd = -1;
        }
      } else if (p[i].fd == rout.fd) {
        drain(rout, res.out);
      } else {
        drain(rerr, res.err);
      }
    }
  }
  signal(SIGPIPE, old_pipe);
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return res;
}

run_result run_service(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<std::string> argv{service_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

run_result run_nvram(const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<std::string> argv{nvram_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

// Only fields that differ from their defaults are written. An all-default config thus gives an
// empty file, which also wipes behaviour set earlier under that name. env, pidfile and stdin_file
// are written unescaped, so they must not contain line ends.
bool configure_standin(const std::string &name, const standin_config &c) {
  std::string text;
  if (c.exit_status) text += "exit=" + std::to_string(c.exit_status) + "\n";
  if (!c.out.empty()) text += "stdout=" + escape_text(c.out) + "\n";
  if (!c.err.empty()) text += "stderr=" + escape_text(c.err) + "\n";
  if (!c.env.empty()) text += "env=" + join(c.env, ',') + "\n";
  if (c.stay) text += "stay=1\n";
  if (c.daemon) text += "daemon=1\n";
  if (c.ignore_term) text += "ignore_term=1\n";
  if (!c.pidfile.empty()) text += "pidfile=" + c.pidfile + "\n";
  if (!c.stdin_file.empty()) text += "stdin=" + c.stdin_file + "\n";
  if (c.sleep_ms) text += "sleep=" + std::to_string(c.sleep_ms) + "\n";
  return write_file(env_or("STANDIN_DIR", "/tmp/standin") + "/" + name + ".conf", text);
}

bool install_standin(const std::string &path) {
  if (path.empty() || path.back() == '/') return false;
  if (!mkdirs(parent_of(path))) {
    fprintf(stderr, "install_standin: cannot create %s\n", parent_of(path).c_str());
    return false;
  }
  unlink(path.c_str());
  // A hard link where the file systems allow it, else a copy.
  if (link(standin_bin().c_str(), path.c_str()) == 0) return true;
  std::error_code ec;
  std::filesystem::copy_file(standin_bin(), path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || chmod(path.c_str(), 0755) != 0) {
    fprintf(stderr, "install_standin: cannot put %s at %s: %s\n", standin_bin().c_str(), path.c_str(),
            ec ? ec.message().c_str() : strerror(errno));
    return false;
  }
  return true;
}

bool install_standin(const std::string &path, const standin_config &config) {
  return configure_standin(base_name(path), config) && install_standin(path);
}

bool install_firmware_standins() {
  for (const char *name : {"rc", "startservice", "startservice_f", "stopservice", "startservices", "stopservices"})
    if (!install_standin(std::string("/sbin/") + name)) return false;
  return true;
}

std::optional<std::string> standin_record::getenv(std::string_view var) const {
  for (auto &[k, v] : env)
    if (k == var) return v;
  return std::nullopt;
}

std::string standin_record::args() const {
  std::string r;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (i > 1) r += ' ';
    r += argv[i];
  }
  return r;
}

std::string standin_log_path() { return env_or("STANDIN_LOG", "/tmp/standin.log"); }

// Fields are split at single blanks. In "rc 12 exec 2 rc start 1 A=1" the 2 counts the arguments
// "rc start" and the 1 counts the variables. Both counts must fit the number of fields exactly.
std::optional<standin_record> parse_standin_record(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> f;
  while (true) {
    size_t b = line.find(' ');
    f.push_back(line.substr(0, b));
    if (b == std::string_view::npos) break;
    line.remove_prefix(b + 1);
  }
  if (f.size() < 3) return std::nullopt;
  standin_record r;
  auto name = unescape_field(f[0]);
  if (!name) return std::nullopt;
  r.name = *name;
  r.pid = static_cast<pid_t>(atoi(std::string(f[1]).c_str()));
  r.kind = f[2];
  if (r.kind == "signal") {
    if (f.size() != 4) return std::nullopt;
    r.signal = f[3];
    return r;
  }
  if (r.kind != "exec" || f.size() < 5) return std::nullopt;
  size_t i = 3;
  size_t argc = strtoul(std::string(f[i++]).c_str(), nullptr, 10);
  // Uses >= because the variable count must still follow the arguments, even when it is 0.
  if (i + argc >= f.size()) return std::nullopt;
  for (size_t k = 0; k < argc; ++k) {
    auto a = unescape_field(f[i++]);
    if (!a) return std::nullopt;
    r.argv.push_back(*a);
  }
  size_t envc = strtoul(std::string(f[i++]).c_str(), nullptr, 10);
  if (i + envc != f.size()) return std::nullopt;
  for (size_t k = 0; k < envc; ++k) {
    auto e = unescape_field(f[i++]);
    if (!e) return std::nullopt;
    size_t eq = e->find('=');
    // No '=' records a variable that was unset, while "A=" is one set to the empty string.
    if (eq == std::string::npos) r.env.emplace_back(*e, std::nullopt);
    else r.env.emplace_back(e->substr(0, eq), e->substr(eq + 1));
  }
  return r;
}

// Reads and parses the whole file on each call. A missing log is an empty list, which is why
// clear_standin_log() can just delete it.
std::vector<standin_record> standin_log() {
  std::vector<standin_record> recs;
  auto text = read_file(standin_log_path());
  if (!text) return recs;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    if (auto r = parse_standin_record(line)) recs.push_back(std::move(*r));
    else fprintf(stderr, "standin log: bad line: %.*s\n", static_cast<int>(line.size()), line.data());
  }
  return recs;
}

std::vector<standin_record> standin_calls(std::string_view name) {
  std::vector<standin_record> r;
  for (auto &rec : standin_log())
    if (rec.kind == "exec" && (name.empty() || rec.name == name)) r.push_back(rec);
  return r;
}

std::vector<std::string> standin_signals(std::string_view name) {
  std::vector<std::string> r;
  for (auto &rec : standin_log())
    if (rec.kind == "signal" && rec.name == name) r.push_back(rec.signal);
  return r;
}

void clear_standin_log() { unlink(standin_log_path().c_str()); }

// Counts from the start of the log, so calls made before the wait count too unless the log was
// cleared.
bool wait_for_calls(std::string_view name, size_t count, int timeout_ms) {
  return wait_until([&] { return standin_calls(name).size() >= count; }, timeout_ms);
}

std::string syslog_text() { return read_file("/var/log/messages").value_or(""); }

bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  long long deadline = mono_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    // One last check, since the condition may have come true between the first check and the
    // deadline.
    if (mono_ms() >= deadline) return cond();
    usleep(10000);
  }
}

bool wait_for_log(std::string_view needle, int timeout_ms) {
  return wait_until([&] { return syslog_text().find(needle) != std::string::npos; }, timeout_ms);
}

std::vector<pid_t> pids_named(std::string_view name) {
  std::vector<pid_t> pids;
  DIR *d = opendir("/proc");
  if (!d) return pids;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    auto stat = read_file(dir + "/stat");
    // A process can end between the directory read and this one, so an unreadable entry is
    // skipped.
    if (!stat) continue;
    // The name in parentheses may itself hold blanks or parentheses, hence the first '(' and the
    // last ')'. "42 (a) b) S 1" gives the name "a) b" and the state S two bytes after the last
    // ')'.
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size()) continue;
    if ((*stat)[close + 2] == 'Z') continue;  // gone, only not yet reaped
    std::string comm = stat->substr(open + 1, close - open - 1);
    std::string cmd = read_file(dir + "/cmdline").value_or("");
    // The arguments in cmdline are separated by zero bytes, so c_str() ends at argv[0]. The kernel
    // cuts comm to 15 bytes, so a longer name can match only here.
    std::string arg0 = base_name(std::string_view(cmd.c_str()));
    if (comm == name || (!arg0.empty() && arg0 == name)) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return pids;
}

std::string fresh_nvram_dirs() {
  char work[] = "/tmp/nvram-work-XXXXXX";
  char flash[] = "/tmp/nvram-flash-XXXXXX";
  // On failure the result is empty and the environment still points at the previous folders.
  if (!mkdtemp(work) || !mkdtemp(flash)) return {};
  setenv("NVRAM_WORK_DIR", work, 1);
  setenv("NVRAM_FLASH_DIR", flash, 1);
  // The weak symbol's address is null in a program linked without the store, which then has no
  // cache to reset.
  if (nvram_reset_cache_for_tests) nvram_reset_cache_for_tests();
  return work;
}

// Reads until end of file instead of trusting the file's size, which /proc reports as 0. An error
// midway gives nullopt, not the part already read.
std::optional<std::string> read_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fd_closer c{fd};
  std::string r;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// Truncates in place, so a reader may see a partial file, and a failed write leaves one behind.
bool write_file(const std::string &path, std::string_view text) {
  if (!mkdirs(parent_of(path))) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  fd_closer c{fd};
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One list for the whole process, returned by reference. It is not emptied here, so a test that
// counts runs must clear it first.
std::vector<std::vector<std::string>> &recorded_runs() {
  static std::vector<std::vector<std::string>> runs;
  return runs;
}

int record_run(const std::vector<std::string> &argv, const char *, int, pid_t *ppid) {
  if (ppid != nullptr) *ppid = 0;
  recorded_runs().push_back(argv);
  return 0;
}

}  // namespace sandbox
