// The connection-warning notifier.
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

// Runs the notifier only while warn_enabled is "1"; the last two functions report that setting's
// name and the process name.
int start_notifier() {
  if (nvram_match("warn_enabled", "1")) log_eval_va("notifier");
  return 0;
}

int stop_notifier() {
  stop_process("notifier", "conntrack notifier");
  return 0;
}

const char *notifier_deps() { return "warn_enabled"; }
const char *notifier_proc() { return "notifier"; }
