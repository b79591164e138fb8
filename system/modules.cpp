// Loaded modules stay until the board powers off.
#include "system/system.h"

int stop_modules() { return 0; }
