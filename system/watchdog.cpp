// The hardware watchdog feeder: one, however many starts overlap.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

int start_watchdog() {
  if (nvram_matchi("disable_watchdog", 1)) return 0;
  // The look and the start are one step under the lock, so two starts at
  // once cannot both find no feeder.
  int lock = open_lock_file("/tmp/.watchdog.lock");
  if (lock >= 0) flock(lock, LOCK_EX);
  if (pidof("watchdog") <= 0) {
    pid_t pid = 0;
    kv_logstart("watchdog", _log_evalpid({"watchdog"}, nullptr, 0, &pid));
    // Held until the feeder shows under its name (bounded: 5 s), so the
    // next start sees it; a loaded board can take a while to exec.
    for (int i = 0; i < 250 && pid > 0 && pidof("watchdog") <= 0; ++i) kv_usleep(20 * 1000);
  }
  if (lock >= 0) close(lock);
  return 0;
}

int stop_watchdog() {
  stop_process("watchdog", "watchdog timer");
  return 0;
}
