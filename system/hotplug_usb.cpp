// A hot-plug event is handled once; it leaves nothing to stop.
#include "system/system.h"

int stop_hotplug_usb() { return 0; }
