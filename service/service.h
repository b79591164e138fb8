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

// The process-wide force flag (-f as argument 3).
extern bool force_start;

// Entry point of the service program.
int service_dispatch(int argc, char **argv);
void print_usage(const char *argv0);

// In-process call of another service's handler with the crash context set to
// "<action>_<name>"; the handler's result is ignored.
void run_service(std::string_view action, std::string_view name);

// SIGTERM, then SIGKILL after about 2 s. 1 when it was running, 0 otherwise.
int stop_process(const char *process, const char *description);
// SIGHUP to a running process of that name: 0, or -1 when none runs.
int reload_process(const char *process);
