// The stand-in: one small recorder installed (copied or hard-linked) under
// every name the firmware provides but this machine cannot run, such as
// startservice, /sbin/rc links, insmod or pppd. Tests read what was called.
//
// Log: $STANDIN_LOG (default /tmp/standin.log). One line per record, written
// with one write(2) under flock(2), so concurrent calls never interleave:
//
//   NAME PID exec ARGC ARG0 .. ARG(ARGC-1) ENVC VAR[=VALUE] ..
//   NAME PID signal SIGNAME            (a staying stand-in got a signal)
//
// NAME is the base name of argv[0]; PID is the recording process (with
// daemon=1 the staying child has its own, see pidfile=). ENV entries are the variables named in
// $STANDIN_ENV or the config's env= (comma-separated), in that order;
// "VAR" alone means it was unset. Fields are separated by one blank; inside
// a field, backslash, blank, tab, newline, CR and other control bytes are
// escaped as \\ \s \t \n \r \xHH, and an empty field is written \- .
//
// Behaviour per name, from $STANDIN_DIR/NAME.conf (default /tmp/standin),
// lines key=value:
//   exit=N          exit status (default 0)
//   stdout=TEXT     written to stdout; TEXT takes \n \t \\ escapes
//   stderr=TEXT     written to stderr, same escapes
//   env=A,B         more variables to record
//   stdin=FILE      append whatever arrives on stdin to FILE
//   sleep=MS        wait that long before exiting
//   stay=1          keep running (under its own name) until killed
//   daemon=1        fork; the parent exits (status from exit=) after
//                   recording, the child stays, detached
//   ignore_term=1   a staying stand-in records SIGTERM/SIGINT but lives on
//   pidfile=FILE    a staying stand-in writes its pid there
// A staying stand-in records SIGHUP, SIGUSR1, SIGUSR2, SIGTERM and SIGINT;
// SIGTERM and SIGINT end it (status 0) unless ignore_term=1.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct behaviour {
  int exit_status = 0;
  std::string out, err, env, stdin_file, pidfile;
  long sleep_ms = 0;
  bool stay = false, daemon = false, ignore_term = false;
};

std::string escape_field(std::string_view s) {
  if (s.empty()) return "\\-";
  std::string r;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case ' ': r += "\\s"; break;
      case '\t': r += "\\t"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          r += hex;
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r;
}

std::string unescape_text(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      r += s[i];
      continue;
    }
    char c = s[++i];
    r += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return r;
}

std::string env_or(const char *name, const char *def) {
  const char *v = getenv(name);
  return v && *v ? v : def;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void append_record(const std::string &line) {
  std::string path = env_or("STANDIN_LOG", "/tmp/standin.log");
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    return;
  }
  flock(fd, LOCK_EX);
  write_all(fd, line);
  close(fd);  // drops the lock
}

behaviour read_config(const std::string &name) {
  behaviour b;
  std::string path = env_or("STANDIN_DIR", "/tmp/standin") + "/" + name + ".conf";
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return b;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) > 0) {
    std::string_view l(line, static_cast<size_t>(len));
    if (l.back() == '\n') l.remove_suffix(1);
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "exit") b.exit_status = atoi(std::string(v).c_str());
    else if (k == "stdout") b.out = unescape_text(v);
    else if (k == "stderr") b.err = unescape_text(v);
    else if (k == "env") b.env = v;
    else if (k == "stdin") b.stdin_file = v;
    else if (k == "pidfile") b.pidfile = v;
    else if (k == "sleep") b.sleep_ms = atol(std::string(v).c_str());
    else if (k == "stay") b.stay = v == "1";
    else if (k == "daemon") b.daemon = v == "1";
    else if (k == "ignore_term") b.ignore_term = v == "1";
  }
  free(line);
  fclose(f);
  return b;
}

std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> r;
  while (!s.empty()) {
    size_t c = s.find(',');
    std::string_view w = s.substr(0, c);
    if (!w.empty()) r.emplace_back(w);
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return r;
}

void copy_stdin(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) write_all(fd, std::string_view(buf, static_cast<size_t>(n)));
  close(fd);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Lives until a signal ends it, recording each signal it is sent.
sigset_t recorded_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&set, s);
  return set;
}

// The signals are already blocked (since before the exec record).
[[noreturn]] void stay(const std::string &name, const behaviour &b) {
  sigset_t set = recorded_signals();
  if (!b.pidfile.empty()) {
    std::string pid = std::to_string(getpid()) + "\n";
    int fd = open(b.pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, pid);
      close(fd);
    }
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    const char *abbrev = sigabbrev_np(sig);
    append_record(escape_field(name) + " " + std::to_string(getpid()) + " signal SIG" +
                  (abbrev ? abbrev : "?") + "\n");
    if ((sig == SIGTERM || sig == SIGINT) && !b.ignore_term) _exit(0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string name = "standin";
  if (argc > 0 && argv[0][0]) {
    name = argv[0];
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
  }
  behaviour b = read_config(name);
  // A caller that stops reading must not turn the configured status into 141.
  signal(SIGPIPE, SIG_IGN);
  // A caller that saw the record may signal at once: from then on a staying
  // stand-in must record the signal, not die of it.
  if (b.stay || b.daemon) {
    sigset_t set = recorded_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
  }

  std::string rec = escape_field(name) + " " + std::to_string(getpid()) + " exec " + std::to_string(argc);
  for (int i = 0; i < argc; ++i) rec += " " + escape_field(argv[i]);
  std::vector<std::string> vars = split_commas(env_or("STANDIN_ENV", ""));
  for (auto &v : split_commas(b.env)) vars.push_back(v);
  rec += " " + std::to_string(vars.size());
  for (auto &v : vars) {
    const char *val = getenv(v.c_str());
    rec += " " + escape_field(val ? v + "=" + val : v);
  }
  append_record(rec + "\n");

  if (!b.stdin_file.empty()) copy_stdin(b.stdin_file);
  write_all(1, b.out);
  write_all(2, b.err);
  if (b.sleep_ms > 0) sleep_ms(b.sleep_ms);

  if (b.daemon) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) return b.exit_status;
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    stay(name, b);
  }
  if (b.stay) stay(name, b);
  return b.exit_status;
}
