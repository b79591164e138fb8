// Drivers stay loaded until the board powers off.
#include "system/system.h"

int stop_drivers() { return 0; }
