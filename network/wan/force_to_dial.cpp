// A dial request is one-shot: there is nothing to stop.
#include "network/wan/wan.h"

int stop_force_to_dial() { return 0; }
