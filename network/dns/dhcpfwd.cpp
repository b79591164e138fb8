// The DHCP relay: forwards the LAN's, or a pool interface's, requests to an
// upstream DHCP server.
#include <cstdio>
#include <string>

#include "network/dns/dns.h"
#include "network/dns/dns_helpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

namespace {

constexpr const char *kConf = "/tmp/dhcp-fwd/dhcp-fwd.conf";

constexpr const char *kHeader =
    "user\t\troot\ngroup\t\troot\nchroot\t\t/var/run/dhcp-fwd\nlogfile\t\t/tmp/dhcp-fwd.log\n"
    "loglevel\t1\npidfile\t\t/var/run/dhcp-fwd.pid\nulimit core\t0\nulimit stack\t64K\n"
    "ulimit data\t32K\nulimit rss\t200K\nulimit nproc\t0\nulimit nofile\t0\nulimit as\t0\n";

// The pools to look at: mdhcpd_count, but never past the entries there
// are, so a wild count cannot keep the WAN-up waiting.
int pool_count() {
  if (!nvram_exists("mdhcpd_count")) return 0;
  const int n = nvram_geti("mdhcpd_count");
  const int entries = static_cast<int>(split_words(nvram_safe_get("mdhcpd")).size());
  return n < 0 ? 0 : n > entries ? entries : n;
}

// The relay's client-side interfaces: the LAN when it is relayed, then
// every relayed pool's, in pool order.
std::vector<std::string> client_ifnames() {
  std::vector<std::string> out;
  if (nvram_matchi("dhcpfwd_enable", 1)) {
    if (auto lan = setting_checked("lan_ifname", valid_ifname, "interface name")) out.push_back(*lan);
  }
  const int n = pool_count();
  for (int i = 0; i < n; i++) {
    if (mdhcpd_field(1, i) != "fwd") continue;
    if (auto ifname = value_checked("mdhcpd", mdhcpd_field(0, i), valid_ifname, "interface name"))
      out.push_back(*ifname);
  }
  return out;
}

// The server-side interface; "" when the one it should be is refused.
std::string server_ifname(const std::string &sta) {
  if (!nvram_empty("dhcpfwd_ifname"))
    return setting_checked("dhcpfwd_ifname", valid_ifname, "interface name").value_or("");
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "pppoe" || proto == "pptp" || proto == "pppoe_dual" || proto == "l2tp" ||
      proto == "heartbeat")
    return "ppp0";
  if (proto == "3g") return nvram_match("3gdata", "qmi") ? "wwan0" : "ppp0";
  if (!sta.empty()) return value_checked("sta_ifname", sta, valid_ifname, "interface name").value_or("");
  return setting_checked("wan_ifname", valid_ifname, "interface name").value_or("");
}

}  // namespace

int relayed_pools() {
  const int n = pool_count();
  int count = 0;
  for (int i = 0; i < n; i++)
    if (mdhcpd_field(1, i) == "fwd") count++;
  return count;
}

std::string make_dhcpfwd_conf(const std::string &sta) {
  // A relay without its server side would take the requests and answer
  // none: then there is no file at all.
  std::string server = server_ifname(sta);
  std::optional<std::string> ip = setting_checked("dhcpfwd_ip", valid_ipv4, "IPv4 address");
  if (server.empty() || !ip) return {};
  std::string out = kHeader;
  std::vector<std::string> clients = client_ifnames();
  for (const std::string &ifname : clients) out += "if\t" + ifname + "\ttrue\tfalse\ttrue\n";
  out += "if\t" + server + "\tfalse\ttrue\ttrue\n";
  for (const std::string &ifname : clients) out += "name\t" + ifname + "\tws-c\n";
  out += "server\tip\t" + *ip + "\n";
  return out;
}

int start_dhcpfwd() {
  if (!getWET().empty()) {
    nvram_set("lan_proto", "static");
    return 0;
  }
  const bool lan_relayed = nvram_matchi("dhcpfwd_enable", 1);
  if (relayed_pools() == 0 && !lan_relayed) return 0;
  std::string conf = make_dhcpfwd_conf(getSTA());
  if (conf.empty()) {
    // The LAN keeps its own DHCP server rather than have none.
    kv_loginfo("dhcpfwd", "not started: no usable upstream server (dhcpfwd_ip) or interface");
    return 0;
  }
  make_dirs("/tmp/dhcp-fwd", 0700);
  make_dirs("/var/run/dhcp-fwd", 0700);
  if (write_file(kConf, conf) != 0) {
    perror(kConf);
    return 0;
  }
  // Only relaying the LAN itself turns its DHCP server off; relaying an
  // extra pool leaves the LAN served.
  if (lan_relayed) nvram_set("lan_proto", "static");
  log_eval_va("dhcpfwd", "-c", kConf);
  return 0;
}

int stop_dhcpfwd() {
  stop_process("dhcpfwd", "dhcp forwarder");
  return 0;
}
