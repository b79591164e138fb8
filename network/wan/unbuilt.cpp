// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "network/wan/wan.h"
#include "platform/service_call.h"

int dhcp6c_state_main(int, char **) { return not_available("dhcp6c_state_main"); }
int start_dhcp6c() { return not_available("start_dhcp6c"); }
int stop_dhcp6c() { return not_available("stop_dhcp6c"); }
int start_dhcp6s() { return not_available("start_dhcp6s"); }
int stop_dhcp6s() { return not_available("stop_dhcp6s"); }
int start_ipv6() { return not_available("start_ipv6"); }
int stop_ipv6() { return not_available("stop_ipv6"); }
int start_radvd() { return not_available("start_radvd"); }
int stop_radvd() { return not_available("stop_radvd"); }
int restart_radvd() { return not_available("restart_radvd"); }
int ddns_success_main(int, char **) { return not_available("ddns_success_main"); }
int start_ddns() { return not_available("start_ddns"); }
int stop_ddns() { return not_available("stop_ddns"); }
