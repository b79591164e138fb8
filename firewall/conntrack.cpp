// Connection tracking limits, the iptqueue daemon and the packet marks of
// the firewall's services for scripts.
#include <cstdio>
#include <cstdlib>

#include "firewall/firewall.h"
#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/qos.h"
#include "platform/service_call.h"

namespace {

bool valid_count(std::string_view v) { return valid_int(v, 1, 2147483647); }

struct conntrack_key {
  const char *key;
  // Below /proc/sys/net: the old kernel name and the new one; whichever
  // the kernel has takes the value.
  const char *paths[3];
};

constexpr conntrack_key conntrack_keys[] = {
    {"ip_conntrack_max",
     {"ipv4/ip_conntrack_max", "ipv4/netfilter/ip_conntrack_max", "nf_conntrack_max"}},
    {"ip_conntrack_tcp_timeouts",
     {"ipv4/netfilter/ip_conntrack_tcp_timeout_established", "netfilter/nf_conntrack_tcp_timeout_established",
      nullptr}},
    {"ip_conntrack_udp_timeouts",
     {"ipv4/netfilter/ip_conntrack_udp_timeout", "netfilter/nf_conntrack_udp_timeout", nullptr}},
};

constexpr const char *NFMARK_USAGE =
    "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n\teg: get_nfmark QOS 10\n";

}  // namespace

int start_conntrack() {
  for (const conntrack_key &k : conntrack_keys) {
    // Unset: the kernel's own value stays.
    if (nvram_empty(k.key)) continue;
    std::optional<std::string> v = setting_checked(k.key, valid_count, "number");
    if (!v) continue;
    for (const char *path : k.paths)
      if (path) writeprocsysnet(path, *v);
  }
  return 0;
}

int stop_conntrack() { return 0; }

int start_iptqueue() {
  std::string on = nvram_safe_get("iptqueue_enable");
  if (on.empty() || on == "0") return 0;
  log_eval_va("iptqueue");
  return 0;
}

int stop_iptqueue() {
  stop_process("iptqueue", "daemon");
  return 0;
}

int get_nfmark_main(int argc, char **argv) {
  if (argc < 3) {
    std::fputs(NFMARK_USAGE, stderr);
    return 1;
  }
  // A number that is not one, or out of a service's range, has no mark.
  char *end = nullptr;
  long n = std::strtol(argv[2], &end, 10);
  std::string mark = end != argv[2] && *end == '\0' ? get_NFServiceMark(argv[1], n) : std::string();
  if (mark.empty()) {
    std::fprintf(stderr, "get_nfmark: no mark for %s %s\n", argv[1], argv[2]);
    return 2;
  }
  std::printf("%s\n", mark.c_str());
  return 0;
}
