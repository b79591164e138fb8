// The DHCP client of the uplink: busybox udhcpc, whose events come back
// through /tmp/dhcpc (a link to the firmware's multi-call program).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

namespace {

constexpr const char *kPidfile = "/var/run/udhcpc.pid";
constexpr const char *kScript = "/tmp/dhcpc";

// A DHCP option carries at most 255 bytes; udhcpc gives up on the whole
// command line (and the WAN never comes up) when -x gets more, or a
// malformed hex string.
constexpr size_t kOptionBytes = 255;

bool option_hex_ok(std::string_view v) { return valid_hex_bytes(v, kOptionBytes); }
bool user_class_ok(std::string_view v) { return v.size() <= kOptionBytes; }

std::string upper_hex(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool vendor_ok(std::string_view v) { return valid_text(v) && v.size() <= kOptionBytes; }

}  // namespace

// The VLAN port's priority: unmarked traffic and DHCPv6 keep priority 0
// (VLAN priority 6), marked traffic gets class 1 (VLAN priority 0). Each
// rule is deleted before it is appended, so it is there exactly once.
void vlan_priority(const std::string &ifname) {
  eval_va("vconfig", "set_egress_map", ifname, "0", "6");
  eval_va("vconfig", "set_egress_map", ifname, "1", "0");
  insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle "
         "xt_DSCP xt_CLASSIFY");
  const std::vector<argv_t> rules = {
      // The WAN bit only: the quality-of-service classes share the mark.
      {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", "0x100000/0x100000"},
      {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", "0x100000/0x100000"},
      {"POSTROUTING", "-m", "mark", "--mark", "0x100000/0x100000", "-j", "CLASSIFY", "--set-class", "0:1"},
  };
  auto once = [](const char *tool, const argv_t &rule) {
    for (const char *op : {"-D", "-A"}) {
      argv_t argv = {tool, "-t", "mangle", op};
      argv.insert(argv.end(), rule.begin(), rule.end());
      _evalpid(argv, op[1] == 'D' ? ">/dev/null" : nullptr, 0, nullptr);
    }
  };
  for (const argv_t &r : rules) once("iptables", r);
  if (nvram_match("ipv6_enable", "1")) {
    for (const argv_t &r : rules) once("ip6tables", r);
    once("ip6tables", {"POSTROUTING", "-o", ifname, "-p", "udp", "--dport", "547", "-j", "CLASSIFY",
                       "--set-class", "0:0"});
  }
}

std::vector<std::string> dhcp_client_argv(std::string_view ifname, std::string_view pidfile,
                                          std::string_view script) {
  if (!valid_ifname(ifname)) {
    check_failed("wan_ifname", ifname, "interface name");
    return {};
  }
  const bool main_client = pidfile.empty();
  std::vector<std::string> argv = {"udhcpc", "-i", std::string(ifname), "-p",
                                   main_client ? kPidfile : std::string(pidfile),
                                   "-s", script.empty() ? kScript : std::string(script),
                                   "-O", "routes"};
  if (nvram_default_match("dhcpc_121", "1", "1"))
    argv.insert(argv.end(), {"-O", "msstaticroutes", "-O", "staticroutes"});

  std::optional<std::string> vendor = setting_checked("dhcpc_vendorclass", vendor_ok, "vendor class");
  const bool auth = nvram_match("wan_proto", "dhcp_auth");
  if (auth) {
    // Left out when malformed or too long, so the client still starts.
    std::string secret = nvram_safe_get("dhcp_authentication");
    if (option_hex_ok(secret))
      argv.insert(argv.end(), {"-x", "0x5a:" + secret});
    else if (!secret.empty())
      check_failed("dhcp_authentication", "(hidden)", "hexadecimal string of at most 255 bytes");
    if (auto id = setting_checked("dhcp_clientid", option_hex_ok, "hexadecimal string of at most 255 bytes"))
      argv.insert(argv.end(), {"-x", "0x3d:" + *id});
    if (vendor) argv.insert(argv.end(), {"-V", *vendor});
    if (auto uclass = setting_checked("dhcp_userclass", user_class_ok, "a user class of at most 255 bytes"))
      argv.insert(argv.end(), {"-x", "0x4d:" + upper_hex(*uclass)});
  }
  if (main_client) {
    if (!auth && vendor) argv.insert(argv.end(), {"-V", *vendor});
    if (auto ip = setting_checked("dhcpc_requestip", valid_ipv4, "IPv4 address"))
      argv.insert(argv.end(), {"-r", *ip});
    if (auto host = setting_checked("wan_hostname", valid_hostname, "host name"))
      argv.insert(argv.end(), {"-x", "hostname:" + *host});
  }
  return argv;
}

void start_dhcp_client(std::string_view ifname, std::string_view pidfile, std::string_view script) {
  remove_file(kScript);
  if (make_symlink("/sbin/rc", kScript) != 0) perror(kScript);
  for (const char *key : {"wan_get_dns", "wan_gateway", "wan_ipaddr", "wan_netmask", "wan_get_domain"})
    nvram_set(key, "");
  stop_process("udhcpc", "DHCP client");

  std::vector<std::string> argv = dhcp_client_argv(ifname, pidfile, script);
  if (argv.empty()) return;
  if (nvram_match("wan_priority", "1") && isvlan(ifname)) vlan_priority(std::string(ifname));

  pid_t pid = 0;
  int status;
  // The authentication secret stays out of every log.
  if (nvram_match("wan_proto", "dhcp_auth") && !nvram_empty("dhcp_authentication")) {
    kv_debug(1, "run: udhcpc -i %s ... (authentication hidden)", std::string(ifname).c_str());
    status = _evalpid(argv, nullptr, 0, &pid);
  } else {
    status = _log_evalpid(argv, nullptr, 0, &pid);
  }
  if (status != 0) kv_loginfo("udhcpc", "cannot start the DHCP client on %s", argv[2].c_str());
}
