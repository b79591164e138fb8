// Dies of a memory fault on purpose, so that the crash reporter can be
// checked on a running board.
#include <signal.h>

#include "system/system.h"

int start_crashtest() {
  raise(SIGSEGV);
  return 0;
}
