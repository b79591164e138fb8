// GPIO pins through the kernel's GPIO class.
#include "platform/gpio.h"

#include <string>

#include "platform/file.h"
#include "platform/shell.h"

namespace {

constexpr int max_pin = 4095;

// The pin's folder, exported first when the kernel has not shown it yet.
std::string pin_dir(int pin) {
  std::string dir = "/sys/class/gpio/gpio" + std::to_string(pin);
  if (!f_exists(dir + "/value")) writeproc("/sys/class/gpio/export", std::to_string(pin));
  return dir;
}

}  // namespace

int get_gpio(int pin) {
  if (pin < 0 || pin > max_pin) return -1;
  auto v = read_file(pin_dir(pin) + "/value");
  if (!v || v->empty()) return -1;
  return (*v)[0] == '0' ? 0 : 1;
}

int set_gpio(int pin, int level) {
  if (pin < 0 || pin > max_pin) return -1;
  std::string dir = pin_dir(pin);
  // "low"/"high" set the direction and the level in one step, so the pin
  // never glitches; where the driver refuses them, fall back to "out".
  if (writeproc(dir + "/direction", level ? "high" : "low") != 0)
    writeproc(dir + "/direction", "out");
  return writeproc(dir + "/value", level ? "1" : "0");
}
