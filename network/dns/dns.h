// Handlers of the DNS and DHCP server, the DHCP relay, UPnP and the
// IGMP proxy.
#pragma once

// DNS and DHCP server configuration.
int start_dns_clear_resolv();
int stop_dns_clear_resolv();
int restart_dns_main(int argc, char **argv);
int start_dnsmasq();
int stop_dnsmasq();
int restart_dnsmasq();

// DHCP relay, UPnP, IGMP proxy and IPTV address.
int dhcpc_tv_main(int argc, char **argv);
int start_dhcpfwd();
int stop_dhcpfwd();
int start_igmprt();
int stop_igmprt();
int start_upnp();
int stop_upnp();
