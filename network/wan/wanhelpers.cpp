#include "network/wan/wanhelpers.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/resolve.h"
#include "platform/shell.h"

std::string getIPFromName(std::string_view name) {
  if (valid_ipv4(name)) return std::string(name);
  if (!valid_domain(name)) return "0.0.0.0";
  return resolve_ipv4(name).value_or("0.0.0.0");
}

void set_host_domain_name() {
  const char *hkey = nvram_empty("wan_hostname") ? "router_name" : "wan_hostname";
  if (auto host = setting_checked(hkey, valid_hostname, "host name")) set_hostname(*host);
  const char *dkey = nvram_empty("wan_domain") ? "wan_get_domain" : "wan_domain";
  if (auto domain = setting_checked(dkey, valid_domain, "domain name"))
    set_domainname(*domain);
}

bool isvlan(std::string_view ifname) {
  if (!valid_ifname(ifname)) return false;
  std::string name(ifname);
  if (f_exists("/proc/net/vlan/" + name)) return true;
  std::optional<std::string> uevent = read_file("/sys/class/net/" + name + "/uevent");
  // The newlines make this match a whole line, at the start of the text or further down.
  return uevent && (uevent->starts_with("DEVTYPE=vlan\n") ||
                    uevent->find("\nDEVTYPE=vlan\n") != std::string::npos);
}

bool check_wan_link(int n) {
  if (n == 1) return f_exists("/tmp/ppp/link_1");
  std::string proto = nvram_safe_get("wan_proto");
  if (proto == "pppoe" || proto == "pppoe_dual" || proto == "pptp" || proto == "l2tp" ||
      proto == "heartbeat" || proto == "3g")
    return f_exists("/tmp/ppp/link");
  return nvram_match("wanup", "1");
}

unsigned long uptime_seconds() {
  struct sysinfo info {};
  // A failed call gives 0, which looks the same as a system that has just booted.
  if (sysinfo(&info) != 0) return 0;
  return static_cast<unsigned long>(info.uptime);
}
