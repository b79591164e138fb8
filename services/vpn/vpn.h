// Handlers of the OpenVPN client and server, the PPTP server and the
// PPPoE server and relay.
#pragma once

// OpenVPN client.
int start_openvpn();
int stop_openvpn();
int stop_openvpn_wandone();

// OpenVPN server.
int start_openvpnserver();
int stop_openvpnserver();
int start_openvpnserversys();
int stop_openvpnserversys();
int start_openvpnserverwan();
int stop_openvpnserverwan();

// PPTP server, PPPoE server and relay.
int addpppoeconnected_main(int argc, char **argv);
int addpppoetime_main(int argc, char **argv);
int delpppoeconnected_main(int argc, char **argv);
int start_pppoerelay();
int stop_pppoerelay();
int start_pppoeserver();
int stop_pppoeserver();
int start_pptpd();
int stop_pptpd();
int pptpd_main(int argc, char **argv);
int start_vpn_modules();
int stop_vpn_modules();
const char *vpn_modules_deps();
