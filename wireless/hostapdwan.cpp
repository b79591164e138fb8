// Kept so that callers of this service are accepted; it does nothing.
#include "wireless/wireless.h"

int start_hostapdwan() { return 0; }
