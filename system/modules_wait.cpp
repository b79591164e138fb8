// The last step of a boot, run apart from it: the start scripts, the
// user's ".startup" scripts, the custom start-up script and the rc_startup
// script.
#include <sys/stat.h>

#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr const char *rcs_scripts[] = {"/etc/init.d/rcS", "/opt/etc/init.d/rcS",
                                       "/jffs/etc/init.d/rcS", "/mmc/etc/init.d/rcS"};

}  // namespace

int start_modules_wait() {
  for (const char *s : rcs_scripts) eval_va(s);
  start_modules();
  if (!nvram_empty("rc_custom")) {
    nvram2file("rc_custom", "/tmp/.rc_custom");
    set_mode("/tmp/.rc_custom", 0700);
  }
  start_run_rc_startup();
  return 0;
}
