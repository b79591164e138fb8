// Handlers of this room whose services are not in this build yet. Each one
// says so on standard error and fails (not_available). A handler that gets
// built replaces its line here.
#include "network/wan/wan.h"
#include "platform/service_call.h"

int start_wan_dialled(std::string_view, int) { return not_available("start_wan_dialled"); }
int start_pppoe_dual_connection(int) { return not_available("start_pppoe_dual_connection"); }
int start_check_sierradirectip() { return not_available("start_check_sierradirectip"); }
int start_check_sierrappp() { return not_available("start_check_sierrappp"); }
int checkwanip_main(int, char **) { return not_available("checkwanip_main"); }
int start_force_to_dial() { return not_available("start_force_to_dial"); }
int start_heartbeat_boot() { return not_available("start_heartbeat_boot"); }
int stop_heartbeat() { return not_available("stop_heartbeat"); }
int start_heartbeat_redial() { return not_available("start_heartbeat_redial"); }
int start_redial() { return not_available("start_redial"); }
int stop_redial() { return not_available("stop_redial"); }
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
int stop_3g() { return not_available("stop_3g"); }
int start_l2tp_boot() { return not_available("start_l2tp_boot"); }
int start_l2tp_redial() { return not_available("start_l2tp_redial"); }
int stop_l2tp() { return not_available("stop_l2tp"); }
int start_pppmodules() { return not_available("start_pppmodules"); }
int stop_pppmodules() { return not_available("stop_pppmodules"); }
int stop_pppoe() { return not_available("stop_pppoe"); }
int stop_pppoe_dual() { return not_available("stop_pppoe_dual"); }
int stop_pptp() { return not_available("stop_pptp"); }
