// Dies of a memory fault on purpose, so that the crash reporter can be
// checked on a running board.
#include <signal.h>
#include <unistd.h>

#include "platform/dry_run.h"
#include "system/system.h"

int start_crashtest() {
  // Through the platform, so that a dry run only plans the crash.
  send_signal(getpid(), SIGSEGV);
  return 0;
}
