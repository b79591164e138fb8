// Handlers of the LAN bridge, extra bridges and bonds, switch VLANs,
// static routes and the address tools.
#pragma once

// LAN bring-up.
int start_lan();
int stop_lan();

// Bridges, bonding and station bridge.
int start_bonding();
int stop_bonding();
int start_bridgesif();
int stop_bridgesif();
int start_bridging();
int stop_bridging();
int getbridge_main(int argc, char **argv);
int start_hotplug_net();
int stop_hotplug_net();
int setportprio_main(int argc, char **argv);
int start_stabridge();
int stop_stabridge();

// VLAN and switch configuration.
int start_config_vlan();
int start_setup_vlans();
int start_vlantagging();
int stop_vlantagging();

// Static routes, policy rules and address tools.
int get_wanface_main(int argc, char **argv);
int get_wanip_main(int argc, char **argv);
int getipmask_main(int argc, char **argv);
int getmask_main(int argc, char **argv);
int ipfmt_main(int argc, char **argv);
int start_set_routes();
