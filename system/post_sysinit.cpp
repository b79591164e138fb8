// The third boot stage: store fix-ups and defaults, kernel settings, the
// account files, the host name and the login banner.
#include <string>

#include "platform/board.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

#include "system/build_info.h"

namespace {

// Runs one boot stage in a fixed order: LEDs first, then start_nvram and start_restore_defaults
// settle the store. The dirty-writeback interval and the board name for the banner are read from
// it only after that, so moving those reads earlier would show them the store before defaults or a
// full reset were applied.
constexpr int leds_off[] = {8, 9, 1, 6, 11, 12, 13, 4, 3, 7, 16, 17, 18};

}  // namespace

int start_post_sysinit() {
  nvram_set("ntp_done", "0");
  led_control(0, 0);
  for (int led : leds_off) led_control(led, 1);

  start_nvram();
  long brand = getRouterBrand();
  if (brand == 18199 || brand == 23318) nvram_set("vlan2hwname", "et0");
  start_restore_defaults();

  writeprocsysnet("ipv4/ip_forward", "1");
  boot_preinit();
  writeprocsys("vm/dirty_writeback_centisecs",
               nvram_get("vm.dirty_writeback_centisecs").value_or("1500"));

  start_mkfiles();
  start_hostname();
  stop_httpd();

  // alternate_name wins as soon as the key exists, even when its value is empty.
  std::string board = nvram_exists("alternate_name") ? nvram_safe_get("alternate_name")
                                                     : nvram_safe_get("KV_BOARD");
  std::string banner = std::string(ROUTER_PRODUCT_BANNER) + " (rev " + ROUTER_BUILD_REVISION + ")\n" +
                       "Release: " + ROUTER_BUILD_DATE + "\n" + "Board: " + board + "\n";
  write_file("/tmp/loginprompt", banner);
  return 0;
}
