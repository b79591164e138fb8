// Calling another service in process through the registered table, and the
// shared stop and reload of a daemon by name.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

namespace {

// Set once by the dispatcher (or a test's main); the table itself is
// constant and outlives every call.
std::span<const service_entry> registered;

}  // namespace

void register_services(std::span<const service_entry> table) { registered = table; }

std::span<const service_entry> registered_services() { return registered; }

const service_entry *find_service(std::span<const service_entry> table, std::string_view name) {
  for (const service_entry &e : table) {
    // Most rows differ in the first byte, and then their names need no strlen.
    if (!name.empty() && e.name[0] != name[0]) continue;
    if (name == e.name) return &e;
  }
  return nullptr;
}

void call_service(std::span<const service_entry> table, std::string_view action,
                  std::string_view name) {
  const service_entry *e = find_service(table, name);
  if (e == nullptr) return;
  int (*handler)() = nullptr;
  if (action == "start")
    handler = e->start;
  else if (action == "stop")
    handler = e->stop;
  else if (action == "restart")
    handler = e->restart;
  if (handler != nullptr) handler();
}

void call_service(std::string_view action, std::string_view name) {
  call_service(registered_services(), action, name);
}

void run_service(std::span<const service_entry> table, std::string_view action,
                 std::string_view name) {
  // A crash report then names the step of the boot or shutdown that died.
  std::string context(action);
  context += '_';
  context += name;
  airbag_setpostinfo(context);
  call_service(table, action, name);
}

void run_service(std::string_view action, std::string_view name) {
  run_service(registered_services(), action, name);
}

int stop_process(const char *process, const char *description) {
  if (nvram_matchi("console_debug", 1)) kv_loginfo(process, "%s trying to stop", description);
  if (!process_running(process)) return 0;

  killall(process, SIGTERM);
  // 20 polls of 100 ms: a daemon gets 2 s to shut down cleanly.
  int count = 21;
  while (process_running(process) && --count > 0) kv_usleep(100000);

  if (process_running(process)) {
    kv_loginfo(process, "%s hanging, send SIGKILL", description);
    killall(process, SIGKILL);
  }
  kv_loginfo(process, "%s successfully stopped", description);
  return 1;
}

int reload_process(const char *process) {
  pid_t pid = pidof(process);
  if (pid <= 0) return -1;
  send_signal(pid, SIGHUP);
  kv_loginfo(process, "config reloaded");
  return 0;
}

int not_available(const char *handler) {
  std::fprintf(stderr, "%s: not available in this build\n", handler);
  return -1;
}
