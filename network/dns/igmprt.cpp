// The IGMP multicast proxy between the uplink (or the IPTV interface) and
// the LAN interfaces.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "network/dns/dns.h"
#include "network/dns/dns_helpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

namespace {

constexpr const char *kConf = "/tmp/igmpproxy.conf";
// wan_done waits for the proxy before it loads the firewall: never long.
constexpr int kStartLimitMs = 5000;

bool is_one(const char *key) { return nvram_matchi(key, 1); }

// The IPTV interface to take multicast from, or "" to take it from the WAN.
std::string iptv_ifname() {
  std::string proto = nvram_safe_get("wan_proto");
  if (is_one("dtag_bng") && is_one("wan_vdsl") && proto == "pppoe") return {};
  bool iptv = (is_one("dtag_vlan8") && is_one("wan_vdsl")) ||
              ((proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual" ||
                proto == "dhcp_auth") &&
               nvram_exists("tvnicfrom"));
  if (!iptv) return {};
  return setting_checked("tvnicfrom", valid_ifname, "interface name").value_or("");
}

}  // namespace

igmp_conf make_igmpproxy_conf(const igmp_facts &facts) {
  igmp_conf conf;
  std::string &out = conf.text;
  std::string tv = iptv_ifname();
  if (tv.empty()) {
    out += "quickleave\nphyint " + facts.wan_face + " upstream  ratelimit 0  threshold 1\n";
  } else {
    out += "quickleave\nphyint " + tv + " upstream  ratelimit 0  threshold 1 altnet 0.0.0.0/0\n";
    out += "phyint " + facts.wan_face + " disabled\n";
  }

  const std::string lan = setting_checked("lan_ifname", valid_ifname, "interface name").value_or("");
  if (!lan.empty() && nvram_matchi("block_multicast", 0)) {
    out += "phyint " + lan + " downstream  ratelimit 0  threshold 1\n";
    conf.downstreams++;
  } else if (!lan.empty()) {
    out += "phyint " + lan + " disabled\nphyint " + lan + ":0 disabled\n";
  }

  std::string tvfrom = nvram_safe_get("tvnicfrom");
  for (const std::string &ifname : facts.interfaces) {
    // lo gets its own line below.
    if (ifname == facts.wan_face || ifname == lan || ifname == tvfrom || ifname == "lo") continue;
    if (!valid_ifname(ifname)) continue;
    bool bridge = false;
    for (const std::string &b : facts.bridges) bridge = bridge || b == ifname;
    bool separate = nvram_match(ifname + "_bridged", "0") || bridge;
    if (separate && nvram_match(ifname + "_multicast", "1")) {
      out += "phyint " + ifname + " downstream  ratelimit 0  threshold 1\n";
      conf.downstreams++;
    } else {
      out += "phyint " + ifname + " disabled\n";
    }
  }
  out += "phyint lo disabled\n";
  return conf;
}

int start_igmprt() {
  if (nvram_match("wan_proto", "disabled")) return 0;
  igmp_facts facts;
  facts.wan_face = safe_get_wan_face();
  if (facts.wan_face.empty()) return 0;
  if (!valid_ifname(facts.wan_face)) {
    check_failed("wan_ifname", facts.wan_face, "interface name");
    return 0;
  }
  facts.interfaces = split_words(getIfLists());
  for (const std::string &ifname : facts.interfaces)
    if (dnsroom::is_bridge(ifname)) facts.bridges.push_back(ifname);

  igmp_conf conf = make_igmpproxy_conf(facts);
  if (write_file(kConf, conf.text) != 0) {
    perror(kConf);
    return 0;
  }
  if (conf.downstreams == 0 || pidof("igmprt") > 0) return 0;

  // Waited for, but only so long: a proxy that stays in the foreground is
  // left running as the daemon, and the caller goes on.
  pid_t pid = -1;
  if (_log_evalpid(argv_t{"igmprt", kConf}, nullptr, 0, &pid) != 0) {
    kv_loginfo("igmprt", "cannot run igmprt");
    return 0;
  }
  for (long long waited = 0; waited < kStartLimitMs; waited += 50) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != 0) return 0;
    kv_usleep(50000);
  }
  kv_loginfo("igmprt", "still in the foreground after %d s; left running", kStartLimitMs / 1000);
  return 0;
}

int stop_igmprt() {
  stop_process("igmprt", "multicast daemon");
  return 0;
}
