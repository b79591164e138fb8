// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "platform/service_call.h"
#include "services/hotspot/hotspot.h"

int start_chilli() { return not_available("start_chilli"); }
int stop_chilli() { return not_available("stop_chilli"); }
int restart_chilli() { return not_available("restart_chilli"); }
