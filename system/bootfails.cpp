// The boot-failure counter: raised early in every boot, cleared at the end
// of a good one. Five failed boots in a row reset the settings.
#include <signal.h>

#include <string>

#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr int reset_after = 5;
// The value left by an automatic reset; the check then only logs.
constexpr int after_reset = 6;

void reset_settings() {
  kv_loginfo("init", "boot failed %d times, do reset and reboot", reset_after);
  std::string ip = nvram_safe_get("lan_ipaddr").substr(0, 31);
  std::string mask = nvram_safe_get("lan_netmask").substr(0, 31);
  std::string gw = nvram_safe_get("lan_gateway").substr(0, 31);
  bool open = !nvram_matchi("boot_fail_open", 0);
  bool keepip = nvram_geti("boot_fail_keepip") != 0;

  // A store without the factory table would be taken as empty on the next
  // boot and reset once more, losing what is kept here.
  nvram_clear();
  set_factory_defaults();
  nvram_seti("boot_last_fail", after_reset);
  nvram_seti("boot_fails", after_reset);
  if (!open)
    for (int i = 0; i <= 3; ++i) {
      nvram_nset("disabled", "wlan%d_net_mode", i);
      nvram_nset("disabled", "wl%d_net_mode", i);
    }
  if (keepip) {
    nvram_set("lan_ipaddr", ip);
    nvram_set("lan_netmask", mask);
    nvram_set("lan_gateway", gw);
  }
  nvram_commit();
  send_signal(1, SIGTERM);  // init reboots
  kv_sleep(20);
}

}  // namespace

int start_check_bootfails() {
  int n = nvram_geti("boot_fails");
  if (nvram_match("no_bootfails", "1")) return 0;
  if (n == 0) {
    kv_loginfo("init", "no previous bootfails detected! (all ok)");
    nvram_seti("boot_fails", 1);
    nvram_async_commit();
    return 0;
  }
  if (n >= 1 && n <= 4) {
    kv_loginfo("init", "boot failed %d times, will reset after %d attempts", n, reset_after);
    if (n < 4) {
      nvram_seti("boot_last_fail", n + 1);
      nvram_seti("boot_fails", n + 1);
      nvram_async_commit();
      return 0;
    }
  } else if (n != reset_after) {
    kv_loginfo("init", "boot still failed after reset. hopeless. do not alter count anymore");
    return 0;
  }
  reset_settings();
  return 0;
}

int start_reset_bootfails() {
  // An unset counter reads as 0: nothing to clear.
  if (nvram_geti("boot_fails") != 0) {
    nvram_seti("boot_fails", 0);
    nvram_async_commit();
  }
  return 0;
}
