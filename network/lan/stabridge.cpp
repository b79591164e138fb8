// The relay daemon that joins a wireless client-bridge interface to the LAN.
#include <string>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

int start_stabridge() {
  std::string wet = getWET();
  if (wet.empty()) return 0;
  std::string br = getBridge(wet);

  argv_t args{"-I", br, "-I", wet};
  if (nvram_nmatch("0", "%s_relayd_gw_auto", wet.c_str())) {
    // Without a valid address -G would take the next option as its value.
    if (auto gw = setting_checked(wet + "_relayd_gw_ipaddr", valid_ipv4, "IPv4 address"))
      args.insert(args.end(), {"-G", *gw});
  }
  if (auto lan = setting_checked("lan_ipaddr", valid_ipv4, "IPv4 address")) args.insert(args.end(), {"-L", *lan});
  args.insert(args.end(), {"-D", "-B"});

  pid_t pid = 0;
  if (nvram_nmatch("1", "%s_relayd_debug", wet.c_str())) {
    // The pipe to the logger needs a shell; the values reach relayd as the
    // script's own arguments, which the shell does not parse.
    argv_t argv{"/bin/sh", "-c", "relayd \"$@\" -dd 2>&1 | /usr/bin/logger", "relayd"};
    argv.insert(argv.end(), args.begin(), args.end());
    _evalpid(argv, nullptr, 0, &pid);
  } else {
    argv_t argv{"relayd"};
    argv.insert(argv.end(), args.begin(), args.end());
    _evalpid(argv, nullptr, 0, &pid);
  }
  return 0;
}

int stop_stabridge() {
  stop_process("relayd", "Client Bridge Relay Daemon");
  return 0;
}
