// Dry runs: the plan, the overlays that let a handler read back what it
// would have changed, the unified diff, and the small side effects the rooms
// reach through here (unlink, symlink, chmod, kill, mount ...).
#include "platform/dry_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/file.h"
#include "platform/shell.h"

// Defined in process.cpp: the real program runner, whatever the dry run.
int spawn_real(const std::vector<std::string> &argv, const char *out, int timeout, pid_t *ppid);

namespace {

// All that one dry run gathers. dry_run_begin replaces it whole, carrying over only the
// generation, so a new field starts afresh in each run without further code.
struct plan_state {
  bool on = false;
  std::vector<std::string> lines;
  std::map<std::string, planned_file> files;
  std::set<std::string> dirs;
  std::vector<std::vector<std::string>> runs;
  std::set<std::string> tc_seen;
  // Filled by send_signal, so that a second signal to the same process fails with ESRCH although
  // the real process is still running.
  std::set<pid_t> ended;  // processes the plan told to end  // devices whose traffic control the plan already showed
  // Raised by one at each dry_run_begin and never reset, so that two runs in the same process can
  // be told apart.
  unsigned generation = 0;
  long long clock_base = 0;
  unsigned long long waited_us = 0;
  // An index into lines, or -1 when the latest line is not a wait. An index stays right when the
  // vector grows, where a pointer would dangle.
  long wait_line = -1;  // the wait line that the next wait adds to
  unsigned long long wait_line_us = 0;
};

plan_state &state() {
  static plan_state s;
  return s;
}

// Clearing wait_line here ends a series of waits: a wait after this line starts a line of its own,
// which keeps the plan in the order of events.
void push(std::string line) {
  plan_state &s = state();
  s.lines.push_back(std::move(line));
  s.wait_line = -1;
}

// The views point into text, which must outlive them. A final newline adds no empty line, but an
// empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool kernel_path(std::string_view path) {
  return path.starts_with("/proc/") || path.starts_with("/sys/");
}

// The plan goes before the disk. A planned removal answers nullopt instead of falling through to
// the real file, which is still there during a dry run.
std::optional<std::string> current_content(const std::string &path) {
  if (const planned_file *p = planned_path(path)) {
    if (p->removed) return std::nullopt;
    return p->content;
  }
  return read_file(path);
}

bool real_or_planned_dir(const std::string &dir) {
  if (state().dirs.count(dir)) return true;
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parent by text alone, without asking the disk: "/tmp/a" gives "/tmp", "/a" gives "/", and a
// bare "a" gives ".".
std::string parent_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so 0100644
// prints as 0644.
std::string octal(mode_t mode) { return strprintf("%04o", static_cast<unsigned>(mode & 07777)); }

// Reads with pread from offset 0, so the result does not depend on where earlier writes left the
// descriptor's own position, and that position is not moved.
std::string memfd_text(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// The output of a program we may run in a dry run because it only reads.
std::string read_output(const std::vector<std::string> &argv) {
  int fd = memfd_create("dry-run", MFD_CLOEXEC);
  if (fd < 0) return {};
  // spawn_real takes its output as redirect text, so the memory file is named by its path under
  // /proc. Nothing reaches the disk.
  std::string out = strprintf(">/proc/self/fd/%d", fd);
  spawn_real(argv, out.c_str(), 10, nullptr);
  std::string text = memfd_text(fd);
  close(fd);
  return text;
}

// The ruleset as iptables-save shows it once loaded: loaded into a network
// namespace of our own, which nothing else sees and which goes with us, so
// that the plan compares like with like. nullopt when it does not load.
std::optional<std::string> as_loaded(const char *restore, const char *saver, std::string_view ruleset) {
  int in = memfd_create("ruleset", 0);
  int out = memfd_create("saved", 0);
  if (in < 0 || out < 0 || ::write(in, ruleset.data(), ruleset.size()) != static_cast<ssize_t>(ruleset.size())) {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return std::nullopt;
  }
  // The namespace change has to happen in a child: unshare moves the calling process, and this one
  // must stay in the real network namespace.
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(1);
    // Named by process number because /proc/self would mean the restore program itself when it
    // opens its argument. This child keeps both descriptors open until the programs have finished.
    std::string from = strprintf("/proc/%d/fd/%d", static_cast<int>(getpid()), in);
    std::string to = strprintf(">/proc/%d/fd/%d", static_cast<int>(getpid()), out);
    if (spawn_real({restore, from}, ">/dev/null", 30, nullptr) != 0) _exit(2);
    // The exit codes tell the steps apart: 1 no namespace, 2 the rules did not load, 3 they could
    // not be saved. The parent treats each of them as nullopt.
    _exit(spawn_real({saver}, to.c_str(), 30, nullptr) == 0 ? 0 : 3);
  }
  int st = -1;
  // A signal can interrupt the wait, so it is repeated; otherwise st would keep its -1 and the
  // child would be left unreaped. A failed fork skips the loop and ends as nullopt.
  while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  std::optional<std::string> text;
  if (pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) text = memfd_text(out);
  close(in);
  close(out);
  return text;
}

// iptables-save's text of the tables that ruleset names, without its
// comments and packet counters, which change on their own.
std::string saved_tables(std::string_view saved, std::string_view ruleset) {
  // Table names come from the header lines, so "*filter" gives "filter". The transparent
  // comparison lets the lookup below use a string_view without building a string.
  std::set<std::string, std::less<>> tables;
  for (std::string_view l : split_lines(ruleset))
    if (l.starts_with("*")) tables.emplace(l.substr(1));
  std::string out;
  bool keep = false;
  for (std::string_view l : split_lines(saved)) {
    if (l.starts_with("#")) continue;
    // A header switches keep for the lines up to the next header, so a table that the ruleset does
    // not name is dropped together with its chains and rules.
    if (l.starts_with("*")) keep = tables.count(l.substr(1)) > 0;
    if (!keep) continue;
    std::string line(l);
    if (line.starts_with(":")) {
      // Counters move with traffic and would show as changes: ":INPUT ACCEPT [12:3400]" becomes
      // ":INPUT ACCEPT [0:0]" on both sides of the comparison.
      size_t br = line.rfind(" [");
      if (br != std::string::npos) line = line.substr(0, br) + " [0:0]";
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string normal_ruleset(std::string_view ruleset) {
  std::string out;
  for (std::string_view l : split_lines(ruleset)) {
    if (l.starts_with("#") || l.empty()) continue;
    out.append(l);
    out += '\n';
  }
  return out;
}

// Compares the loaded rules with what a restore would leave. The ruleset must be the last
// argument, as an absolute path. With --noflush the rules are added to those present, so the file
// alone would not show the result, and such a run gets no comparison.
void plan_ruleset(const std::vector<std::string> &argv) {
  bool noflush = std::find(argv.begin(), argv.end(), "--noflush") != argv.end();
  if (noflush || argv.size() < 2 || argv.back().empty() || argv.back()[0] != '/') return;
  std::string_view prog = base_name(argv[0]);
  const char *saver = prog == "ip6tables-restore" ? "ip6tables-save" : "iptables-save";
  // Read through the overlay, because the ruleset has often been written earlier in the same dry
  // run and exists only in the plan.
  const std::string file = current_content(argv.back()).value_or("");
  std::string now = saved_tables(read_output({saver}), file);
  std::optional<std::string> loaded = as_loaded(argv[0].c_str(), saver, file);
  // When the trial load fails, the plan still shows the file's own text against the loaded rules.
  // Spelling differences may then appear as changes, which is why the heading below says so.
  std::string next = loaded ? saved_tables(*loaded, file) : normal_ruleset(file);
  std::string diff = unified_diff(std::string("ruleset (") + saver + ")", now, next);
  push(strprintf("ruleset %s: %s", saver,
                 !loaded ? "would not load; the file against what is loaded"
                 : diff.empty() ? "unchanged" : "changes"));
  for (std::string_view l : split_lines(diff)) push(std::string(l));
}

// The qdiscs and classes a tc change of a device replaces, once per device.
void plan_tc(const std::vector<std::string> &argv) {
  // The shortest form handled has five words, as in "tc qdisc add dev eth0". Other objects and
  // verbs add nothing to the plan.
  if (argv.size() < 5 || (argv[1] != "qdisc" && argv[1] != "class")) return;
  if (argv[2] != "add" && argv[2] != "del" && argv[2] != "replace" && argv[2] != "change") return;
  auto dev = std::find(argv.begin(), argv.end(), "dev");
  if (dev == argv.end() || dev + 1 == argv.end()) return;
  const std::string &ifname = *(dev + 1);
  // A dry run changes no traffic control, so a second listing for the same device would repeat the
  // first. insert reports false for a name already seen.
  if (!state().tc_seen.insert(ifname).second) return;
  for (const char *what : {"qdisc", "class"}) {
    const std::string shown = read_output({"tc", what, "show", "dev", ifname});
    for (std::string_view l : split_lines(shown))
      push(strprintf("tc %s now: %.*s", ifname.c_str(), static_cast<int>(l.size()), l.data()));
  }
}

// text is a view into one of the two compared texts, so a script must not outlive them.
struct hunk_line {
  char tag;  // ' ', '-', '+'
  std::string_view text;
};

// The edit script of old into now: common head and tail cut off, the middle
// by longest common subsequence (or replaced whole when it is too large).
std::vector<hunk_line> edit_script(const std::vector<std::string_view> &a,
                                   const std::vector<std::string_view> &b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  // The bounds leave out the lines already taken by the head, so that no line counts twice. With
  // old "a a" and new "a", head is 1 and tail must stay 0.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  std::vector<hunk_line> out;
  for (size_t i = 0; i < head; ++i) out.push_back({' ', a[i]});
  size_t n = a.size() - head - tail, m = b.size() - head - tail;
  // The table needs about n*m cells. 2000 by 2000 changed lines just fit, at roughly 16 MB with
  // four-byte cells; beyond that, time and memory matter more than a short diff.
  if (n * m <= 4000000) {
    // lcs[i][j] is the length of the longest common subsequence of the lines from i and j onwards.
    // The extra row and column stay 0, and filling from the end lets the walk below go forwards.
    std::vector<std::vector<unsigned>> lcs(n + 1, std::vector<unsigned>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                               : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    size_t i = 0, j = 0;
    // Each step follows the larger remaining subsequence. On a tie the old line goes first, so a
    // replaced line shows as '-' and then '+'. The test for j == m must precede the table lookup,
    // which would otherwise read past the row.
    while (i < n || j < m) {
      if (i < n && j < m && a[head + i] == b[head + j]) {
        out.push_back({' ', a[head + i]});
        ++i;
        ++j;
      } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
        out.push_back({'-', a[head + i++]});
      } else {
        out.push_back({'+', b[head + j++]});
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) out.push_back({'-', a[head + i]});
    for (size_t j = 0; j < m; ++j) out.push_back({'+', b[head + j]});
  }
  for (size_t i = a.size() - tail; i < a.size(); ++i) out.push_back({' ', a[i]});
  return out;
}

}  // namespace

bool dry_run() { return state().on; }
unsigned dry_run_generation() { return state().generation; }

// Starts with an empty plan, whatever an earlier run left. The generation is read before the reset
// because assigning a fresh plan_state sets it to 0.
void dry_run_begin() {
  plan_state &s = state();
  unsigned generation = s.generation + 1;
  s = plan_state{};
  s.generation = generation;
  s.clock_base = now_ms();
  s.on = true;
}

// Returns a copy of the lines and clears only the flag. The files and runs stay readable through
// their accessors until the next dry_run_begin, while planned_path answers nullptr from now on.
std::vector<std::string> dry_run_end() {
  plan_state &s = state();
  s.on = false;
  return s.lines;
}

// This and the next two return references to the live state, not snapshots: they grow as the plan
// does and are emptied by dry_run_begin.
const std::vector<std::string> &plan_lines() { return state().lines; }
const std::map<std::string, planned_file> &planned_files() { return state().files; }
const std::vector<std::vector<std::string>> &planned_runs() { return state().runs; }

void plan_line(std::string line) { push(std::move(line)); }

// nullptr means the plan knows nothing of the path and the disk decides. A planned removal returns
// an entry too, so callers must test removed before using content. Adding other files does not
// move the entry.
const planned_file *planned_path(const std::string &path) {
  plan_state &s = state();
  if (!s.on) return nullptr;
  auto it = s.files.find(path);
  return it == s.files.end() ? nullptr : &it->second;
}

void plan_write(const std::string &path, std::string_view content, mode_t mode, bool append) {
  // A kernel file is a control, not stored text, so it gets one line with the value and no diff or
  // overlay entry, as in "kernel /proc/sys/net/ipv4/ip_forward = 1".
  if (kernel_path(path)) {
    std::string v(content);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    push("kernel " + path + " = " + v);
    return;
  }
  // The old content is taken before the overlay changes, so a second write to the same path is
  // shown as a difference from the first, not from the disk.
  std::optional<std::string> old = current_content(path);
  std::string next = append ? old.value_or("") + std::string(content) : std::string(content);
  std::string line = (append ? "append " : "file ") + path;
  // The mode is shown when this write would set it. Appending to a file that exists leaves its
  // mode alone.
  if (!append || !old) line += " mode " + octal(mode);
  if (!old) line += " (new)";
  push(line);
  const std::string diff = unified_diff(path, old.value_or(""), next);
  for (std::string_view l : split_lines(diff)) push(std::string(l));
  planned_file &f = state().files[path];
  f.content = std::move(next);
  if (!append || !old) f.mode = mode & 07777;
  f.removed = false;
}

// Quotes as a shell would, so that argument borders stay visible: {"echo", "a b"} gives echo 'a
// b', and an empty argument gives ''. Control characters are written as \x0a and the like, which
// keeps a command on one plan line.
std::string plan_argv(const std::vector<std::string> &argv) {
  std::string out;
  for (const std::string &a : argv) {
    if (!out.empty()) out += ' ';
    bool plain = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             std::strchr("_./:=,+@%^-", c) != nullptr;
    });
    if (plain) {
      out += a;
      continue;
    }
    out += '\'';
    for (char c : a) {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting opened again: it's becomes 'it'\''s'.
      if (c == '\'')
        out += "'\\''";
      else if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
        out += strprintf("\\x%02x", static_cast<unsigned char>(c));
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

// Records the arguments for planned_runs and a readable line for the plan. The command's line
// comes first, and the details for rulesets and traffic control follow beneath it.
void plan_run(const std::vector<std::string> &argv, const char *out, bool background,
              bool with_input) {
  state().runs.push_back(argv);
  std::string line = "run " + plan_argv(argv);
  if (out != nullptr) line += std::string(" ") + out;
  if (with_input) line += " <input";
  if (background) line += " &";
  push(std::move(line));
  std::string_view prog = argv.empty() ? "" : base_name(argv[0]);
  if (prog == "iptables-restore" || prog == "ip6tables-restore") plan_ruleset(argv);
  if (prog == "tc") plan_tc(argv);
}

// Really runs the program, so it is meant for commands that read_only_argv accepts. The output is
// caught in memory and then put into the overlay under the redirect's path. The program's own
// result is returned, or -1 when no memory file can be made.
int run_read_only(const std::vector<std::string> &argv, const char *out, int timeout) {
  std::string_view target = out ? out : "";
  // Tested before the loop strips the marks: ">>/tmp/x" appends to "/tmp/x", and ">/tmp/x"
  // replaces it.
  bool append = target.starts_with(">>");
  while (!target.empty() && (target.front() == '>' || target.front() == ' ')) target.remove_prefix(1);
  int fd = memfd_create("dry-run", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::string to = strprintf(">/proc/self/fd/%d", fd);
  int rc = spawn_real(argv, to.c_str(), timeout, nullptr);
  std::string text = memfd_text(fd);
  close(fd);
  if (!target.empty() && target != "/dev/null") {
    // What it would have written reads back, without a plan line: the
    // program only reads the system.
    std::string path(target);
    planned_file &f = state().files[path];
    if (append) {
      std::string before = f.removed ? "" : current_content(path).value_or("");
      f.content = before + text;
    } else {
      f.content = text;
    }
    f.removed = false;
  }
  return rc;
}

// Decides what may really run during a dry run. It accepts known reading forms and refuses the
// rest, so an unfamiliar command is planned instead of executed.
bool read_only_argv(const std::vector<std::string> &argv) {
  if (argv.empty()) return false;
  std::string_view prog = base_name(argv[0]);
  // Compares whole words after the program name, which is why combined options such as "-nvL" must
  // be listed on their own.
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (size_t i = 1; i < argv.size(); ++i)
      for (std::string_view w : words)
        if (argv[i] == w) return true;
    return false;
  };
  if (prog == "iptables-save" || prog == "ip6tables-save") return true;
  if (prog == "tc") return argv.size() > 2 && (argv[2] == "show" || argv[2] == "list" || argv[2] == "ls");
  // A listing option is not enough, since one call can also change something: "-L -Z" lists the
  // counters and zeroes them, so it is refused.
  if (prog == "iptables" || prog == "ip6tables")
    return has({"-L", "-S", "-C", "--list", "--list-rules", "--check", "-nL", "-nvL", "-vnL"}) &&
           !has({"-A", "-I", "-D", "-F", "-X", "-N", "-P", "-Z", "-R", "-E"});
  // The verb is normally the third word, as in "ip route show". One option before the object moves
  // it to the fourth, as in "ip -4 addr show".
  if (prog == "ip")
    return argv.size() > 2 && (argv.back() == "show" || argv[2] == "show" || argv[2] == "list" ||
                               argv[2] == "get" || (argv.size() > 3 && argv[3] == "show"));
  return false;
}

// Only describes the signal; send_signal decides whether it could be delivered. The process name
// is read from /proc, and "?" stands in when that fails.
void plan_signal(pid_t pid, int sig) {
  const char *abbrev = sigabbrev_np(sig);
  // Our own pid differs on every run.
  if (pid == getpid()) return push(strprintf("signal SIG%s to self", abbrev ? abbrev : "?"));
  std::string name = read_file(strprintf("/proc/%d/comm", static_cast<int>(pid))).value_or("?");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  push(strprintf("signal SIG%s to %d (%s)", abbrev ? abbrev : "?", static_cast<int>(pid),
                 name.c_str()));
}

// Waits in a row share one line. Microseconds are added before the division, so two waits of 1500
// show as 3 ms, not as 1 ms twice. The line is added directly because push would clear wait_line.
void plan_wait(unsigned usec) {
  plan_state &s = state();
  s.waited_us += usec;
  if (s.wait_line < 0) {
    s.lines.emplace_back();
    s.wait_line = static_cast<long>(s.lines.size()) - 1;
    s.wait_line_us = 0;
  }
  s.wait_line_us += usec;
  s.lines[static_cast<size_t>(s.wait_line)] = strprintf("wait %llu ms", s.wait_line_us / 1000);
}

// Planned waits move this clock though no time is spent: a base of 1000 ms and 2500000 us waited
// give 3500. A loop that waits for a deadline by this clock therefore still ends.
long long dry_run_clock_ms() {
  const plan_state &s = state();
  return s.clock_base + static_cast<long long>(s.waited_us / 1000);
}

// Compares two texts in the usual unified form. Equal texts give an empty string with no header,
// which plan_ruleset reads as "unchanged".
std::string unified_diff(const std::string &path, std::string_view old, std::string_view now) {
  if (old == now) return {};
  // Lines with their newline, so that a last line without one differs
  // from the same line with it.
  auto lines_of = [](std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      size_t end = text.find('\n');
      end = end == std::string_view::npos ? text.size() : end + 1;
      out.push_back(text.substr(0, end));
      text.remove_prefix(end);
    }
    return out;
  };
  std::vector<std::string_view> a = lines_of(old), b = lines_of(now);
  std::vector<hunk_line> script = edit_script(a, b);
  constexpr size_t context = 3;
  std::string out = "--- " + path + "\n+++ " + path + " (planned)\n";
  // Hunks: runs of changes with up to 2*context unchanged lines between.
  size_t i = 0;
  while (i < script.size()) {
    while (i < script.size() && script[i].tag == ' ') ++i;
    if (i == script.size()) break;
    // Leading context cannot overlap the previous hunk. Separate hunks have at least seven
    // unchanged lines between them, of which the earlier took three and this one takes three.
    size_t start = i >= context ? i - context : 0;
    size_t end = i;
    for (;;) {
      while (end < script.size() && script[end].tag != ' ') ++end;
      size_t same = end;
      while (same < script.size() && script[same].tag == ' ') ++same;
      // With three lines of context, a gap of six unchanged lines joins two changes and a gap of
      // seven splits them. Unchanged lines at the end of the script never extend a hunk beyond its
      // context.
      if (same < script.size() && same - end <= 2 * context) {
        end = same;
        continue;
      }
      end = std::min(end + context, script.size());
      break;
    }
    // Line numbers start at 1. An added line does not exist in the old text and a removed one does
    // not exist in the new, so each side skips the other's lines.
    size_t a_at = 1, b_at = 1;
    for (size_t k = 0; k < start; ++k) {
      if (script[k].tag != '+') ++a_at;
      if (script[k].tag != '-') ++b_at;
    }
    size_t a_n = 0, b_n = 0;
    for (size_t k = start; k < end; ++k) {
      if (script[k].tag != '+') ++a_n;
      if (script[k].tag != '-') ++b_n;
    }
    // A side without lines names the line before the hunk, as the format asks: creating a file of
    // two lines gives "@@ -0,0 +1,2 @@".
    out += strprintf("@@ -%zu,%zu +%zu,%zu @@\n", a_n ? a_at : a_at - 1, a_n, b_n ? b_at : b_at - 1, b_n);
    for (size_t k = start; k < end; ++k) {
      out += script[k].tag;
      out.append(script[k].text);
      if (!script[k].text.ends_with('\n')) out += "\n\\ No newline at end of file\n";
    }
    i = end;
  }
  return out;
}

// A dry removal fails with ENOENT for a missing file, as unlink does, so the caller takes the same
// path as in a real run. The second test accepts a path that exists though its content could not
// be read.
int remove_file(const std::string &path) {
  if (!dry_run()) return unlink(path.c_str());
  if (!current_content(path) && !f_exists(path)) {
    errno = ENOENT;
    return -1;
  }
  push("remove " + path);
  // The entry is kept and marked, not erased: without it, current_content would find the real file
  // again. Resetting it first drops any content planned earlier.
  planned_file &f = state().files[path];
  f = planned_file{};
  f.removed = true;
  return 0;
}

int make_symlink(const std::string &target, const std::string &path) {
  if (!dry_run()) return symlink(target.c_str(), path.c_str());
  push("symlink " + path + " -> " + target);
  return 0;
}

int set_mode(const std::string &path, mode_t mode) {
  if (!dry_run()) return chmod(path.c_str(), mode);
  push("chmod " + octal(mode) + " " + path);
  return 0;
}

// The text is fetched before the overlay changes. The new name then holds it, and the old name
// stays as a removed entry that hides the file on disk.
int rename_path(const std::string &from, const std::string &to) {
  if (!dry_run()) return rename(from.c_str(), to.c_str());
  std::optional<std::string> text = current_content(from);
  if (!text && !f_exists(from)) {
    errno = ENOENT;
    return -1;
  }
  push("rename " + from + " -> " + to);
  planned_file moved;
  moved.content = text.value_or("");
  state().files[to] = moved;
  state().files[from].removed = true;
  return 0;
}

// Keeps the error cases of mkdir that callers commonly test: EEXIST for a folder already there and
// ENOENT for a missing parent. A planned parent counts, so "/tmp/a" and then "/tmp/a/b" can both
// be planned.
int make_folder(const std::string &path, mode_t mode) {
  if (!dry_run()) return mkdir(path.c_str(), mode);
  if (real_or_planned_dir(path)) {
    errno = EEXIST;
    return -1;
  }
  if (!real_or_planned_dir(parent_of(path))) {
    errno = ENOENT;
    return -1;
  }
  push("mkdir " + path + " mode " + octal(mode));
  state().dirs.insert(path);
  return 0;
}

int remove_folder(const std::string &path) {
  if (!dry_run()) return rmdir(path.c_str());
  if (!real_or_planned_dir(path)) {
    errno = ENOENT;
    return -1;
  }
  push("rmdir " + path);
  state().dirs.erase(path);
  return 0;
}

// True just for folders this dry run would create; one that already exists on disk gives false.
bool planned_dir(const std::string &path) { return dry_run() && state().dirs.count(path) > 0; }

int make_node(const std::string &path, mode_t mode, dev_t dev) {
  if (!dry_run()) return mknod(path.c_str(), mode, dev);
  push(strprintf("mknod %s mode %s %u:%u", path.c_str(), octal(mode).c_str(), major(dev), minor(dev)));
  return 0;
}

bool planned_gone(pid_t pid) { return dry_run() && state().ended.count(pid) > 0; }

// Processes that the plan has ended come first, since the real kill would still find them. Signal
// 0 changes nothing and goes to the kernel. For other signals the probe supplies the real failure
// and errno before anything is planned.
int send_signal(pid_t pid, int sig) {
  if (!dry_run()) return kill(pid, sig);
  if (planned_gone(pid)) {
    errno = ESRCH;
    return -1;
  }
  if (sig == 0) return kill(pid, 0);  // only asks whether it lives
  if (kill(pid, 0) != 0) return -1;
  plan_signal(pid, sig);
  // These signals are taken to end the process. SIGHUP is left out because daemons commonly reload
  // on it and live on.
  if (sig == SIGTERM || sig == SIGKILL || sig == SIGINT || sig == SIGQUIT) state().ended.insert(pid);
  return 0;
}

// data is printed as text in a dry run, so it must be null or a NUL-terminated option string
// there, although mount itself accepts other forms.
int mount_fs(const char *source, const char *target, const char *type, unsigned long flags,
             const void *data) {
  if (!dry_run()) return mount(source, target, type, flags, data);
  push(strprintf("mount %s on %s type %s flags 0x%lx%s%s", source ? source : "none",
                 target ? target : "?", type ? type : "none", flags, data ? " " : "",
                 data ? static_cast<const char *>(data) : ""));
  return 0;
}

int umount_fs(const char *target, int flags) {
  if (!dry_run()) return umount2(target, flags);
  push(strprintf("umount %s flags %d", target, flags));
  return 0;
}

// The length is passed along with the pointer, so the view need not end in a NUL.
int set_hostname(std::string_view name) {
  if (!dry_run()) return sethostname(name.data(), name.size());
  push("hostname " + std::string(name));
  return 0;
}

int set_domainname(std::string_view name) {
  if (!dry_run()) return setdomainname(name.data(), name.size());
  push("domainname " + std::string(name));
  return 0;
}

int set_clock(long long seconds) {
  if (!dry_run()) {
    timeval tv{static_cast<time_t>(seconds), 0};
    return settimeofday(&tv, nullptr);
  }
  push(strprintf("clock set to %lld", seconds));
  return 0;
}

// The set gives sorted names without duplicates, so plans do not depend on directory order. A
// folder that cannot be opened adds no names, and names starting with a dot are left out. Give dir
// without a trailing slash, or the prefix below will not match.
std::vector<std::string> list_folder(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(d);
  }
  if (dry_run()) {
    std::string prefix = dir + "/";
    for (const auto &[path, f] : state().files) {
      // Takes direct children only: for "/tmp", the planned file "/tmp/a" counts and "/tmp/a/b"
      // does not.
      if (!path.starts_with(prefix) || path.find('/', prefix.size()) != std::string::npos) continue;
      std::string name = path.substr(prefix.size());
      if (name.empty() || name[0] == '.') continue;
      if (f.removed)
        names.erase(name);
      else
        names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

// The caller owns the descriptor and closes it. In a dry run it is a new memory file at each call,
// so locking it neither creates a file nor waits for a real holder.
int open_lock_file(const std::string &path) {
  if (!dry_run()) return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return memfd_create("dry-run-lock", MFD_CLOEXEC);
}

int touch_file(const std::string &path) {
  if (dry_run()) {
    if (f_exists(path)) return 0;
    // Appending nothing plans an empty file with its mode. f_exists has already sent existing
    // files back without a plan line.
    plan_write(path, "", 0644, true);
    return 0;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader, and O_NOFOLLOW refuses a
  // symbolic link as the last part of the path.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// Returns 0 when the text was written, -2 when the path is missing or cannot be opened, and -1
// when it is no FIFO or the write falls short. The dry run checks existence and type but not
// whether a reader is waiting.
int write_fifo(const std::string &path, std::string_view text) {
  struct stat st {};
  if (dry_run()) {
    if (stat(path.c_str(), &st) != 0) return -2;
    if (!S_ISFIFO(st.st_mode)) return -1;
    std::string shown(text);
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    push("fifo " + path + " <- " + plan_argv({shown}));
    return 0;
  }
  // Opening a FIFO for writing without O_NONBLOCK would block until a reader came; with it the
  // open fails at once and gives -2.
  int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -2;
  // The type is checked on the open descriptor, so the object tested is the one written to, even
  // if the path is replaced meanwhile.
  bool ok = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : -1;
}
