// Handlers of the uplink by connection type, its client events, redial
// and link checks, IPv6 and dynamic DNS.
#pragma once

// WAN bring-up by connection type.
int start_wan_boot();
int start_wan_redial();

// WAN-up completion and teardown.
int start_duallink();
int start_wan_service();
int start_wanup();
int stop_wan();

// Connection event handlers.
int stop_dhcpc();
int dhcpc_main(int argc, char **argv);
int disconnected_pppoe_main(int argc, char **argv);
int hb_connect_main(int argc, char **argv);
int hb_disconnect_main(int argc, char **argv);
int ipdown_main(int argc, char **argv);
int ipup_main(int argc, char **argv);

// Redial, heartbeat login and link checks.
int start_check_sierradirectip();
int start_check_sierrappp();
int checkwanip_main(int argc, char **argv);
int start_force_to_dial();
int stop_force_to_dial();
int start_heartbeat_boot();
int stop_heartbeat();
int start_heartbeat_redial();
int start_redial();
int stop_redial();

// IPv6 services.
int dhcp6c_state_main(int argc, char **argv);
int start_dhcp6c();
int stop_dhcp6c();
int start_dhcp6s();
int stop_dhcp6s();
int start_ipv6();
int stop_ipv6();
int start_radvd();
int stop_radvd();
int restart_radvd();

// Dynamic DNS.
int ddns_success_main(int argc, char **argv);
int start_ddns();
int stop_ddns();

// PPP, tunnel and modem connections.
int stop_3g();
int start_l2tp_boot();
int start_l2tp_redial();
int stop_l2tp();
int start_pppmodules();
int stop_pppmodules();
int stop_pppoe();
int stop_pppoe_dual();
int stop_pptp();
