// Handlers of the IPv4 ruleset and its loading, access restrictions,
// forwarding acceleration and connection tracking.
#pragma once

// Firewall ruleset framework.
int start_firewall();
int stop_firewall();
int start_loadfwmodules();

// Access restrictions and schedules.
int filter_main(int argc, char **argv);
int filtersync_main(int argc, char **argv);

// Forwarding acceleration, connection tracking and packet-mark services.
int start_conntrack();
int stop_conntrack();
int get_nfmark_main(int argc, char **argv);
int start_iptqueue();
int stop_iptqueue();
int start_sfe();
int stop_sfe();
