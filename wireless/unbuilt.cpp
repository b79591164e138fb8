// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "platform/service_call.h"
#include "wireless/wireless.h"

int start_configurewifi() { return not_available("start_configurewifi"); }
int start_deconfigurewifi() { return not_available("start_deconfigurewifi"); }
int start_wifi_drivers() { return not_available("start_wifi_drivers"); }
int start_checkhostapd() { return not_available("start_checkhostapd"); }
int start_restarthostapd() { return not_available("start_restarthostapd"); }
int start_restarthostapd_ifneeded() { return not_available("start_restarthostapd_ifneeded"); }
int mesh_params_main(int, char **) { return not_available("mesh_params_main"); }
int start_radio_off() { return not_available("start_radio_off"); }
int start_radio_off_0() { return not_available("start_radio_off_0"); }
int start_radio_off_1() { return not_available("start_radio_off_1"); }
int start_radio_off_2() { return not_available("start_radio_off_2"); }
int start_radio_on() { return not_available("start_radio_on"); }
int start_radio_on_0() { return not_available("start_radio_on_0"); }
int start_radio_on_1() { return not_available("start_radio_on_1"); }
int start_radio_on_2() { return not_available("start_radio_on_2"); }
int start_wland() { return not_available("start_wland"); }
int stop_wland() { return not_available("stop_wland"); }
int start_vifs() { return not_available("start_vifs"); }
int stop_vifs() { return not_available("stop_vifs"); }
