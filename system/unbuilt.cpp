// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "platform/service_call.h"
#include "system/system.h"

int start_hotplug_block() { return not_available("start_hotplug_block"); }
int start_hotplug_usb() { return not_available("start_hotplug_usb"); }
int start_jffs2() { return not_available("start_jffs2"); }
int stop_jffs2() { return not_available("stop_jffs2"); }
int start_run_rc_shutdown() { return not_available("start_run_rc_shutdown"); }
int start_run_rc_startup() { return not_available("start_run_rc_startup"); }
int start_run_rc_usb() { return not_available("start_run_rc_usb"); }
int start_cron() { return not_available("start_cron"); }
int stop_cron() { return not_available("stop_cron"); }
int start_process_monitor() { return not_available("start_process_monitor"); }
int stop_process_monitor() { return not_available("stop_process_monitor"); }
int start_syslog() { return not_available("start_syslog"); }
int stop_syslog() { return not_available("stop_syslog"); }
int start_watchdog() { return not_available("start_watchdog"); }
int stop_watchdog() { return not_available("stop_watchdog"); }

// Settings whose change makes a start necessary, and the daemon whose
// absence does.
const char *syslog_deps() { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
const char *syslog_proc() { return "syslogd"; }
