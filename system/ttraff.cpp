// The traffic counter daemon.
#include "platform/board.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

int start_ttraff() {
  stop_ttraff();
  if (!nvram_matchi("ttraff_enable", 1)) return 0;
  if (nvram_empty("ttraff_iface") || !nvram_exists("ttraff_iface")) {
    // A wireless client bridge has no WAN of its own to count.
    if (nvram_match("wan_proto", "disabled") || !getWET().empty()) return 0;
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

const char *ttraff_deps() { return "ttraff_enable ttraff_iface wan_proto"; }
const char *ttraff_proc() { return "ttraff"; }
