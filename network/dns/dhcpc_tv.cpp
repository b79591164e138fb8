// Events of the DHCP client on the IPTV VLAN of a VDSL line.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "network/dns/dns.h"
#include "network/dns/dns_helpers.h"
#include "network/lan/lan.h"
#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "platform/uplink.h"

namespace {

// The values come from the IPTV provider's DHCP server: each is checked
// before it is stored or reaches the interface.
void dhcpc_tv_bound() {
  std::optional<std::string> ifname = env_checked("interface", valid_ifname, "interface name");
  std::optional<std::string> ip = env_checked("ip", valid_ipv4, "IPv4 address");
  std::optional<std::string> subnet = env_checked("subnet", valid_ipv4_netmask, "IPv4 netmask");
  if (!ifname || !ip || !subnet) {
    kv_loginfo("udhcpc", "IPTV lease refused: missing or invalid interface, ip or subnet");
    return;
  }
  const uint32_t addr = *ipv4_value(*ip), mask = *ipv4_value(*subnet);
  std::string broadcast = inet_text((addr & mask) | ~mask);
  nvram_set("tvnicaddr", *ip);
  eval_va("ifconfig", *ifname, *ip, "netmask", *subnet, "broadcast", broadcast, "multicast");
  kv_system("/etc/cidrroute.sh /tmp/tvrouting");
}

}  // namespace

int dhcpc_tv_main(int argc, char **argv) {
  if (check_action()) return -1;
  if (argc < 2 || argv[1] == nullptr) return 22;
  std::string_view event = argv[1];
  if (event.find("deconfig") != std::string_view::npos) return 0;
  if (event.find("bound") != std::string_view::npos ||
      event.find("renew") != std::string_view::npos ||
      event.find("update") != std::string_view::npos) {
    dhcpc_tv_bound();
    return 0;
  }
  return 22;
}
