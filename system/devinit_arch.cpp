// No architecture-specific device set-up here; the service only has to be
// accepted.
#include "system/system.h"

int start_devinit_arch() { return 0; }
