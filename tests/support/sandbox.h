// Helpers for sandbox tests (tests/**/*_sandbox_test.cpp). Every such test
// case runs in its own fresh sandbox (tests/sandbox/sandbox): own PID, net,
// mount, UTS and IPC namespaces over a copy-on-write overlay of /, fresh
// /tmp /jffs /var /mnt /run, scratch /proc/sys, syslogd on /dev/log. So a
// test may install stand-ins at real paths, create br0, write /proc/sys and
// kill processes by name without cleaning up after itself. The flip side:
// cases of one binary run together in one sandbox (by hand, without ctest)
// see each other's leftovers, such as the stand-in log.
//
// The checkout is visible read-only and the build folder writable at their
// own paths; everything else under /tmp, /var, /run, /jffs is the
// sandbox's own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandbox {

// True only inside the sandbox: the marker /.router-sandbox exists and
// names this process's PID and network namespaces, and / is an overlay.
bool in_sandbox();

// The built programs (absolute paths).
std::string service_bin();
std::string nvram_bin();
std::string standin_bin();
// The source tree's root (for test data files).
std::string source_dir();
// Whether path is the checkout or the build folder, or inside one: both are
// bound into the sandbox, may sit below /tmp, and ctest writes its logs
// there while a test runs. Tests that walk the router's folders skip them.
bool in_checkout(const std::string &path);

// ---- Running programs --------------------------------------------------------

struct run_result {
  int status = -1;  // exit status, 128+signal when killed, -1 not started
  std::string out;  // what it wrote to stdout
  std::string err;  // ... and to stderr
};
// Runs argv (argv[0] looked up in PATH) with the test's environment plus
// env ("KEY=VALUE" each), stdin from input, and waits (at most timeout_ms;
// then it is killed with SIGKILL and status is 128+9).
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               std::string_view input = {}, int timeout_ms = 30000);
// run({service_bin(), args...}) and run({nvram_bin(), args...}).
run_result run_service(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
run_result run_nvram(const std::vector<std::string> &args, const std::vector<std::string> &env = {});

// ---- The stand-in ------------------------------------------------------------

// How a stand-in behaves when called under a name. Written to
// /tmp/standin/<name>.conf; the default (all fields unset) records and exits 0.
struct standin_config {
  int exit_status = 0;
  std::string out{};              // written to stdout
  std::string err{};              // written to stderr
  std::vector<std::string> env{}; // variables to record
  bool stay = false;              // keep running under its name until killed
  bool daemon = false;            // fork; parent exits at once, child stays
  bool ignore_term = false;       // record SIGTERM/SIGINT but keep running
  std::string pidfile{};          // a staying stand-in writes its pid here
  std::string stdin_file{};       // stdin is appended to this file
  int sleep_ms = 0;               // wait before exiting
};

// Puts the stand-in at path (for example "/sbin/rc", "/usr/sbin/hostapd",
// "/usr/sbin/startservice"), creating parent folders and replacing what is
// there (the overlay keeps the host's copy untouched). Its name is the base
// name of path. Returns false (and reports why on stderr) on failure.
bool install_standin(const std::string &path);
bool install_standin(const std::string &path, const standin_config &config);
// Writes the behaviour of the stand-in called name (base name).
bool configure_standin(const std::string &name, const standin_config &config);
// The firmware's own commands, all recording and exiting 0: /sbin/rc,
// startservice, startservice_f, stopservice, startservices, stopservices
// (in /sbin, which PATH reaches).
bool install_firmware_standins();

// One line of the stand-in log.
struct standin_record {
  std::string name;                 // base name of argv[0]
  pid_t pid = 0;
  std::string kind;                 // "exec" or "signal"
  std::vector<std::string> argv;    // exec: the full argument vector
  // exec: requested variables; nullopt when the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string signal;               // signal: "SIGTERM", "SIGHUP", ...

  // The requested variable's value; nullopt when unset or not requested.
  std::optional<std::string> getenv(std::string_view var) const;
  // argv without argv[0], joined by single blanks: handy in EXPECT_EQ.
  std::string args() const;
};

std::string standin_log_path();  // $STANDIN_LOG or /tmp/standin.log
// Every record, in order; lines that do not parse are skipped (and named
// on stderr).
std::vector<standin_record> standin_log();
// The exec records of one name (all names when name is empty).
std::vector<standin_record> standin_calls(std::string_view name = {});
// The signal records of one name, e.g. {"SIGTERM", "SIGKILL"...}.
std::vector<std::string> standin_signals(std::string_view name);
void clear_standin_log();
// Waits (at most timeout_ms) until name was called at least count times, for
// calls made in the background; true when they were.
bool wait_for_calls(std::string_view name, size_t count = 1, int timeout_ms = 5000);
// Parses one log line; nullopt when malformed.
std::optional<standin_record> parse_standin_record(std::string_view line);

// ---- System log, waiting, store ----------------------------------------------

// The whole of /var/log/messages.
std::string syslog_text();
// Waits (at most timeout_ms) until a line of /var/log/messages contains
// needle; true when found.
bool wait_for_log(std::string_view needle, int timeout_ms = 5000);
// Polls cond every 10 ms until it holds or timeout_ms pass; its last value.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000);
// Pids of processes whose comm or argv[0] base name is name.
std::vector<pid_t> pids_named(std::string_view name);

// Points NVRAM_WORK_DIR and NVRAM_FLASH_DIR (environment of this process and
// so of every program it runs) at new empty folders under /tmp, and makes
// this process's store forget its cache. Returns the work folder.
std::string fresh_nvram_dirs();

// Whole-file helpers.
std::optional<std::string> read_file(const std::string &path);
bool write_file(const std::string &path, std::string_view text);  // creates parent folders

// A program runner for platform_hooks().run that runs nothing: it records
// each argument vector in recorded_runs() and reports success (a pid of 0
// for a background start).
std::vector<std::vector<std::string>> &recorded_runs();
int record_run(const std::vector<std::string> &argv, const char *out, int timeout, pid_t *ppid);

}  // namespace sandbox
