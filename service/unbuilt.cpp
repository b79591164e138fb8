// Handlers whose services are not in this build yet. Each one says so on
// standard error and fails, so that a call reaches a clear message instead
// of a missing symbol. One block per room: a room that gets its handlers
// deletes its block.
#include <cstdio>

#include "system/system.h"
#include "network/lan/lan.h"
#include "network/wan/wan.h"
#include "network/dns/dns.h"
#include "firewall/firewall.h"
#include "qos/qos.h"
#include "wireless/wireless.h"
#include "services/vpn/vpn.h"
#include "services/hotspot/hotspot.h"
#include "services/misc/misc.h"

namespace {

// Takes the handler's name as text because it cannot find out its caller. Each stub therefore
// repeats its own name as a literal, and a stub that is copied or renamed needs both places
// changed, or the message names the wrong handler. Being in the unnamed namespace, the helper is
// private to this file, while the stubs below are not: the table takes their addresses from
// another source file.
int not_available(const char *handler) {
  // The name printed is the handler's, not the service's: a call that reaches start_cron prints
  // "start_cron: not available in this build". Standard error keeps the line out of output that a
  // script captures from standard output.
  std::fprintf(stderr, "%s: not available in this build\n", handler);
  // Nonzero, so a caller that checks the result does not take the service for started or stopped.
  return -1;
}

}  // namespace

// ---- system/ ----------------------------------------------------------------

int start_hotplug_block() { return not_available("start_hotplug_block"); }
// Takes no argument and does nothing but report, so it can be called any number of times and in
// any order; the same goes for the other start and stop stubs.
int start_hotplug_usb() { return not_available("start_hotplug_usb"); }
int start_jffs2() { return not_available("start_jffs2"); }
// A stop fails just like a start, even though there is nothing running to be stopped. Code that
// stops a service first and gives up on a failure will not get past this.
int stop_jffs2() { return not_available("stop_jffs2"); }
int start_run_rc_shutdown() { return not_available("start_run_rc_shutdown"); }
int start_run_rc_startup() { return not_available("start_run_rc_startup"); }
int start_run_rc_usb() { return not_available("start_run_rc_usb"); }
// Reached by more than its table row: the hotspot's provider mode calls stop_cron at its beginning
// and start_cron at its end. It ignores both results, so with these two stubs it prints two
// messages and carries on.
int start_cron() { return not_available("start_cron"); }
int stop_cron() { return not_available("stop_cron"); }
int start_process_monitor() { return not_available("start_process_monitor"); }
int stop_process_monitor() { return not_available("stop_process_monitor"); }
int start_syslog() { return not_available("start_syslog"); }
int stop_syslog() { return not_available("stop_syslog"); }
int start_watchdog() { return not_available("start_watchdog"); }
int stop_watchdog() { return not_available("stop_watchdog"); }

// ---- network/wan/ -----------------------------------------------------------

int start_wan_dialled(std::string_view, int) { return not_available("start_wan_dialled"); }
// Has no row in the service table, nor has start_wan_dialled above, so "service NAME start" cannot
// reach either; they answer direct calls from other code. The parameters must keep the declared
// types: with a different list this would be another overload, and the declared function would
// still lack a definition.
int start_pppoe_dual_connection(int) { return not_available("start_pppoe_dual_connection"); }
int start_check_sierradirectip() { return not_available("start_check_sierradirectip"); }
int start_check_sierrappp() { return not_available("start_check_sierrappp"); }
// The shape of a main handler: it gets the argument count and vector, where start and stop get
// nothing. Both stay unnamed because they are not read, so the answer is the same whatever the
// arguments.
int checkwanip_main(int, char **) { return not_available("checkwanip_main"); }
int start_force_to_dial() { return not_available("start_force_to_dial"); }
int start_heartbeat_boot() { return not_available("start_heartbeat_boot"); }
// Serves three rows of the table: heartbeat_boot, heartbeat_redial and heartbeat. Whichever of
// them is stopped, the message names stop_heartbeat.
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
// The radvd row fills its restart field, so it needs a third stub next to start and stop; without
// it the table would refer to a function that nobody defines.
int restart_radvd() { return not_available("restart_radvd"); }
int ddns_success_main(int, char **) { return not_available("ddns_success_main"); }
int start_ddns() { return not_available("start_ddns"); }
int stop_ddns() { return not_available("stop_ddns"); }
// The 3g row offers a stop and nothing else, hence no start stub beside it. The same holds for
// stop_pppoe, stop_pppoe_dual and stop_pptp further down.
int stop_3g() { return not_available("stop_3g"); }
int start_l2tp_boot() { return not_available("start_l2tp_boot"); }
int start_l2tp_redial() { return not_available("start_l2tp_redial"); }
// Belongs to the row l2tp, while the two starts above belong to l2tp_boot and l2tp_redial, which
// have no stop of their own.
int stop_l2tp() { return not_available("stop_l2tp"); }
int start_pppmodules() { return not_available("start_pppmodules"); }
int stop_pppmodules() { return not_available("stop_pppmodules"); }
int stop_pppoe() { return not_available("stop_pppoe"); }
int stop_pppoe_dual() { return not_available("stop_pppoe_dual"); }
int stop_pptp() { return not_available("stop_pptp"); }

// ---- firewall/ --------------------------------------------------------------

// Access restrictions: nothing restricts and no group chain is written yet.
bool any_group_restricts() { return false; }
// The one stub that stays silent: it returns nothing, so it has no way to report a failure. The
// rule set comes in by reference and is left exactly as the caller built it, which agrees with
// any_group_restricts answering false.
void build_group_chains(fw_ruleset &, std::string_view) {}
// Reachable through the main field only; the filter row has neither start nor stop.
int filter_main(int, char **) { return not_available("filter_main"); }
int filtersync_main(int, char **) { return not_available("filtersync_main"); }
int start_conntrack() { return not_available("start_conntrack"); }
int get_nfmark_main(int, char **) { return not_available("get_nfmark_main"); }
int start_iptqueue() { return not_available("start_iptqueue"); }
int stop_iptqueue() { return not_available("stop_iptqueue"); }
int start_sfe() { return not_available("start_sfe"); }
int stop_sfe() { return not_available("stop_sfe"); }

// ---- qos/ -------------------------------------------------------------------

int start_qos() { return not_available("start_qos"); }
int stop_qos() { return not_available("stop_qos"); }

// ---- wireless/ --------------------------------------------------------------

int start_configurewifi() { return not_available("start_configurewifi"); }
int start_deconfigurewifi() { return not_available("start_deconfigurewifi"); }
int start_wifi_drivers() { return not_available("start_wifi_drivers"); }
// A main handler among start stubs: the supplicant row leaves its other fields null.
int supplicant_main(int, char **) { return not_available("supplicant_main"); }
int start_checkhostapd() { return not_available("start_checkhostapd"); }
int start_restarthostapd() { return not_available("start_restarthostapd"); }
int start_restarthostapd_ifneeded() { return not_available("start_restarthostapd_ifneeded"); }
int site_survey_main(int, char **) { return not_available("site_survey_main"); }
int mesh_params_main(int, char **) { return not_available("mesh_params_main"); }
int start_radio_off() { return not_available("start_radio_off"); }
// A start handler takes no argument, so the radio's number has to be part of the function name.
// That is why on and off each have four handlers, one without a number and three for 0 to 2, each
// with its own row.
int start_radio_off_0() { return not_available("start_radio_off_0"); }
int start_radio_off_1() { return not_available("start_radio_off_1"); }
int start_radio_off_2() { return not_available("start_radio_off_2"); }
int start_radio_on() { return not_available("start_radio_on"); }
int start_radio_on_0() { return not_available("start_radio_on_0"); }
int start_radio_on_1() { return not_available("start_radio_on_1"); }
int start_radio_on_2() { return not_available("start_radio_on_2"); }
int vhtcaps_main(int, char **) { return not_available("vhtcaps_main"); }
int start_wland() { return not_available("start_wland"); }
int stop_wland() { return not_available("stop_wland"); }
int start_vifs() { return not_available("start_vifs"); }
int stop_vifs() { return not_available("stop_vifs"); }

// ---- services/vpn/ ----------------------------------------------------------

int start_openvpn() { return not_available("start_openvpn"); }
int stop_openvpn() { return not_available("stop_openvpn"); }
// Its row has only a stop, so this stub has no start to go with it.
int stop_openvpn_wandone() { return not_available("stop_openvpn_wandone"); }
int start_openvpnserver() { return not_available("start_openvpnserver"); }
int stop_openvpnserver() { return not_available("stop_openvpnserver"); }
int start_openvpnserversys() { return not_available("start_openvpnserversys"); }
int stop_openvpnserversys() { return not_available("stop_openvpnserversys"); }
int start_openvpnserverwan() { return not_available("start_openvpnserverwan"); }
int stop_openvpnserverwan() { return not_available("stop_openvpnserverwan"); }
int addpppoeconnected_main(int, char **) { return not_available("addpppoeconnected_main"); }
int addpppoetime_main(int, char **) { return not_available("addpppoetime_main"); }
int delpppoeconnected_main(int, char **) { return not_available("delpppoeconnected_main"); }
int start_pppoerelay() { return not_available("start_pppoerelay"); }
int stop_pppoerelay() { return not_available("stop_pppoerelay"); }
int start_pppoeserver() { return not_available("start_pppoeserver"); }
int stop_pppoeserver() { return not_available("stop_pppoeserver"); }
int start_pptpd() { return not_available("start_pptpd"); }
int stop_pptpd() { return not_available("stop_pptpd"); }
// pptpd is the one row that offers both a start and a main, so it takes three stubs.
int pptpd_main(int, char **) { return not_available("pptpd_main"); }
int start_vpn_modules() { return not_available("start_vpn_modules"); }
int stop_vpn_modules() { return not_available("stop_vpn_modules"); }

// ---- services/hotspot/ ------------------------------------------------------

int start_chilli() { return not_available("start_chilli"); }
int stop_chilli() { return not_available("stop_chilli"); }
int restart_chilli() { return not_available("restart_chilli"); }
int start_splashd() { return not_available("start_splashd"); }
int stop_splashd() { return not_available("stop_splashd"); }
int start_wifidog() { return not_available("start_wifidog"); }
int stop_wifidog() { return not_available("stop_wifidog"); }
int start_freeradius() { return not_available("start_freeradius"); }
int stop_freeradius() { return not_available("stop_freeradius"); }
int restart_freeradius() { return not_available("restart_freeradius"); }
int start_gen_radius_cert() { return not_available("start_gen_radius_cert"); }

// ---- services/misc/ ---------------------------------------------------------

int start_ftpsrv() { return not_available("start_ftpsrv"); }
int stop_ftpsrv() { return not_available("stop_ftpsrv"); }
// Fills the restart field of the ftpsrv row, as restart_samba3 and restart_snmp do for theirs.
int restart_ftpsrv() { return not_available("restart_ftpsrv"); }
int start_samba3() { return not_available("start_samba3"); }
int stop_samba3() { return not_available("stop_samba3"); }
int restart_samba3() { return not_available("restart_samba3"); }
int setpasswd_main(int, char **) { return not_available("setpasswd_main"); }
int setuserpasswd_main(int, char **) { return not_available("setuserpasswd_main"); }
int start_sshd() { return not_available("start_sshd"); }
int stop_sshd() { return not_available("stop_sshd"); }
int start_telnetd() { return not_available("start_telnetd"); }
int stop_telnetd() { return not_available("stop_telnetd"); }
int start_olsrd() { return not_available("start_olsrd"); }
int stop_olsrd() { return not_available("stop_olsrd"); }
// A single action rather than a daemon: the row has a start and no stop.
int start_quagga_writememory() { return not_available("start_quagga_writememory"); }
int start_zebra() { return not_available("start_zebra"); }
int stop_zebra() { return not_available("stop_zebra"); }
int start_nstxd() { return not_available("start_nstxd"); }
int stop_nstxd() { return not_available("stop_nstxd"); }
// The ntpc row names only this stop; no start is offered under that name.
int stop_ntpc() { return not_available("stop_ntpc"); }
int start_snmp() { return not_available("start_snmp"); }
int stop_snmp() { return not_available("stop_snmp"); }
int restart_snmp() { return not_available("restart_snmp"); }
int start_vncrepeater() { return not_available("start_vncrepeater"); }
int stop_vncrepeater() { return not_available("stop_vncrepeater"); }
int start_wol() { return not_available("start_wol"); }
int stop_wol() { return not_available("stop_wol"); }
