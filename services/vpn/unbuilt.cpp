// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "platform/service_call.h"
#include "services/vpn/vpn.h"

int addpppoeconnected_main(int, char **) { return not_available("addpppoeconnected_main"); }
int addpppoetime_main(int, char **) { return not_available("addpppoetime_main"); }
int delpppoeconnected_main(int, char **) { return not_available("delpppoeconnected_main"); }
int start_pppoerelay() { return not_available("start_pppoerelay"); }
int stop_pppoerelay() { return not_available("stop_pppoerelay"); }
int start_pppoeserver() { return not_available("start_pppoeserver"); }
int stop_pppoeserver() { return not_available("stop_pppoeserver"); }
int start_pptpd() { return not_available("start_pptpd"); }
int stop_pptpd() { return not_available("stop_pptpd"); }
int pptpd_main(int, char **) { return not_available("pptpd_main"); }
int start_vpn_modules() { return not_available("start_vpn_modules"); }
int stop_vpn_modules() { return not_available("stop_vpn_modules"); }

// Settings whose change makes a start necessary, and the daemon whose
// absence does.
const char *vpn_modules_deps() { return "pptp_pass"; }
