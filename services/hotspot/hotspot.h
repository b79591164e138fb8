// Handlers of the hotspot gateway, the captive portals and the RADIUS
// server.
#pragma once

// Hotspot gateway.
int start_chilli();
int stop_chilli();
int restart_chilli();
// The tunnel hooks: "ip-up" or "ip-down", with the daemon's DEV, NET and MASK.
int chilli_main(int argc, char **argv);

// Captive portals.
int start_splashd();
int stop_splashd();
int start_wifidog();
int stop_wifidog();

// RADIUS server.
int start_freeradius();
int stop_freeradius();
int restart_freeradius();
int start_gen_radius_cert();
int stop_gen_radius_cert();
