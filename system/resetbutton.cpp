// The reset-button daemon.
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

// Starts and stops the reset-button daemon by name; both calls return 0.
int start_resetbutton() {
  log_eval_va("resetbutton");
  return 0;
}

int stop_resetbutton() {
  stop_process("resetbutton", "daemon");
  return 0;
}
