// The temperature limits stay set; a stop only has to be accepted.
#include "system/system.h"

int stop_hwmon() { return 0; }
