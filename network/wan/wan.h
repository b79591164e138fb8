// Handlers of the uplink by connection type, its client events, redial
// and link checks, IPv6 and dynamic DNS.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/checks.h"

// WAN bring-up by connection type.
int start_wan_boot();
int start_wan_redial();
void start_wan_connection(int redial);
// True when a wireless interface is in station mode (it carries the WAN).
bool wan_is_station();
// udhcpc on ifname; empty pidfile and script mean the main client's
// /var/run/udhcpc.pid and /tmp/dhcpc.
void start_dhcp_client(std::string_view ifname, std::string_view pidfile = {},
                       std::string_view script = {});
// The argument vector start_dhcp_client runs, from the settings; empty when
// a setting it needs fails its check.
std::vector<std::string> dhcp_client_argv(std::string_view ifname, std::string_view pidfile,
                                          std::string_view script);
// The MTU rules by connection type: may store mtu_enable and wan_mtu.
void settle_wan_mtu(std::string_view proto);
// The bring-up step of a dialled type ("pppoe", "pppoe_dual", "pptp",
// "l2tp", "3g"), and the PPPoE half of dual access.
int start_wan_dialled(std::string_view proto, int redial);
int start_pppoe_dual_connection(int redial);

// WAN-up completion and teardown.
void wan_done(std::string_view ifname);
void ipv6_tunnel_down(std::string_view ifname);
void ipv6in4_tunnel_up(std::string_view ifname);
// True when the two address/mask pairs overlap (the WAN address lies in
// the LAN's net or the LAN address in the WAN's).
bool wan_lan_clash(std::string_view wan_ip, std::string_view wan_mask, std::string_view lan_ip,
                   std::string_view lan_mask);
int start_duallink();
int start_wan_service();
int start_wanup();
int stop_wan();
// The Sierra direct-IP modem's hang-up script on `3gcontrol`.
void hangup_sierra_modem();

// The mobile modem: the modem table (one line per USB id, see
// data/wan/usb_modems) and its first listed device on the bus.
struct usb_modem_entry {
  std::string usb_id;      // "12d1:1001", lower-case hex
  int control = -1;        // the serial port for AT commands, counted from 0
  bool hso = false;        // a network interface of its own: not dialled
  int data = -1;           // the serial port pppd dials on
  std::string data_kind;   // instead of a port: "qmi", "sierradirectip", "mbim"
  std::string variant;     // 3gnmvariant, empty for none
  std::string modeswitch;  // the CD-ROM mode's way out: "eject", "huawei", ...
};
std::vector<usb_modem_entry> parse_modem_table(std::string_view text);
struct usb_modem_found {
  std::string usb_id, control, data, variant, modeswitch;
};
// The first device below root (a /sys/bus/usb/devices tree) whose id the
// table lists, with its ports as /dev paths; nullopt for none.
std::optional<usb_modem_found> find_usb_modem(const std::string &root, const std::vector<usb_modem_entry> &table);
// Sets 3gcontrol, 3gdata and 3gnmvariant from the modem found, switching a
// CD-ROM mode first; 0, or -1 (and nothing set) when none is found.
int get3GControlDevice_at(const std::string &usb_root, const std::string &table_path);
int get3GControlDevice();

// Connection event handlers.
int stop_dhcpc();
int dhcpc_main(int argc, char **argv);
int disconnected_pppoe_main(int argc, char **argv);
int hb_connect_main(int argc, char **argv);
int hb_disconnect_main(int argc, char **argv);
int ipdown_main(int argc, char **argv);
int ipup_main(int argc, char **argv);
void write_lease_expiry(long long seconds);
// The variable without blanks, at most 127 characters; nullopt when unset.
std::optional<std::string> getenv_nospace(const char *name);
std::optional<std::string> env_nospace(const char *name, env_source env);

// What the clients' event scripts were given, every value checked by type:
// nullopt (or 0) when unset, empty or refused; refusals are logged once,
// naming the variable. Pure functions of the environment lookup.
struct dhcp_event {
  std::optional<std::string> ifname;  // interface
  std::optional<std::string> ip, subnet;
  std::optional<std::string> router;  // the first router offered
  std::optional<std::string> dns;     // the servers that are addresses; set when dns is
  std::optional<std::string> domain;
  std::optional<std::string> lease;   // seconds, 0 to 4294967295
  long long lease_seconds = 0;
};
dhcp_event read_dhcp_event(env_source env = process_env);
struct ppp_event {
  // ip-up (link_up): blanks removed from all but IFNAME.
  std::optional<std::string> ifname, local, remote;
  std::string dns;  // DNS1 and DNS2 that passed, blank-separated
  std::optional<std::string> ac_name, srv_name, mtu;
  // ip-down: the byte counters.
  long long bytes_rcvd = 0, bytes_sent = 0;
};
ppp_event read_ppp_event(env_source env, bool link_up);
int start_pppoecd_link(int unit);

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
// The address checkwanip prints, from the store and the interfaces; env
// gives INADYN_PROVIDER. nullopt: the link is down or has no address.
std::optional<std::string> checkwanip_address(env_source env);
// "c <l2tp_server_name>" to xl2tpd's control FIFO.
void l2tp_control_connect();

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
