// Generated certificates stay; the stop only has to be accepted.
#include "services/hotspot/hotspot.h"

int stop_gen_radius_cert() { return 0; }
