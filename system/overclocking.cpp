// Nothing to set on this board; the service only has to be accepted.
#include "system/system.h"

int start_overclocking() { return 0; }
