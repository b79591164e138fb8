// Temperature limits of the board's sensor. They stay set, so a stop only
// has to be accepted.
#include <string>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

struct sensor {
  const char *dir;
  const char *name;
};

// The same sensor as older and newer kernels show it.
constexpr sensor sensors[] = {
    {"/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028", "temp"},
    {"/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0028", "temp1"},
};

// Degrees from a setting; an unset or bad value would set the alarm at 0.
bool degrees(const char *key, int &out) {
  std::string v = nvram_safe_get(key);
  std::optional<long long> n = int_value(v, -55, 150);
  if (!n) {
    check_failed(key, v, "temperature in degrees (-55 to 150)");
    return false;
  }
  out = static_cast<int>(*n);
  return true;
}

}  // namespace

int start_hwmon() {
  int max = 0, hyst = 0;
  if (!degrees("hwmon_temp_max", max) || !degrees("hwmon_temp_hyst", hyst)) return 0;
  int written = 0;
  for (const sensor &s : sensors) {
    std::string base = std::string(s.dir) + "/" + s.name;
    if (writeproc(base + "_max", std::to_string(max * 100) + "\n") == 0) ++written;
    if (writeproc(base + "_max_hyst", std::to_string(hyst * 100) + "\n") == 0) ++written;
  }
  if (written > 0)
    kv_loginfo("hwmon", "successfully started");
  else
    kv_loginfo("hwmon", "no temperature sensor found");
  return 0;
}

int stop_hwmon() { return 0; }
