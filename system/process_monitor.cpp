// The process monitor daemon.
#include <sys/wait.h>

#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// The daemon forks and its first process exits; one that does not is left
// running rather than holding up the caller (the uplink's completion).
constexpr int start_wait_ms = 3000;

}  // namespace

int start_process_monitor() {
  if (!nvram_matchi("pmonitor_enable", 1)) return 0;
  pid_t pid = 0;
  if (_log_evalpid({"process_monitor"}, nullptr, 0, &pid) != 0) {
    kv_logstart("process_monitor", -1);
    return 0;
  }
  if (pid <= 0) return 0;
  for (int waited = 0; waited < start_wait_ms; waited += 20) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      kv_logstart("process_monitor", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return 0;
    }
    if (r < 0) return 0;
    kv_usleep(20 * 1000);
  }
  kv_loginfo("process_monitor", "still in the foreground after %d ms: left running", start_wait_ms);
  return 0;
}

int stop_process_monitor() {
  stop_process("process_monitor", "daemon");
  return 0;
}
