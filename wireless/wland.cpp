// The wland daemon, restarted on request.
#include "platform/service_call.h"
#include "platform/shell.h"
#include "wireless/wireless.h"

int start_wland() {
  stop_process("wland", "daemon");
  _log_evalpid({"wland"}, nullptr, 0, nullptr);
  return 0;
}

int stop_wland() {
  stop_process("wland", "daemon");
  return 0;
}
