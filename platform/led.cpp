// The board's LEDs through the kernel's LED class.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/shell.h"

namespace {

struct board_led {
  int number;
  const char *name;  // directory under /sys/class/leds
};

// LED numbers the handlers use, and the name the board's device tree gives
// that LED. A board port changes this table; a number missing here is an
// LED the board does not have.
constexpr board_led board_leds[] = {
    {0, "power"},  {1, "diag"},  {4, "wan"},   {11, "wlan0"}, {12, "wlan1"},
    {14, "usb1"},  {15, "usb2"}, {16, "wps"},  {17, "sec0"},  {18, "sec1"},
    {19, "usb3"},  {20, "usb4"},
};

const char *led_name(int led) {
  for (const auto &l : board_leds)
    if (l.number == led) return l.name;
  return nullptr;
}

int max_brightness(const char *name) {
  char path[96];
  snprintf(path, sizeof path, "/sys/class/leds/%s/max_brightness", name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buf[16];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 1;
  buf[n] = '\0';
  int v = atoi(buf);
  return v > 0 ? v : 1;
}

}  // namespace

int led_control(int led, int state) {
  const char *name = led_name(led);
  if (name == nullptr || (state != 0 && state != 1)) return -1;
  char path[96];
  snprintf(path, sizeof path, "/sys/class/leds/%s/brightness", name);
  if (access(path, W_OK) != 0) return -1;  // this board has no such LED
  // Writing the brightness also drops a trigger that was driving the LED.
  return writeint(path, state == 0 ? max_brightness(name) : 0);
}
