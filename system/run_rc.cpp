// The user's scripts run once per call; there is nothing to stop.
#include "system/system.h"

int stop_run_rc_shutdown() { return 0; }
int stop_run_rc_startup() { return 0; }
int stop_run_rc_usb() { return 0; }
