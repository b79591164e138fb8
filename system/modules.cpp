// The user's ".startup" scripts. Loaded modules stay until the board powers
// off, so a stop has nothing to do.
#include "system/system.h"

int start_modules() {
  run_user_scripts(".startup");
  return 0;
}

int stop_modules() { return 0; }
