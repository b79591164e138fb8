// GPIO pins through the kernel's GPIO class (/sys/class/gpio). Each fails
// cleanly, with -1, on a board without that pin or without the interface.
#pragma once

// The pin's level, 0 or 1; -1 when it cannot be read.
int get_gpio(int pin);
// Drives the pin as an output at level (0, or 1 for any other value).
int set_gpio(int pin, int level);
