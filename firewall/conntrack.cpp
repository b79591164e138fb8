// Connection tracking needs nothing undone: a stop only has to be accepted.
#include "firewall/firewall.h"

int stop_conntrack() { return 0; }
