// The UPnP port-mapping daemon on the WAN face.
#include <signal.h>
#include <unistd.h>

#include "network/dns/dns.h"
#include "network/dns/dns_helpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

int start_upnp() {
  if (nvram_match("wan_proto", "disabled")) return 0;
  if (nvram_geti("upnp_enable") == 0) {
    stop_upnp();
    return 0;
  }
  // A running daemon rereads the WAN state on SIGUSR1: never start a second.
  if (killall("upnp", SIGUSR1) == 0) return 0;
  std::string face = safe_get_wan_face();
  if (!valid_ifname(face)) {
    check_failed("wan_ifname", face, "interface name");
    return 0;
  }
  log_eval_va("upnp", "-D", "-W", face);
  return 0;
}

int stop_upnp() {
  stop_process("upnp", "daemon");
  remove_file("/tmp/bcmupnp.pid");
  return 0;
}
