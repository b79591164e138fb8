// Kept so that callers of this service are accepted; it does nothing.
#include "wireless/wireless.h"

int start_wlconf() { return 0; }
int stop_wlconf() { return 0; }
