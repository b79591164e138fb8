// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "platform/service_call.h"
#include "system/system.h"

int start_hotplug_block() { return not_available("start_hotplug_block"); }
int start_hotplug_usb() { return not_available("start_hotplug_usb"); }
int start_jffs2() { return not_available("start_jffs2"); }
int stop_jffs2() { return not_available("stop_jffs2"); }

