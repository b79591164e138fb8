// The traffic counter daemon.
#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"
#include "system/system.h"

namespace {

// A wireless client bridge has no WAN of its own to count.
bool is_client_bridge() {
  for (int i = 0; i <= 2; ++i)
    if (nvram_nmatch("wet", "wlan%d_mode", i)) return true;
  return false;
}

}  // namespace

int start_ttraff() {
  stop_ttraff();
  if (!nvram_matchi("ttraff_enable", 1)) return 0;
  if (nvram_empty("ttraff_iface") || !nvram_exists("ttraff_iface")) {
    if (nvram_match("wan_proto", "disabled") || is_client_bridge()) return 0;
  }
  pid_t pid = 0;
  _log_evalpid({"ttraff"}, nullptr, 0, &pid);
  return 0;
}

int stop_ttraff() {
  stop_process("ttraff", "traffic counter daemon");
  nvram_delstates(ttraff_deps());
  return 0;
}
