// The service entry, the in-process call of another service, and the shared
// stop and reload of a daemon by name. Every room may use these: a handler
// that starts or stops a service of a higher room calls it by name
// (call_service), so no room links against one above it.
#pragma once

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

// The table run_service looks names up in. The dispatcher registers the
// built-in one before it runs a handler; until then it is empty.
void register_services(std::span<const service_entry> table);
std::span<const service_entry> registered_services();

// First row of that exact name (case-sensitive), or nullptr.
const service_entry *find_service(std::span<const service_entry> table, std::string_view name);

// In-process call of another service's handler with the crash context set to
// "<action>_<name>"; the handler's result is ignored. The boot and shutdown
// sequences run their steps this way.
void run_service(std::string_view action, std::string_view name);
void run_service(std::span<const service_entry> table, std::string_view action,
                 std::string_view name);
// The same call without touching the crash context: what a direct call of
// the handler does, for a handler that needs a service of a higher room.
// action is "start", "stop" or "restart"; an unknown name or a missing
// handler runs nothing.
void call_service(std::string_view action, std::string_view name);
void call_service(std::span<const service_entry> table, std::string_view action,
                  std::string_view name);

// SIGTERM, then SIGKILL after about 2 s. 1 when it was running, 0 otherwise.
int stop_process(const char *process, const char *description);
// SIGHUP to a running process of that name: 0, or -1 when none runs.
int reload_process(const char *process);

// What a handler of a service that is not in this build does: it says so on
// standard error ("<handler>: not available in this build") and fails, so a
// call reaches a clear message instead of a missing symbol.
int not_available(const char *handler);
