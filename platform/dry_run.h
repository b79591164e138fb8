// Dry runs: while one is on, every side effect that passes the platform
// (files, programs, signals, kernel files, interface and route changes,
// store changes, mounts, waits) is written down as a plan line instead of
// done. Reads stay real; a file or setting the run would have changed reads
// back as planned, so a handler sees its own changes and the system keeps
// none. A plan line holds no time and no pid of a process we would start,
// so the plans of two runs compare with diff.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

bool dry_run();
// Counts the dry runs begun, so that copies taken for one are not reused.
unsigned dry_run_generation();
// Starts planning with an empty plan (and empty overlays).
void dry_run_begin();
// Ends planning; the plan lines, in order.
std::vector<std::string> dry_run_end();
const std::vector<std::string> &plan_lines();

// What the run would have done, gathered for a caller that compares the
// plan with a real run.
struct planned_file {
  std::string content;
  mode_t mode = 0644;
  bool removed = false;
};
const std::map<std::string, planned_file> &planned_files();
const std::vector<std::vector<std::string>> &planned_runs();

// The seam's own recorders.
void plan_line(std::string line);
// The planned state of a path: nullopt when the plan did not touch it; an
// entry with removed when the plan removes it.
const planned_file *planned_path(const std::string &path);
void plan_write(const std::string &path, std::string_view content, mode_t mode, bool append);
void plan_run(const std::vector<std::string> &argv, const char *out, bool background,
              bool with_input);
void plan_signal(pid_t pid, int sig);
// A process the plan told to end (SIGTERM, SIGKILL, SIGINT, SIGQUIT) counts
// as gone for the rest of the dry run, as it would be after a real signal;
// false outside a dry run.
bool planned_gone(pid_t pid);
// A program that only reads (iptables-save, "tc qdisc show", "ip addr
// show", "iptables -C ..."): a dry run runs it for real.
bool read_only_argv(const std::vector<std::string> &argv);
// Runs such a program for real; what it would write to out (">path",
// ">>path") reads back from the plan's overlay.
int run_read_only(const std::vector<std::string> &argv, const char *out, int timeout);
// True for a folder the plan made.
bool planned_dir(const std::string &path);
void plan_wait(unsigned usec);
long long dry_run_clock_ms();  // the real clock at the start plus the planned waits

// One argument vector as a plan shows it: words joined by blanks, a word
// with anything beyond [A-Za-z0-9_./:=,+@%^-] in single quotes.
std::string plan_argv(const std::vector<std::string> &argv);
// A unified diff (3 lines of context) of old against now, labelled with
// path; "" when both are the same.
std::string unified_diff(const std::string &path, std::string_view old, std::string_view now);

// Side effects the rooms need beyond the whole-file writer and the program
// runner; each is the plain system call outside a dry run.
int remove_file(const std::string &path);                               // unlink
int make_symlink(const std::string &target, const std::string &path);  // symlink
int set_mode(const std::string &path, mode_t mode);                     // chmod
int rename_path(const std::string &from, const std::string &to);        // rename
int make_folder(const std::string &path, mode_t mode);                     // mkdir, one level
int remove_folder(const std::string &path);                            // rmdir, when empty
int make_node(const std::string &path, mode_t mode, dev_t dev);         // mknod
int send_signal(pid_t pid, int sig);                                    // kill
int mount_fs(const char *source, const char *target, const char *type, unsigned long flags,
             const void *data);
int umount_fs(const char *target, int flags);  // umount2
int set_hostname(std::string_view name);
int set_domainname(std::string_view name);
int set_clock(long long seconds);  // settimeofday
// The names in a folder that do not start with '.', sorted; in a dry run
// with the files the plan adds there and without those it removes.
std::vector<std::string> list_folder(const std::string &dir);
// A lock file opened O_RDWR | O_CREAT | O_NOFOLLOW with mode 0600 for flock;
// in a dry run an anonymous file stands in, so no lock file appears.
int open_lock_file(const std::string &path);
// Creates path (0644) when it is missing, leaving what is there; a link or
// FIFO at the path is neither followed nor waited on.
int touch_file(const std::string &path);
// Writes text into the FIFO at path (a daemon's control pipe) without
// waiting for a reader: 0; -1 when it is no FIFO or the write failed; -2
// (errno set) when it could not be opened.
int write_fifo(const std::string &path, std::string_view text);
