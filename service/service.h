// The service table and the dispatcher that runs one action of one service.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct service_entry {
  const char *name;
  int (*start)();
  const char *(*deps)();
  const char *(*proc)();
  int (*stop)();
  int (*main)(int argc, char **argv);
  int (*restart)();
};

// The built-in table, in its fixed order.
std::span<const service_entry> service_table();
const service_entry *find_service(std::string_view name);
// First row of that exact name (case-sensitive), or nullptr.
const service_entry *find_service(std::span<const service_entry> table, std::string_view name);

// Deps lists (settings separated by single spaces) and proc names of the
// table; stop handlers forget the snapshot of their own list with these.
const char *ftpsrv_deps();
const char *ftpsrv_proc();
const char *notifier_deps();
const char *notifier_proc();
const char *snmp_deps();
const char *snmp_proc();
const char *sshd_deps();
const char *sshd_proc();
const char *syslog_deps();
const char *syslog_proc();
const char *telnetd_deps();
const char *telnetd_proc();
const char *ttraff_deps();
const char *ttraff_proc();
const char *vncrepeater_deps();
const char *vncrepeater_proc();
const char *vpn_modules_deps();
const char *wol_deps();
const char *wol_proc();

// The process-wide force flag (-f as argument 3).
extern bool force_start;

// Entry point of the service program: dispatch over the built-in table.
int service_dispatch(int argc, char **argv);
// The same over any table; the exit status of the program.
int dispatch(std::span<const service_entry> table, int argc, char **argv);
void print_usage(const char *argv0);
void print_usage(std::span<const service_entry> table, const char *argv0);

// In-process call of another service's handler with the crash context set to
// "<action>_<name>"; the handler's result is ignored.
void run_service(std::string_view action, std::string_view name);
void run_service(std::span<const service_entry> table, std::string_view action,
                 std::string_view name);

// SIGTERM, then SIGKILL after about 2 s. 1 when it was running, 0 otherwise.
int stop_process(const char *process, const char *description);
// SIGHUP to a running process of that name: 0, or -1 when none runs.
int reload_process(const char *process);
