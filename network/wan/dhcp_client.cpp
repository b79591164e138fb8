// The DHCP client of the uplink: busybox udhcpc, whose events come back
// through /tmp/dhcpc (a link to the firmware's multi-call program).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

namespace {

constexpr const char *kPidfile = "/var/run/udhcpc.pid";
constexpr const char *kScript = "/tmp/dhcpc";

bool is_hex(std::string_view v) {
  if (v.empty() || v.size() % 2 != 0) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string upper_hex(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A setting that passed its check, or "" (logged) when it failed.
std::string checked(const char *key, bool (*check)(std::string_view), const char *type) {
  std::string v = nvram_safe_get(key);
  if (v.empty() || check(v)) return v;
  check_failed(key, v, type);
  return {};
}

bool vendor_ok(std::string_view v) { return valid_text(v) && v.size() <= 255; }
bool hostname_ok(std::string_view v) { return valid_hostname(v); }
bool ipv4_ok(std::string_view v) { return valid_ipv4(v); }

// The VLAN port's priority: unmarked traffic and DHCPv6 keep priority 0
// (VLAN priority 6), marked traffic gets class 1 (VLAN priority 0). Each
// rule is deleted before it is appended, so it is there exactly once.
void vlan_priority(const std::string &ifname) {
  eval_va("vconfig", "set_egress_map", ifname, "0", "6");
  eval_va("vconfig", "set_egress_map", ifname, "1", "0");
  insmod("nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle "
         "xt_DSCP xt_CLASSIFY");
  const std::vector<argv_t> rules = {
      {"PREROUTING", "-i", ifname, "-j", "MARK", "--set-mark", "0x100000"},
      {"POSTROUTING", "-o", ifname, "-j", "MARK", "--set-mark", "0x100000"},
      {"POSTROUTING", "-m", "mark", "--mark", "0x100000", "-j", "CLASSIFY", "--set-class", "0:1"},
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

}  // namespace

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

  std::string vendor = checked("dhcpc_vendorclass", vendor_ok, "vendor class");
  const bool auth = nvram_match("wan_proto", "dhcp_auth");
  if (auth) {
    // udhcpc gives up on a malformed hex option, and the WAN would then
    // never come up: such a value is left out instead.
    std::string secret = nvram_safe_get("dhcp_authentication");
    if (is_hex(secret))
      argv.insert(argv.end(), {"-x", "0x5a:" + secret});
    else if (!secret.empty())
      check_failed("dhcp_authentication", "(hidden)", "hexadecimal string");
    std::string id = checked("dhcp_clientid", is_hex, "hexadecimal string");
    if (!id.empty()) argv.insert(argv.end(), {"-x", "0x3d:" + id});
    if (!vendor.empty()) argv.insert(argv.end(), {"-V", vendor});
    std::string uclass = nvram_safe_get("dhcp_userclass");
    if (!uclass.empty()) argv.insert(argv.end(), {"-x", "0x4d:" + upper_hex(uclass)});
  }
  if (main_client) {
    if (!auth && !vendor.empty()) argv.insert(argv.end(), {"-V", vendor});
    std::string ip = checked("dhcpc_requestip", ipv4_ok, "IPv4 address");
    if (!ip.empty()) argv.insert(argv.end(), {"-r", ip});
    std::string host = checked("wan_hostname", hostname_ok, "host name");
    if (!host.empty()) argv.insert(argv.end(), {"-x", "hostname:" + host});
  }
  return argv;
}

void start_dhcp_client(std::string_view ifname, std::string_view pidfile, std::string_view script) {
  unlink(kScript);
  if (symlink("/sbin/rc", kScript) != 0) perror(kScript);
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
