// Running programs, process control, kernel files, lists, logging and the
// crash reporter. Everything here goes to the real system; tests may swap
// the program runner and the clock through platform_hooks().
#pragma once

#include <sys/types.h>

#include <cstdarg>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define SH_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

using argv_t = std::vector<std::string>;

// ---- Programs --------------------------------------------------------------

// Run argv (argv[0] looked up in PATH). out: a file to which stdout and
// stderr go (">path" truncates, ">>path" appends), or nullptr to inherit.
// timeout: seconds to wait at most (0 = no limit; the child is killed when
// it is hit). ppid: when given, returns 0 at once and stores the child's pid.
// Otherwise the exit status (128+signal when killed), or -1 when it could
// not be started.
int _evalpid(const argv_t &argv, const char *out, int timeout, pid_t *ppid);
int _log_evalpid(const argv_t &argv, const char *out, int timeout, pid_t *ppid);

// Runs argv with input on its standard input (for secrets, which stay off
// the command line) and waits, at most timeout seconds (0 = no limit).
// The exit status, or -1 when it could not be started.
int eval_input(const argv_t &argv, std::string_view input, int timeout);
// The file that running name would execute: name itself when it holds a
// slash, else the first runnable regular file of that name in a folder of
// PATH (an empty entry is the current folder); nullopt when there is none.
// Without PATH, /sbin:/usr/sbin:/bin:/usr/bin is set first, as for a run.
std::optional<std::string> program_path(const char *name);

template <typename... A>
int eval_va(const A &...args) {
  return _evalpid(argv_t{std::string(args)...}, nullptr, 0, nullptr);
}
template <typename... A>
int log_eval_va(const A &...args) {
  return _log_evalpid(argv_t{std::string(args)...}, nullptr, 0, nullptr);
}
template <typename... A>
int eval_va_silence(const A &...args) {
  return _evalpid(argv_t{std::string(args)...}, ">/dev/null", 0, nullptr);
}

// Shell lines, for fixed texts only: never put an outside value in one.
// Run as /bin/sh -c LINE through _evalpid (so the test hook sees them); the
// result is the shell's exit status as _evalpid gives it.
int kv_system(const char *cmdline);
int sysprintf(const char *fmt, ...) SH_PRINTF(1, 2);

// ---- Processes ---------------------------------------------------------------

// A pid of a process with that name (busybox rules: the comm, or the base
// name of argv[0], or of the executable), never our own; -1 when none.
pid_t pidof(std::string_view name);
// Whether a process of that name runs (pidof(name) > 0), found with fewer
// reads of /proc when it does: the pid found last is kept in
// /tmp/.running/NAME and checked first.
bool process_running(std::string_view name);
// Signal every process of that name; 0 when at least one was reached, -1 none.
int killall(std::string_view name, int sig);
// True when pid > 1 is alive and has the given name.
bool pid_has_name(pid_t pid, std::string_view name);

// ---- Modules -----------------------------------------------------------------

// Through "modprobe -q NAME" and "modprobe -q -r NAME", one call per module
// in list order. "key=value" words go to the module before them as its
// parameters; a word starting with '-' is refused. A module that
// /proc/modules lists as loaded (read once per process) is not loaded again,
// and one it does not list is not removed (nor any, on a kernel without
// module support).
int insmod(std::string_view modules);  // space-separated, in order; 0 when all loaded
void rmmod(std::string_view modules);
// The same for a list of modules without parameters, in one "modprobe -q -a"
// call; a word with '=' is refused.
int insmod_all(std::string_view modules);
// What modprobe answered for a module (loaded, or not to be had) is kept for
// the rest of the process, like the list; a removal forgets both, and so
// does this, for a caller that changed the modules some other way.
void forget_loaded_modules();

// ---- Files -------------------------------------------------------------------

// Each writes the text with one open/write/close: 0, or -1 with errno.
// writeproc, writeprocsys* and writevaproc never create a file; writestr and
// writeint create and truncate an ordinary file (not below /proc or /sys).
// writeprocsys* refuse a path with a ".." component.
int writeproc(const std::string &path, std::string_view text);
int writeprocsys(std::string_view path, std::string_view text);     // below /proc/sys/
int writeprocsysnet(std::string_view path, std::string_view text);  // below /proc/sys/net/
int writevaproc(std::string_view text, const char *fmt, ...) SH_PRINTF(2, 3);
int writestr(const std::string &path, std::string_view text);
int writeint(const std::string &path, int value);
bool f_exists(const std::string &path);
bool ifexists(std::string_view ifname);
bool jffs_mounted();
// Where the config file of a service goes: the user's own copy under
// /jffs/etc/<service>/<file> (or /jffs/etc/<file>) when it exists, else
// the generated /tmp/<file>.
std::string getdefaultconfig(const char *service, std::string_view filename);

// ---- Text --------------------------------------------------------------------

std::string strprintf(const char *fmt, ...) SH_PRINTF(1, 2);
std::string vstrprintf(const char *fmt, va_list ap) SH_PRINTF(1, 0);

// Word loops: for (pos = foreach_first(list, word, seps); !word.empty();
//                  pos = foreach_last(pos, word, seps)) ...
struct word_pos {
  std::string_view rest;
};
word_pos foreach_first(std::string_view list, std::string &word, std::string_view seps = " ");
word_pos foreach_last(word_pos pos, std::string &word, std::string_view seps = " ");
std::vector<std::string> split_words(std::string_view list, std::string_view seps = " ");

// Field idx (from 0) of a list entry, split at any of "><:,"; nullopt when
// the entry has no such field. Empty fields count, since positions carry
// the meaning: in "a::b" field 1 is "" and field 2 is "b". An empty entry
// has no fields.
std::optional<std::string> getentrybyidx(std::string_view entry, int idx);
std::optional<std::string> getentrybyidx_d(std::string_view entry, int idx, std::string_view seps);

// ---- Logging -----------------------------------------------------------------

void kv_loginfo(const char *tag, const char *fmt, ...) SH_PRINTF(2, 3);
void kv_logstart(const char *tag, int status);  // "successfully started" or the failure
// One daemon.info line: "tag: text", or "tag[pid]: text" with_pid.
void kv_syslog(const char *tag, std::string_view text, bool with_pid = false);
// One whole record ("<pri>tag: text", NUL-terminated) to /dev/log's
// datagram socket, as syslog(3) sends it less the time stamp, which
// syslogd adds on receipt. Async-signal-safe, for the crash reporter.
void kv_syslog_send(const char *record, int flags);
// To standard error (one line, newline added) when console_debug is "1".
void kv_debug(int level, const char *fmt, ...) SH_PRINTF(2, 3);

// ---- Crash reporter ----------------------------------------------------------

// On SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGSYS: the command line,
// the context, the signal, the fault address, the pc and a backtrace go to
// standard error and to /dev/log, then the process dies of that signal.
void airbag_init(int argc, char **argv);
void airbag_setpostinfo(std::string_view context);  // kept up to 255 bytes
std::string airbag_getpostinfo();                   // the context set last

// ---- Board -------------------------------------------------------------------

// state 0 on, 1 off; -1 for an LED this board does not have.
int led_control(int led, int state);

// ---- Test seam ---------------------------------------------------------------

struct platform_hook_table {
  // Replaces the real program runner of _evalpid when set.
  int (*run)(const argv_t &argv, const char *out, int timeout, pid_t *ppid) = nullptr;
  // Replace the clock and sleeping when set.
  long long (*now_ms)() = nullptr;
  void (*sleep_us)(unsigned usec) = nullptr;
  // Replaces the wall clock (seconds since the epoch) when set.
  long long (*wall_time)() = nullptr;
  // Replaces reading /proc/modules when set: its text, or nullopt for a
  // kernel that has none.
  std::optional<std::string> (*proc_modules)() = nullptr;
  // Takes the system log's lines (tag, text) instead of syslog when set:
  // tests read them, fuzzers check and drop them.
  void (*log)(const char *tag, const char *text) = nullptr;
};
platform_hook_table &platform_hooks();

long long now_ms();  // monotonic milliseconds
long long wall_time();  // seconds since the epoch, as time(2)
void kv_usleep(unsigned usec);
void kv_sleep(unsigned sec);
