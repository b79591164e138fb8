// The service table: every service this program knows, in listing order,
// with the operations it offers and the settings and daemon that decide
// whether a plain start is needed.
#include <iterator>

#include "service/service.h"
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

// Settings whose change makes a start necessary, and the daemon whose
// absence does.
const char *ftpsrv_deps() {
  // Names go in one string, parted by single spaces with none at either end; keep that form when
  // adding one. There are 13 here: eleven of the service's own and two that begin with samba3_, so
  // an edit to the samba3 users or shares also makes an ftpsrv start necessary. If proftpd_port
  // goes from 21 to 2121, that one difference is enough. A setting the daemon depends on but that
  // is not listed would not count as a change, and a plain start could then leave the old
  // configuration running.
  return "proftpd_acctserverport proftpd_authserverip proftpd_enable proftpd_anon_subdir proftpd_authserverport proftpd_anon proftpd_port proftpd_anon_dir proftpd_rad proftpd_wan proftpd_sharedkey samba3_users samba3_shares";
}
// The process name, not the service name: the row is called ftpsrv, the daemon proftpd. The two
// must not be mixed up, because a name that no process bears makes the daemon look absent and a
// start look necessary each time.
const char *ftpsrv_proc() { return "proftpd"; }
// A single key, so the string has no separator. Switching warn_enabled on or off is the one
// settings change that calls for a start; other settings the notifier may come to use have to be
// added here before a change to them counts.
const char *notifier_deps() { return "warn_enabled"; }
// Here the daemon and the service share one name. The row leaves its restart field null, unlike
// ftpsrv and snmp, which bring a restart handler of their own.
const char *notifier_proc() { return "notifier"; }
// Covers the switch, the three descriptive fields (location, contact, name) and the two community
// strings. Editing just the contact therefore makes a start necessary, as much as switching the
// service on does.
const char *snmp_deps() {
  return "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity snmpd_rwcommunity";
}
// With a trailing d, unlike the service name snmp in the table. What is looked for is the running
// process, so this string has to follow the binary if that is ever replaced.
const char *snmp_proc() { return "snmpd"; }
const char *sshd_deps() {
  // Seven keys of its own and two shared ones. http_username and http_passwd are in the list so
  // that a changed router login reaches this service too: after a password change a plain start is
  // needed although no sshd_ key differs. The host key and the authorized keys count in the same
  // way, so storing a new one is a change like a new port.
  return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}
// The SSH server here is dropbear, so that is the process whose absence matters. Looking for sshd
// instead would find nothing while dropbear runs, and a start would seem necessary each time.
const char *sshd_proc() { return "dropbear"; }
// Two daemons' switches in one list: klogd_enable stands beside the two syslogd_ keys, so turning
// kernel logging on or off is also a reason to start the syslog service.
const char *syslog_deps() { return "syslogd_enable syslogd_rem_ip klogd_enable"; }
// Names syslogd alone. The settings above also hold klogd_enable, but a klogd that has died while
// syslogd still runs does not show up through this name; its absence is no reason for a start.
const char *syslog_proc() { return "syslogd"; }
// Shares http_username and http_passwd with the sshd list. One password change therefore touches
// both services, and a renamed login key has to be changed in both strings.
const char *telnetd_deps() { return "telnetd_enable http_username http_passwd"; }
// Same word as the service name, so the row telnetd and its process can be matched directly; that
// does not hold for ftpsrv, snmp, sshd, syslog or vncrepeater.
const char *telnetd_proc() { return "telnetd"; }
// wan_proto is not a key of this service but belongs here all the same: when the WAN changes its
// type, say from dhcp to pppoe, a start is necessary even though both ttraff_ keys stay as they
// were.
const char *ttraff_deps() { return "ttraff_enable ttraff_iface wan_proto"; }
// Together with the list above this gives two separate reasons for a start: one of the three
// settings differs, or no ttraff process is there. Either is enough without the other.
const char *ttraff_proc() { return "ttraff"; }
// The key prefix is vncr_, shorter than the service name, so a search for vncrepeater_ among the
// settings finds nothing. Only the switch is listed.
const char *vncrepeater_deps() { return "vncr_enable"; }
// The process is called plain repeater, without the vnc of the service name. Taking the row's name
// for it would make a running daemon look absent.
const char *vncrepeater_proc() { return "repeater"; }
// The one service here with a settings list but no daemon: its row has null in the proc field,
// since there is no process name to look for. That leaves a changed pptp_pass as the only reason
// this row can give for a start.
const char *vpn_modules_deps() { return "pptp_pass"; }
// Lists the switch alone. As with the other lists, the function itself goes into the table, not
// its result: the row holds the address of wol_deps, and the string is fetched when someone calls
// it. A null in that field means the row names no settings.
const char *wol_deps() { return "wol_enable"; }
// Returns a string literal, as the other functions of this group do, so the pointer stays valid
// for the whole run and the caller must not free or write to it. The functions stand above the
// table because its initializer can only name what is already declared.
const char *wol_proc() { return "wol"; }

namespace {

// name, start, deps, proc, stop, main, restart
constexpr service_entry table[] = {
    {"3g", nullptr, nullptr, nullptr, stop_3g, nullptr, nullptr},
    {"addpppoeconnected", nullptr, nullptr, nullptr, nullptr, addpppoeconnected_main, nullptr},
    {"addpppoetime", nullptr, nullptr, nullptr, nullptr, addpppoetime_main, nullptr},
    {"beep", nullptr, nullptr, nullptr, nullptr, beep_main, nullptr},
    {"bonding", start_bonding, nullptr, nullptr, stop_bonding, nullptr, nullptr},
    {"bridgesif", start_bridgesif, nullptr, nullptr, stop_bridgesif, nullptr, nullptr},
    {"bridging", start_bridging, nullptr, nullptr, stop_bridging, nullptr, nullptr},
    {"check_bootfails", start_check_bootfails, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"check_sierradirectip", start_check_sierradirectip, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"check_sierrappp", start_check_sierrappp, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"checkhostapd", start_checkhostapd, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"checkwanip", nullptr, nullptr, nullptr, nullptr, checkwanip_main, nullptr},
    {"chilli", start_chilli, nullptr, nullptr, stop_chilli, nullptr, restart_chilli},
    {"config_vlan", start_config_vlan, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"configurewifi", start_configurewifi, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"conntrack", start_conntrack, nullptr, nullptr, stop_conntrack, nullptr, nullptr},
    {"crashtest", start_crashtest, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"cron", start_cron, nullptr, nullptr, stop_cron, nullptr, nullptr},
    {"ddns_success", nullptr, nullptr, nullptr, nullptr, ddns_success_main, nullptr},
    {"ddns", start_ddns, nullptr, nullptr, stop_ddns, nullptr, nullptr},
    {"deconfigurewifi", start_deconfigurewifi, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"defaults", start_defaults, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"delpppoeconnected", nullptr, nullptr, nullptr, nullptr, delpppoeconnected_main, nullptr},
    {"detectdrivers", start_detectdrivers, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"devinit", start_devinit, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"devinit_arch", start_devinit_arch, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"dhcp6c_state", nullptr, nullptr, nullptr, nullptr, dhcp6c_state_main, nullptr},
    {"dhcp6c", start_dhcp6c, nullptr, nullptr, stop_dhcp6c, nullptr, nullptr},
    {"dhcp6s", start_dhcp6s, nullptr, nullptr, stop_dhcp6s, nullptr, nullptr},
    {"dhcpc", nullptr, nullptr, nullptr, stop_dhcpc, dhcpc_main, nullptr},
    {"dhcpc_tv", nullptr, nullptr, nullptr, nullptr, dhcpc_tv_main, nullptr},
    {"dhcpfwd", start_dhcpfwd, nullptr, nullptr, stop_dhcpfwd, nullptr, nullptr},
    {"disconnected_pppoe", nullptr, nullptr, nullptr, nullptr, disconnected_pppoe_main, nullptr},
    {"dns_clear_resolv", start_dns_clear_resolv, nullptr, nullptr, stop_dns_clear_resolv, nullptr, nullptr},
    {"restart_dns", nullptr, nullptr, nullptr, nullptr, restart_dns_main, nullptr},
    {"dnsmasq", start_dnsmasq, nullptr, nullptr, stop_dnsmasq, nullptr, restart_dnsmasq},
    {"drivers", start_drivers, nullptr, nullptr, stop_drivers, nullptr, nullptr},
    {"drivers_net", start_drivers_net, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"duallink", start_duallink, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"filter", nullptr, nullptr, nullptr, nullptr, filter_main, nullptr},
    {"filtersync", nullptr, nullptr, nullptr, nullptr, filtersync_main, nullptr},
    {"firewall", start_firewall, nullptr, nullptr, stop_firewall, nullptr, nullptr},
    {"force_to_dial", start_force_to_dial, nullptr, nullptr, stop_force_to_dial, nullptr, nullptr},
    {"freeradius", start_freeradius, nullptr, nullptr, stop_freeradius, nullptr, restart_freeradius},
    {"ftpsrv", start_ftpsrv, ftpsrv_deps, ftpsrv_proc, stop_ftpsrv, nullptr, restart_ftpsrv},
    {"gen_radius_cert", start_gen_radius_cert, nullptr, nullptr, stop_gen_radius_cert, nullptr, nullptr},
    {"get_nfmark", nullptr, nullptr, nullptr, nullptr, get_nfmark_main, nullptr},
    {"get_wanface", nullptr, nullptr, nullptr, nullptr, get_wanface_main, nullptr},
    {"get_wanip", nullptr, nullptr, nullptr, nullptr, get_wanip_main, nullptr},
    {"getbridge", nullptr, nullptr, nullptr, nullptr, getbridge_main, nullptr},
    {"getipmask", nullptr, nullptr, nullptr, nullptr, getipmask_main, nullptr},
    {"getmask", nullptr, nullptr, nullptr, nullptr, getmask_main, nullptr},
    {"gpio", nullptr, nullptr, nullptr, nullptr, gpio_main, nullptr},
    {"hb_connect", nullptr, nullptr, nullptr, nullptr, hb_connect_main, nullptr},
    {"hb_disconnect", nullptr, nullptr, nullptr, nullptr, hb_disconnect_main, nullptr},
    // The login client has one stop, whichever way it was started.
    {"heartbeat_boot", start_heartbeat_boot, nullptr, nullptr, stop_heartbeat, nullptr, nullptr},
    {"heartbeat_redial", start_heartbeat_redial, nullptr, nullptr, stop_heartbeat, nullptr, nullptr},
    {"heartbeat", nullptr, nullptr, nullptr, stop_heartbeat, nullptr, nullptr},
    {"hostapdwan", start_hostapdwan, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"hostname", start_hostname, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"hotplug_block", start_hotplug_block, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"hotplug_net", start_hotplug_net, nullptr, nullptr, stop_hotplug_net, nullptr, nullptr},
    {"hotplug_usb", start_hotplug_usb, nullptr, nullptr, stop_hotplug_usb, nullptr, nullptr},
    {"httpd", start_httpd, nullptr, nullptr, stop_httpd, nullptr, nullptr},
    {"hwmon", start_hwmon, nullptr, nullptr, stop_hwmon, nullptr, nullptr},
    {"igmprt", start_igmprt, nullptr, nullptr, stop_igmprt, nullptr, nullptr},
    {"init_restart", start_init_restart, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"init_start", start_init_start, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"init_stop", start_init_stop, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"ipdown", nullptr, nullptr, nullptr, nullptr, ipdown_main, nullptr},
    {"ipfmt", nullptr, nullptr, nullptr, nullptr, ipfmt_main, nullptr},
    {"iptqueue", start_iptqueue, nullptr, nullptr, stop_iptqueue, nullptr, nullptr},
    {"ipup", nullptr, nullptr, nullptr, nullptr, ipup_main, nullptr},
    {"ipv6", start_ipv6, nullptr, nullptr, stop_ipv6, nullptr, nullptr},
    {"jffs2", start_jffs2, nullptr, nullptr, stop_jffs2, nullptr, nullptr},
    {"l2tp_boot", start_l2tp_boot, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"l2tp_redial", start_l2tp_redial, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"l2tp", nullptr, nullptr, nullptr, stop_l2tp, nullptr, nullptr},
    {"lan", start_lan, nullptr, nullptr, stop_lan, nullptr, nullptr},
    {"ledtracking", nullptr, nullptr, nullptr, nullptr, ledtracking_main, nullptr},
    {"loadfwmodules", start_loadfwmodules, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"mesh_params", nullptr, nullptr, nullptr, nullptr, mesh_params_main, nullptr},
    {"mkfiles", start_mkfiles, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"modules", start_modules, nullptr, nullptr, stop_modules, nullptr, nullptr},
    {"modules_wait", start_modules_wait, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"notifier", start_notifier, notifier_deps, notifier_proc, stop_notifier, nullptr, nullptr},
    {"nstxd", start_nstxd, nullptr, nullptr, stop_nstxd, nullptr, nullptr},
    {"ntpc", nullptr, nullptr, nullptr, stop_ntpc, nullptr, nullptr},
    {"nvram", start_nvram, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"olsrd", start_olsrd, nullptr, nullptr, stop_olsrd, nullptr, nullptr},
    {"openvpn", start_openvpn, nullptr, nullptr, stop_openvpn, nullptr, nullptr},
    {"openvpnserver", start_openvpnserver, nullptr, nullptr, stop_openvpnserver, nullptr, nullptr},
    {"openvpnserversys", start_openvpnserversys, nullptr, nullptr, stop_openvpnserversys, nullptr, nullptr},
    {"openvpnserverwan", start_openvpnserverwan, nullptr, nullptr, stop_openvpnserverwan, nullptr, nullptr},
    {"openvpn_wandone", nullptr, nullptr, nullptr, stop_openvpn_wandone, nullptr, nullptr},
    {"overclocking", start_overclocking, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"post_sysinit", start_post_sysinit, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"pppmodules", start_pppmodules, nullptr, nullptr, stop_pppmodules, nullptr, nullptr},
    {"pppoerelay", start_pppoerelay, nullptr, nullptr, stop_pppoerelay, nullptr, nullptr},
    {"pppoeserver", start_pppoeserver, nullptr, nullptr, stop_pppoeserver, nullptr, nullptr},
    {"pppoe", nullptr, nullptr, nullptr, stop_pppoe, nullptr, nullptr},
    {"pppoe_dual", nullptr, nullptr, nullptr, stop_pppoe_dual, nullptr, nullptr},
    {"pptpd", start_pptpd, nullptr, nullptr, stop_pptpd, pptpd_main, nullptr},
    {"pptp", nullptr, nullptr, nullptr, stop_pptp, nullptr, nullptr},
    {"process_monitor", start_process_monitor, nullptr, nullptr, stop_process_monitor, nullptr, nullptr},
    {"qos", start_qos, nullptr, nullptr, stop_qos, nullptr, nullptr},
    {"quagga_writememory", start_quagga_writememory, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"radio_off", start_radio_off, nullptr, nullptr, stop_radio_off, nullptr, nullptr},
    {"radio_off_0", start_radio_off_0, nullptr, nullptr, stop_radio_off_0, nullptr, nullptr},
    {"radio_off_1", start_radio_off_1, nullptr, nullptr, stop_radio_off_1, nullptr, nullptr},
    {"radio_off_2", start_radio_off_2, nullptr, nullptr, stop_radio_off_2, nullptr, nullptr},
    {"radio_on", start_radio_on, nullptr, nullptr, stop_radio_on, nullptr, nullptr},
    {"radio_on_0", start_radio_on_0, nullptr, nullptr, stop_radio_on_0, nullptr, nullptr},
    {"radio_on_1", start_radio_on_1, nullptr, nullptr, stop_radio_on_1, nullptr, nullptr},
    {"radio_on_2", start_radio_on_2, nullptr, nullptr, stop_radio_on_2, nullptr, nullptr},
    {"radio_timer", start_radio_timer, nullptr, nullptr, stop_radio_timer, nullptr, nullptr},
    {"radvd", start_radvd, nullptr, nullptr, stop_radvd, nullptr, restart_radvd},
    {"redial", start_redial, nullptr, nullptr, stop_redial, nullptr, nullptr},
    {"reset_bootfails", start_reset_bootfails, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"resetbutton", start_resetbutton, nullptr, nullptr, stop_resetbutton, nullptr, nullptr},
    {"restarthostapd", start_restarthostapd, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"restarthostapd_ifneeded", start_restarthostapd_ifneeded, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"restore_defaults", start_restore_defaults, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"run_rc_shutdown", start_run_rc_shutdown, nullptr, nullptr, stop_run_rc_shutdown, nullptr, nullptr},
    {"run_rc_startup", start_run_rc_startup, nullptr, nullptr, stop_run_rc_startup, nullptr, nullptr},
    {"run_rc_usb", start_run_rc_usb, nullptr, nullptr, stop_run_rc_usb, nullptr, nullptr},
    {"samba3", start_samba3, nullptr, nullptr, stop_samba3, nullptr, restart_samba3},
    {"ses_led_control", start_ses_led_control, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"set_routes", start_set_routes, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"setpasswd", nullptr, nullptr, nullptr, nullptr, setpasswd_main, nullptr},
    {"setportprio", nullptr, nullptr, nullptr, nullptr, setportprio_main, nullptr},
    {"setup_vlans", start_setup_vlans, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"setuserpasswd", nullptr, nullptr, nullptr, nullptr, setuserpasswd_main, nullptr},
    {"sfe", start_sfe, nullptr, nullptr, stop_sfe, nullptr, nullptr},
    {"site_survey", nullptr, nullptr, nullptr, nullptr, site_survey_main, nullptr},
    {"snmp", start_snmp, snmp_deps, snmp_proc, stop_snmp, nullptr, restart_snmp},
    {"splashd", start_splashd, nullptr, nullptr, stop_splashd, nullptr, nullptr},
    {"sshd", start_sshd, sshd_deps, sshd_proc, stop_sshd, nullptr, nullptr},
    {"stabridge", start_stabridge, nullptr, nullptr, stop_stabridge, nullptr, nullptr},
    {"supplicant", nullptr, nullptr, nullptr, nullptr, supplicant_main, nullptr},
    {"sysctl_cleanup", start_sysctl_cleanup, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"sysctl_config", start_sysctl_config, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"sysinit", start_sysinit, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"syslog", start_syslog, syslog_deps, syslog_proc, stop_syslog, nullptr, nullptr},
    {"telnetd", start_telnetd, telnetd_deps, telnetd_proc, stop_telnetd, nullptr, nullptr},
    {"ttraff", start_ttraff, ttraff_deps, ttraff_proc, stop_ttraff, nullptr, nullptr},
    {"upnp", start_upnp, nullptr, nullptr, stop_upnp, nullptr, nullptr},
    {"vhtcaps", nullptr, nullptr, nullptr, nullptr, vhtcaps_main, nullptr},
    {"vifs", start_vifs, nullptr, nullptr, stop_vifs, nullptr, nullptr},
    {"vlantagging", start_vlantagging, nullptr, nullptr, stop_vlantagging, nullptr, nullptr},
    {"vncrepeater", start_vncrepeater, vncrepeater_deps, vncrepeater_proc, stop_vncrepeater, nullptr, nullptr},
    {"vpn_modules", start_vpn_modules, vpn_modules_deps, nullptr, stop_vpn_modules, nullptr, nullptr},
    {"wan_boot", start_wan_boot, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"wan_redial", start_wan_redial, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"wan_service", start_wan_service, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"wanup", start_wanup, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"wan", nullptr, nullptr, nullptr, stop_wan, nullptr, nullptr},
    {"watchdog", start_watchdog, nullptr, nullptr, stop_watchdog, nullptr, nullptr},
    {"wifi_drivers", start_wifi_drivers, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"wifidog", start_wifidog, nullptr, nullptr, stop_wifidog, nullptr, nullptr},
    {"wland", start_wland, nullptr, nullptr, stop_wland, nullptr, nullptr},
    {"wlconf", start_wlconf, nullptr, nullptr, stop_wlconf, nullptr, nullptr},
    {"wol", start_wol, wol_deps, wol_proc, stop_wol, nullptr, nullptr},
    {"zebra", start_zebra, nullptr, nullptr, stop_zebra, nullptr, nullptr},
};

// Checked by the compiler, so a row dropped or doubled by accident stops the build. Adding or
// removing a service on purpose means changing this number in the same edit: one new row makes
// 165. It guards the count only. Two rows with the same name, or a handler put in the wrong field,
// pass unnoticed; for the latter note that start, stop and restart handlers have the same
// signature, so the compiler cannot tell them apart by type.
static_assert(std::size(table) == 164);

}  // namespace

// The way out for a table that is otherwise private to this source file. The array converts to a
// span that takes its length, 164, from the array type, so no count has to be passed along.
// Nothing is copied: the span points at the constant array itself, which lives as long as the
// program, so callers may keep the span or a pointer to one of its entries. Entries are const and
// are read in the order written above, which is only roughly alphabetical (ddns_success stands
// before ddns), so a binary search by name would go wrong.
std::span<const service_entry> service_table() { return table; }
