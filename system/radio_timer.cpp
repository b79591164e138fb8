// The daemon that switches the radios by their schedules.
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

// Starts the daemon only if one of radios 0 to 2 has a nonzero timer setting and one is not
// disabled; the two need not be the same radio.
int start_radio_timer() {
  bool any_timer = false, any_radio = false;
  for (int i = 0; i <= 2; ++i) {
    any_timer = any_timer || nvram_ngeti("radio%d_timer_enable", i) != 0;
    any_radio = any_radio || !nvram_nmatch("disabled", "wlan%d_net_mode", i);
  }
  if (!any_timer || !any_radio) return 0;
  pid_t pid = 0;
  _log_evalpid({"radio_timer"}, nullptr, 0, &pid);
  return 0;
}

int stop_radio_timer() {
  stop_process("radio_timer", "daemon");
  return 0;
}
