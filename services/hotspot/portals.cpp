// The captive portals: wifidog (asks an outside authentication server)
// and nodogsplash (a local splash page). Each value goes into its file as
// one checked word, so none can add a line or a rule.
#include <string>
#include <string_view>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/hotspot/hotspot.h"

namespace {

// Turns nvram settings into a configuration file for each of two portal daemons, then loads the
// kernel modules and launches the daemon on it. The two builders return plain text and put most
// settings through line(), so a refused setting costs its own directive and the rest of the file
// still gets written. For wifidog the handlers also keep a FORWARD rule towards the authentication
// server, put in after the launch and taken out after the stop. The start and stop handlers return
// 0 on every path, so a failure shows up in the log and not in the return value.
constexpr const char kWifidogConf[] = "/tmp/wifidog/wifidog.conf";

// The upper bound is 2147483647, the largest value a signed 32-bit integer holds.
bool valid_uint(std::string_view v) { return valid_int(v, 0, 0x7fffffff); }
bool valid_server(std::string_view v) { return valid_ipv4(v) || valid_hostname(v); }
// A path or a page name: no blanks, no control bytes.
bool valid_word(std::string_view v) {
  // An empty value is refused because the directive would be left without its argument. "#" is
  // refused along with blanks, since it opens a comment in these files and would cut the value
  // short.
  if (v.empty() || !valid_text(v)) return false;
  for (char c : v)
    if (c == ' ' || c == '#' || c == '"') return false;
  return true;
}
// Comma- or blank-separated MAC addresses, written comma-separated.
bool valid_mac_list(std::string_view v) {
  // One bad address refuses the whole list, not just itself. The flag catches a value made only of
  // separators, such as ", ": the loop body never runs and the list counts as refused.
  std::string word;
  bool any = false;
  for (word_pos p = foreach_first(v, word, ", "); !word.empty(); p = foreach_last(p, word, ", ")) {
    if (!valid_mac(word)) return false;
    any = true;
  }
  return any;
}
// Rejoins the words with a single comma and no blanks, so "M1 M2, M3" becomes "M1,M2,M3". It
// checks nothing itself; callers pass the setting through valid_mac_list first.
std::string mac_list(const std::string &v) {
  std::string out, word;
  for (word_pos p = foreach_first(v, word, ", "); !word.empty(); p = foreach_last(p, word, ", "))
    out += (out.empty() ? "" : ",") + word;
  return out;
}

// "<prefix><value>\n" with the setting checked; "" (and one log line) when refused or empty.
std::string line(const char *prefix, std::string_view key, value_check check, std::string_view type) {
  // An empty setting leaves here, before setting_checked is asked, so an option nobody filled in
  // is not treated as a bad one. The prefix brings its own blank or tab: "GatewayPort " with the
  // value 2060 gives "GatewayPort 2060" and a newline.
  if (nvram_empty(key)) return "";
  std::optional<std::string> v = setting_checked(key, check, type);
  return v ? prefix + *v + "\n" : "";
}

// The hole towards the authentication server, for the clients on wd_iface.
void auth_server_hole(bool open) {
  // Both values become iptables arguments, so the rule is touched only when both pass. The delete
  // comes before the insert, which keeps repeated starts from stacking copies of the same rule; it
  // runs silently because on a first start there is nothing to delete. The insert names no
  // position, so the rule goes to the head of FORWARD, ahead of the rules already there.
  const std::string ifname = nvram_safe_get("wd_iface"), host = nvram_safe_get("wd_hostname");
  if (!valid_ifname(ifname) || !valid_server(host)) return;
  eval_va_silence("iptables", "-D", "FORWARD", "-i", ifname, "-d", host, "-j", "ACCEPT");
  if (open) eval_va("iptables", "-I", "FORWARD", "-i", ifname, "-d", host, "-j", "ACCEPT");
}

// Builds the whole file in memory and touches neither disk nor daemon; start_wifidog writes the
// result.
std::string wifidog_conf() {
  std::string c;
  // An empty wd_gwid falls back to the router's name. The name is checked as one word too, so a
  // router name with a blank in it yields no GatewayID line.
  if (auto id = setting_checked(nvram_empty("wd_gwid") ? "router_name" : "wd_gwid", valid_word, "one word"))
    c += "GatewayID " + *id + "\n";
  // With a WAN in use the outside interface is the one the system reports; wd_extiface counts only
  // when the WAN is disabled.
  if (!nvram_match("wan_proto", "disabled")) {
    if (std::string wan = safe_get_wan_face(); valid_ifname(wan)) c += "ExternalInterface " + wan + "\n";
  } else {
    c += line("ExternalInterface ", "wd_extiface", valid_ifname, "interface name");
  }
  c += line("GatewayInterface ", "wd_iface", valid_ifname, "interface name");
  c += line("GatewayPort ", "wd_gwport", valid_port, "port");
  c += line("HTTPDMaxConn ", "wd_httpdcon", valid_uint, "whole number");
  c += line("HTTPDName ", "wd_httpdname", valid_word, "one word");
  c += line("CheckInterval ", "wd_interval", valid_uint, "whole number");
  c += line("ClientTimeout ", "wd_timeout", valid_uint, "whole number");
  // The check answers for the list as it was typed; mac_list then reads the setting again and
  // writes it in the comma form.
  if (!nvram_empty("wd_maclist"))
    if (setting_checked("wd_maclist", valid_mac_list, "MAC list")) c += "TrustedMACList " + mac_list(nvram_safe_get("wd_maclist")) + "\n";
  c += line("HtmlMessageFile ", "wd_messagefile", valid_word, "path");
  // The opening and closing braces are written whatever the checks say, so a refused setting drops
  // one line and the block stays balanced.
  c += "AuthServer {\n";
  c += line("Hostname ", "wd_hostname", valid_server, "host name or address");
  c += std::string("SSLAvailable ") + (nvram_matchi("wd_sslavailable", 1) ? "yes" : "no") + "\n";
  c += line("SSLPort ", "wd_sslport", valid_port, "port");
  c += line("HTTPPort ", "wd_httpport", valid_port, "port");
  if (nvram_matchi("wd_auth", 1)) {
    c += line("HTTPDRealm ", "wd_realm", valid_word, "one word");
    c += line("HTTPDUserName ", "wd_username", valid_word, "one word");
    c += line("HTTPDPassword ", "wd_password", valid_word, "one word");
  }
  c += line("Path ", "wd_path", valid_word, "path");
  c += "}\n";
  // The administrator's own rule sets: a block of the daemon's syntax, kept as given.
  if (std::string own = nvram_safe_get("wd_config"); !own.empty())
    c += own + "\n";
  else
    c += "FirewallRuleSet validating-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
         "FirewallRuleSet known-users {\nFirewallRule allow to 0.0.0.0/0\n}\n"
         "FirewallRuleSet unknown-users {\nFirewallRule allow udp port 53\nFirewallRule allow tcp port 53\n"
         "FirewallRule allow udp port 67\nFirewallRule allow tcp port 67\n}\n"
         "FirewallRuleSet locked-users {\nFirewallRule block to 0.0.0.0/0\n}\n";
  return c;
}

std::string nodogsplash_conf() {
  // Runs before the line() calls below because they read the same keys back from nvram. The return
  // value is ignored; only the effect on the settings counts.
  for (const auto &[k, d] : std::initializer_list<std::pair<const char *, std::string>>{
           {"ND_ifname", nvram_safe_get("lan_ifname")}, {"ND_GatewayAddr", "0.0.0.0"},
           {"ND_StatusPage", "status.html"}, {"ND_SplashPage", "splash.html"}, {"ND_GatewayPort", "2050"},
           {"ND_MaxClients", "250"}, {"ND_PreAuthIdleTimeout", "30"}, {"ND_LoginTimeout", "120"},
           {"ND_CheckInterval", "600"}, {"ND_dl", "0"}, {"ND_ul", "0"}})
    nvram_default_get(k, d);
  std::string c = "#\n";
  c += line("GatewayInterface\t", "ND_ifname", valid_ifname, "interface name");
  c += "FirewallRuleSet authenticated-users {\n\tFirewallRule allow all\n}\n"
       "FirewallRuleSet preauthenticated-users {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n";
  // These rules land inside the preauthenticated-users block, which was opened above and is closed
  // after the loop. A bad word is logged and skipped alone: "80 x 443" still opens 80 and 443,
  // each for tcp and udp.
  std::string port;
  const std::string ports = nvram_safe_get("ND_ExcludePorts");
  for (word_pos p = foreach_first(ports, port); !port.empty(); p = foreach_last(p, port)) {
    if (!valid_port(port)) {
      check_failed("ND_ExcludePorts", port, "port");
      continue;
    }
    c += "\tFirewallRule allow tcp port " + port + "\n\tFirewallRule allow udp port " + port + "\n";
  }
  c += "}\nFirewallRuleSet users-to-router {\n\tFirewallRule allow udp port 53\n\tFirewallRule allow tcp port 53\n"
       "\tFirewallRule allow udp port 67\n\tFirewallRule allow tcp port 22\n\tFirewallRule allow tcp port 80\n"
       "\tFirewallRule allow tcp port 443\n}\n";
  c += line("GatewayName\t", "ND_GatewayName", valid_word, "one word");
  if (!nvram_match("ND_GatewayAddr", "0.0.0.0")) c += line("GatewayAddress\t", "ND_GatewayAddr", valid_ipv4, "IPv4 address");
  const std::string range = nvram_safe_get("ND_GatewayIPRange"), mask = nvram_safe_get("ND_GatewayIPRange_mask");
  if (!range.empty() && range != "0.0.0.0" && !mask.empty()) {
    if (valid_ipv4(range) && (valid_prefix_len(mask, 32) || valid_ipv4_netmask(mask)))
      c += "GatewayIPRange\t" + range + "/" + mask + "\n";
    else
      check_failed("ND_GatewayIPRange", range + "/" + mask, "address/mask");
  }
  c += line("WebRoot\t", "ND_DocumentRoot", valid_word, "path");
  c += line("StatusPage\t", "ND_StatusPage", valid_word, "page");
  c += line("SplashPage\t", "ND_SplashPage", valid_word, "page");
  // The URL is checked as one word, so one with a "#" fragment is refused and the redirect line
  // left out.
  if (nvram_match("ND_ForcedRedirect", "1")) c += line("RedirectURL\t", "ND_HomePage", valid_word, "URL");
  c += line("GatewayPort\t", "ND_GatewayPort", valid_port, "port");
  c += line("MaxClients\t", "ND_MaxClients", valid_uint, "whole number");
  c += line("PreAuthIdleTimeout\t", "ND_PreAuthIdleTimeout", valid_uint, "whole number");
  // The directive and the setting differ in name: AuthIdleTimeout is fed from ND_LoginTimeout, 120
  // by default.
  c += line("AuthIdleTimeout\t", "ND_LoginTimeout", valid_uint, "whole number");
  c += line("CheckInterval\t", "ND_CheckInterval", valid_uint, "whole number");
  c += "TrafficControl yes\n";
  c += line("DownloadLimit\t", "ND_dl", valid_uint, "whole number");
  c += line("UploadLimit\t", "ND_ul", valid_uint, "whole number");
  if (!nvram_empty("ND_MACWhiteList") && setting_checked("ND_MACWhiteList", valid_mac_list, "MAC list"))
    c += "AllowedMACList\t" + mac_list(nvram_safe_get("ND_MACWhiteList")) + "\n";
  return c;
}

}  // namespace

int stop_wifidog() {
  stop_process("wifidog", "daemon");
  // Also when the daemon had died: the hole goes with it.
  auth_server_hole(false);
  return 0;
}

// With wd_enable off this returns at once and leaves a running daemon alone; ending it is the work
// of stop_wifidog.
int start_wifidog() {
  if (!nvram_matchi("wd_enable", 1)) return 0;
  // One daemon, whatever ran before.
  stop_process("wifidog", "daemon");
  insmod("ipt_mark ipt_mac xt_mark xt_mac");
  // The folder has to exist before the file is written. Both are closed to other users because the
  // file can carry wd_password.
  make_dirs("/tmp/wifidog", 0700);
  // The earlier daemon is already stopped at this point, so a failed write leaves the portal down
  // rather than running on a stale file.
  if (write_file(kWifidogConf, wifidog_conf(), 0600) != 0) {
    kv_loginfo("wifidog", "not started: cannot write %s", kWifidogConf);
    return 0;
  }
  kv_logstart("wifidog", log_eval_va("wifidog", "-c", kWifidogConf));
  auth_server_hole(true);
  return 0;
}

int stop_splashd() {
  stop_process("nodogsplash", "nodogsplash daemon");
  return 0;
}

int start_splashd() {
  if (!nvram_matchi("ND_enable", 1)) return 0;
  insmod("ifb ipt_mark ipt_mac xt_mark xt_mac");
  if (write_file("/tmp/nodogsplash.conf", nodogsplash_conf(), 0644) != 0)
    kv_loginfo("nodogsplash", "cannot write /tmp/nodogsplash.conf");
  // The daemon is given the path getdefaultconfig returns, which need not be the file written
  // above.
  const std::string conf = getdefaultconfig("nodogsplash", "nodogsplash.conf");
  int rc = log_eval_va("nodogsplash", "-c", conf);
  if (rc == 0)
    kv_loginfo("nodogsplash", "nocatsplash daemon successfully started");
  else
    kv_logstart("nodogsplash", rc);
  return 0;
}
