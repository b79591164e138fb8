// Handlers of drivers, radios and virtual interfaces, the access-point
// daemon and the supplicant, their supervision and the site survey.
#pragma once

// Wireless configuration sequence.
int start_configurewifi();
int start_deconfigurewifi();
int start_wifi_drivers();

// Wireless security and supplicant configuration.
int supplicant_main(int argc, char **argv);

// Access-point daemon supervision.
int start_checkhostapd();
int start_restarthostapd();
int start_restarthostapd_ifneeded();

// Site survey.
int site_survey_main(int argc, char **argv);

// Mesh parameters, VHT capability query and radio switches.
int start_hostapdwan();
int mesh_params_main(int argc, char **argv);
int start_radio_off();
int stop_radio_off();
int start_radio_off_0();
int stop_radio_off_0();
int start_radio_off_1();
int stop_radio_off_1();
int start_radio_off_2();
int stop_radio_off_2();
int start_radio_on();
int stop_radio_on();
int start_radio_on_0();
int stop_radio_on_0();
int start_radio_on_1();
int stop_radio_on_1();
int start_radio_on_2();
int stop_radio_on_2();
int vhtcaps_main(int argc, char **argv);
int start_wland();
int stop_wland();
int start_wlconf();
int stop_wlconf();

// Legacy radio configuration.
int start_vifs();
int stop_vifs();
