// The DNS forwarder and DHCP server: writes its configuration and runs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "network/dns/dns.h"
#include "network/dns/dns_helpers.h"
#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"

namespace {

constexpr const char *kConf = "/tmp/dnsmasq.conf";
constexpr const char *kJffsLeases = "/jffs/dnsmasq.leases";
// Block lists ship with the firmware as plain data files (see data/dns/).
constexpr const char *kBlockListDir = "/usr/share/service/dns/";

bool jffs_leases() {
  if (!jffs_mounted() || !nvram_match("dhcpd_usejffs", "1")) return false;
  return touch_file(kJffsLeases) == 0;
}

std::vector<std::string> block_list(const char *setting, const char *file) {
  if (!nvram_match(setting, "1")) return {};
  std::string path = std::string(kBlockListDir) + file;
  std::optional<std::string> text = read_file(path);
  if (!text) {
    kv_loginfo("dnsmasq", "%s: cannot read %s", setting, path.c_str());
    return {};
  }
  return parse_block_list(*text, setting);
}

dnsmasq_facts gather_facts() {
  dnsmasq_facts f;
  f.interfaces = split_words(getIfLists());
  f.wan_face = safe_get_wan_face();
  for (const std::string &ifname : f.interfaces) {
    std::string addr = dnsroom::ipv6_addr(ifname);
    if (!addr.empty()) f.ipv6.emplace_back(ifname, addr);
  }
  f.client_bridge = !getWET().empty();
  f.jffs_leases = jffs_leases();
  f.dns_servers = get_dns_list(1);
  f.ms_telemetry = block_list("dnsmasq_ms_telemetry", "ms_telemetry.list");
  f.ubnt_telemetry = block_list("dnsmasq_ubnt_telemetry", "ubnt_telemetry.list");
  f.doh_canary = block_list("dns_redirectdot", "doh_canary.list");
  return f;
}

// The file dnsmasq reads: the administrator's own copy under /jffs when
// there is one, else the one written here.
std::string conf_to_run() { return getdefaultconfig("dnsmasq", "dnsmasq.conf"); }

}  // namespace

int start_dnsmasq() {
  if (nvram_match("lan_proto", "dhcp") && nvram_match("dnsmasq_enable", "0")) {
    nvram_set("dnsmasq_enable", "1");
    nvram_async_commit();
  }
  if (!nvram_match("dnsmasq_enable", "1")) {
    stop_dnsmasq();
    return 0;
  }
  // A second copy could not bind its ports, and the new file would not
  // be served: stop the running one first.
  if (pidof("dnsmasq") > 0) {
    stop_process("dnsmasq", "daemon");
    for (int i = 0; i < 20 && pidof("dnsmasq") > 0; i++) kv_usleep(100000);
  }

  const bool leases_changed = nvram_state_change("static_leases") != 0;
  dnsmasq_conf conf = make_dnsmasq_conf(gather_facts());
  if (write_file(kConf, conf.text) != 0) {
    perror(kConf);
    return 0;
  }

  if (!conf.hosts.empty()) {
    write_hosts_file();
    for (const auto &[name, ip] : conf.hosts) {
      if (leases_changed) nvram_safe_unset("dnsmasq_lease_" + ip);
      append_host_entry(name, ip, true);
    }
  }
  dns_to_resolv();

  set_mode("/etc/lease_update.sh", 0700);
  int status = log_eval_va("dnsmasq", "-u", "root", "-g", "root", "-C", conf_to_run());
  kv_logstart("dnsmasq", status);
  return 0;
}

int stop_dnsmasq() {
  if (stop_process("dnsmasq", "daemon") != 0) remove_file("/tmp/resolv.dnsmasq");
  return 0;
}

int restart_dnsmasq() {
  stop_dnsmasq();
  start_dnsmasq();
  return 0;
}

int restart_dns_main(int, char **) {
  restart_dnsmasq();
  return 0;
}
