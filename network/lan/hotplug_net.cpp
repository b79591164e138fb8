// A hot-plug event is handled once; it leaves nothing to stop.
#include "network/lan/lan.h"

int stop_hotplug_net() { return 0; }
