// Switching a radio is one-shot; a stop exists so that restart works.
#include "wireless/wireless.h"

int stop_radio_off() { return 0; }
int stop_radio_off_0() { return 0; }
int stop_radio_off_1() { return 0; }
int stop_radio_off_2() { return 0; }
int stop_radio_on() { return 0; }
int stop_radio_on_0() { return 0; }
int stop_radio_on_1() { return 0; }
int stop_radio_on_2() { return 0; }
