// The OpenVPN client: its configuration, hook scripts, key files, policy
// routing in table 10 and the kill switch.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/vpn/openvpn.h"
#include "services/vpn/vpn.h"

namespace {

// Turns the openvpncl_ settings into a running client. start_openvpn writes keys, credentials,
// openvpn.conf and two hook scripts under kDir, prepares table 10 and the kill switch, and then
// starts the daemon. The text builders only read settings and return strings; the daemon runs the
// route-up and route-down texts later, when the tunnel changes state. The small predicates at the
// top are shared by these builders, so that the scripts and the configuration agree on device,
// mode and routing. stop_client takes the files, rules and table away again.
constexpr const char kDir[] = "/tmp/openvpncl";

std::optional<std::string> word(std::string_view key) {
  return setting_checked(key, valid_ovpn_word, "openvpn option word");
}

bool is_tap() { return nvram_match("openvpncl_tuntap", "tap"); }
std::string device() { return is_tap() ? "tap1" : "tun1"; }
// Static-key mode is point to point: no TLS, no client/server roles.
bool is_static() { return nvram_matchi("openvpncl_tls_btn", 2); }
// Bridging needs a tap device with NAT off; the hook scripts use this one test both to join br0
// and to leave it.
bool bridged() {
  return is_tap() && nvram_matchi("openvpncl_bridge", 1) && nvram_matchi("openvpncl_nat", 0);
}
bool has_routes() { return !nvram_empty("openvpncl_route") && !nvram_match("openvpncl_spbr", "0"); }

std::optional<std::string> checked_proto() {
  return setting_checked("openvpncl_proto", valid_ovpn_proto, "openvpn protocol");
}

// "user\npassword\n", or nullopt when either would not stay on its line.
std::optional<std::string> credentials() {
  // Both settings are read before either is tested, so a bad user name does not hide a bad
  // password from the check.
  auto user = setting_checked("openvpncl_user", valid_text, "user name without control characters");
  auto pass = setting_checked("openvpncl_pass", valid_text, "password without control characters");
  if (!user || !pass) return std::nullopt;
  return *user + "\n" + *pass + "\n";
}

// dc1[:dc2][:dc3], each a checked word.
std::string data_ciphers(const char *prefix) {
  std::string out;
  for (int n = 1; n <= 3; n++) {
    auto dc = word(strprintf("%s_dc%d", prefix, n));
    if (!dc) continue;
    if (n > 1) out += ":";
    out += *dc;
  }
  return out;
}

// Both interface-clause forms of the kill-switch escape: nothing normally,
// "-i br0 " when the router is an access point behind another router.
std::string input_clause() { return nvram_match("wan_proto", "disabled") ? "-i br0 " : ""; }

// The policy list for a log line: its line ends (and other control bytes)
// as blanks, so one record stays one line of the log.
std::string policy_list_for_log() {
  std::string list = nvram_safe_get("openvpncl_route");
  for (char &c : list)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return list;
}

// Refused lines stay in the list with their reason and without words, so a caller has to test
// refused before it uses an entry.
std::vector<policy_line> policy_lines() {
  return parse_policy_lines(nvram_safe_get("openvpncl_route"));
}

// Kill switch: at most one DROP for the WAN port, whatever was there.
void killswitch_drop(const std::string &wan, bool insert) {
  // Deletes until iptables reports that no such rule is left, which clears duplicates of earlier
  // starts; the cap ends the loop even if the delete keeps reporting success.
  for (int i = 0; i < 100; i++)
    if (eval_va_silence("iptables", "-D", "FORWARD", "-o", wan, "-j", "DROP") != 0) break;
  if (insert) eval_va("iptables", "-I", "FORWARD", "-o", wan, "-j", "DROP");
}

// On nullopt the caller must skip its rule: without an interface name there is nothing to tie the
// DROP to.
std::optional<std::string> wan_face_checked() {
  std::string wan = safe_get_wan_face();
  if (wan.empty() || !valid_ifname(wan)) {
    kv_loginfo("openvpn", "no WAN interface, the kill switch rule is left out");
    return std::nullopt;
  }
  return wan;
}

void add_policy_rules() {
  for (const policy_line &p : policy_lines()) {
    if (!p.refused.empty()) {
      kv_loginfo("openvpn", "ip rule %s has NO valid IP address, not added to table %s (%s)",
                 p.text.c_str(), "10", p.refused.c_str());
      continue;
    }
    argv_t argv{"ip", "rule", "add"};
    argv.insert(argv.end(), p.words.begin(), p.words.end());
    argv.insert(argv.end(), {"table", "10"});
    _evalpid(argv, ">/dev/null", 10, nullptr);
  }
}

void remove_client_files() {
  for (const char *f :
       {"ca.crt", "client.crt", "client.key", "ta.key", "cert.p12", "static.key", "credentials",
        "policy_ips", "openvpn.conf", "route-up.sh", "route-down.sh"})
    remove_file(strprintf("%s/%s", kDir, f).c_str());
  remove_file("/tmp/openvpncl_fw.sh");
  remove_file("/tmp/OVPNDEL");
}

// Steps of a stop that hold whether or not the daemon still ran: a client
// that died leaves no kill switch, table 10, watchdog or secret behind.
void stop_client() {
  // The daemon is stopped before its files go, because openvpn.conf names route-down.sh as the
  // hook to run on the way down.
  stop_process("openvpn", "OpenVPN daemon (Client)");
  remove_client_files();
  flush_vpn_table();
  if (auto wan = wan_face_checked()) killswitch_drop(*wan, false);
  eval_va_silence("/usr/bin/controlovpnwdog.sh", "0");
}

}  // namespace

// Builds the whole text from settings alone; it names key files without looking whether they
// exist, so start_openvpn has to write them under the same paths. A setting that fails its check
// costs its own option and the rest of the file is still produced.
std::string openvpn_client_conf() {
  std::string c;
  if (is_static()) {
    if (!nvram_empty("openvpncl_static")) c += "secret /tmp/openvpncl/static.key\n";
  } else if (nvram_matchi("openvpncl_pkcs", 1) && !nvram_empty("openvpncl_pkcs12")) {
    c += "pkcs12 /tmp/openvpncl/cert.p12\n";
  } else {
    if (!nvram_empty("openvpncl_ca")) c += "ca /tmp/openvpncl/ca.crt\n";
    if (!nvram_empty("openvpncl_client")) c += "cert /tmp/openvpncl/client.crt\n";
    if (!nvram_empty("openvpncl_key")) c += "key /tmp/openvpncl/client.key\n";
  }
  c += "management 127.0.0.1 16\n"
       "management-log-cache 100\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpncl.pid\n"
       "resolv-retry infinite\nscript-security 2\n";
  if (!nvram_matchi("openvpncl_nobind", 0)) c += "nobind\n";
  if (!is_static()) c += "client\n";
  c += "dev " + device() + "\n";
  auto proto = checked_proto();
  if (proto) c += "proto " + *proto + "\n";
  if (auto v = word("openvpncl_cipher")) c += "cipher " + *v + "\n";
  if (auto v = word("openvpncl_auth")) c += "auth " + *v + "\n";
  if (std::string dc = data_ciphers("openvpncl"); !dc.empty()) c += "data-ciphers " + dc + "\n";
  // User and password travel in the TLS handshake: a static-key tunnel has
  // none.
  // Checked without a log line: the start logs a refused credential.
  if (nvram_matchi("openvpncl_upauth", 1) && !is_static() && !nvram_empty("openvpncl_user") &&
      valid_text(nvram_safe_get("openvpncl_user")) && valid_text(nvram_safe_get("openvpncl_pass")))
    c += "auth-user-pass /tmp/openvpncl/credentials\n";

  // Host and port must both pass, else the line is left out. A host vpn.example.com with port 1194
  // gives "remote vpn.example.com 1194".
  auto remote = [&](const std::string &ipkey, const std::string &portkey) {
    auto host = setting_checked(ipkey, valid_ovpn_host, "host name or address");
    auto port = setting_checked(portkey, valid_port, "port");
    if (host && port) c += "remote " + *host + " " + *port + "\n";
  };
  remote("openvpncl_remoteip", "openvpncl_remoteport");
  if (nvram_matchi("openvpncl_multirem", 1)) {
    c += "server-poll-timeout 20\n";
    if (nvram_matchi("openvpncl_randomsrv", 1)) c += "remote-random\n";
    // The extra servers are numbered from 2, the first one having keys without a number. Openvpn
    // tries remote lines in file order unless remote-random was written above.
    for (int n = 2; n <= 5; n++)
      if (!nvram_empty(strprintf("openvpncl_remoteip%d", n)) &&
          !nvram_empty(strprintf("openvpncl_remoteport%d", n)))
        remote(strprintf("openvpncl_remoteip%d", n), strprintf("openvpncl_remoteport%d", n));
  }

  std::string scramble = nvram_safe_get("openvpncl_scramble");
  if (!scramble.empty() && scramble != "off") {
    if (auto mode = word("openvpncl_scramble")) {
      if (*mode == "obfuscate") {
        if (auto pw = word("openvpncl_scrmblpw"))
          c += "disable-dco\nscramble obfuscate " + *pw + "\n";
      } else {
        c += "disable-dco\nscramble " + *mode + "\n";
      }
    }
  }
  std::string lzo = nvram_safe_get("openvpncl_lzo");
  // The two lz4 forms contain a blank and would fail valid_ovpn_word, so the compress forms are
  // compared as whole strings and copied as they stand. Another value, such as "adaptive", becomes
  // the argument of comp-lzo.
  if (lzo == "compress lz4" || lzo == "compress lz4-v2" || lzo == "compress")
    c += lzo + "\n";
  else if (!lzo.empty() && lzo != "off")
    if (auto v = word("openvpncl_lzo")) c += "comp-lzo " + *v + "\n";

  // With the listed sources going through the tunnel, the main default route has to stay on the
  // WAN. On tun the pull-filter therefore ignores a redirect-gateway pushed by the server, which
  // would move everyone into the tunnel.
  if (has_routes() && nvram_match("openvpncl_spbr", "1") && !is_static())
    c += is_tap() ? "redirect-private def1\nifconfig-noexec\n"
                  : "redirect-private def1\npull-filter ignore \"redirect-gateway\"\n";
  if (!is_static() && !nvram_match("openvpncl_auth", "none") &&
      !nvram_match("openvpncl_tlscip", "0"))
    c += "tls-client\n";
  if (!nvram_match("openvpncl_mtu", "0"))
    if (auto v = setting_checked(
            "openvpncl_mtu", [](std::string_view s) { return valid_int(s, 48, 65535); }, "MTU"))
      c += "tun-mtu " + *v + "\n";
  // Without a proto line openvpn runs UDP.
  bool udp = !proto || ovpn_proto_is_udp(*proto);
  auto fragment = setting_checked(
      "openvpncl_fragment", [](std::string_view s) { return valid_int(s, 68, 65535); },
      "fragment size");
  // Openvpn accepts fragment only over UDP, so a TCP client gets the path MTU line even when a
  // fragment size is set. A bare mssfix takes its limit from the fragment size.
  if (fragment && udp) {
    c += "fragment " + *fragment + "\n";
    if (nvram_matchi("openvpncl_mssfix", 1)) c += "mssfix\n";
  } else {
    c += "mtu-disc yes\n";
  }
  if (!is_static() && nvram_matchi("openvpncl_certtype", 1)) c += "remote-cert-tls server\n";
  if (udp) c += "fast-io\n";
  if (!is_static() && !nvram_empty("openvpncl_tlsauth")) {
    // One key file serves three options. The trailing 1 of tls-auth is the key direction of the
    // client side, and the server has to use 0; the tls-crypt forms take no direction. Value 2 is
    // static-key mode and does not get this far.
    switch (nvram_geti("openvpncl_tls_btn")) {
      case 1: c += "tls-crypt /tmp/openvpncl/ta.key\n"; break;
      case 4: c += "tls-crypt-v2 /tmp/openvpncl/ta.key\n"; break;
      case 0: c += "tls-auth /tmp/openvpncl/ta.key 1\n"; break;
      default: break;
    }
  }
  if (!is_static() && !nvram_match("openvpncl_tlscip", "0"))
    if (auto v = word("openvpncl_tlscip")) c += "tls-cipher " + *v + "\n";
  if (nvram_matchi("wshaper_enable", 1)) c += "passtos\n";
  // The script-security 2 written above is what allows the daemon to run these two hooks. The down
  // hook is the pre-down kind, run before the routes are taken away.
  c += "route-up /tmp/openvpncl/route-up.sh\nroute-pre-down /tmp/openvpncl/route-down.sh\n";
  // The administrator's own lines, on purpose unchecked.
  c += nvram_safe_get("openvpncl_config") + "\n";
  return c;
}

// Two times matter in this text. Settings are read now, while the script is generated, and end up
// as fixed words; shell variables such as $ifconfig_local get their value from the daemon when the
// hook runs. A changed setting therefore reaches the script only through a new start.
std::string openvpn_client_route_up() {
  const std::string dev = device();
  const bool tun = !is_tap();
  const std::string spbr = nvram_safe_get("openvpncl_spbr");
  std::vector<policy_line> sources;
  for (policy_line &p : policy_lines())
    if (p.refused.empty()) sources.push_back(std::move(p));

  std::string s = "#!/bin/sh\n" + hook_shell_helpers();
  // Values from the daemon and the peer are used only when they are
  // addresses.
  s += "for v in ifconfig_local ifconfig_netmask ifconfig_remote route_vpn_gateway; do\n"
       "\teval \"val=\\$$v\"\n"
       "\tipv4_ok \"$val\" || eval \"$v=''\"\n"
       "done\n";
  // A bridged tap carries no address of its own, since br0 holds it. An unbridged one is set up
  // from the settings, and only when address and netmask are both valid.
  if (bridged()) {
    s += "brctl addif br0 " + dev + "\nifconfig " + dev + " 0.0.0.0 up\n";
  } else if (is_tap()) {
    auto ip = setting_checked("openvpncl_ip", valid_ipv4, "IPv4 address");
    auto mask = setting_checked("openvpncl_mask", valid_ipv4_netmask, "netmask");
    if (ip && mask) s += "ifconfig " + dev + " " + *ip + " netmask " + *mask + " up\n";
  }
  // Emitted ahead of the firewall script's own text, so that the script is written and run after
  // this restart has reloaded the rules.
  if (nvram_matchi("wshaper_enable", 1))
    s += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
  s += "vpn_netmask=\"\"\n[ -n \"$ifconfig_netmask\" ] && vpn_netmask=\"/$ifconfig_netmask\"\n";

  // The firewall script, rerun after every firewall load: each insert is
  // preceded by its delete, so a rerun leaves one copy.
  s += "{\necho '#!/bin/sh'\n";
  if (nvram_matchi("openvpncl_nat", 1))
    s += "echo 'iptables -t nat -D POSTROUTING -o " + dev +
         " -j MASQUERADE 2>/dev/null'\n"
         "echo 'iptables -t nat -I POSTROUTING -o " +
         dev + " -j MASQUERADE'\n";
  // The echoes here use double quotes, unlike the single-quoted ones around them: the address must
  // be filled in while route-up runs, because the firewall script is rerun later without the
  // daemon's environment.
  if (nvram_match("openvpncl_mit", "1"))
    s += "[ -n \"$ifconfig_local\" ] && {\n"
         "echo \"iptables -t raw -D PREROUTING ! -i " +
         dev +
         " -d $ifconfig_local$vpn_netmask -j DROP 2>/dev/null\"\n"
         "echo \"iptables -t raw -I PREROUTING ! -i " +
         dev + " -d $ifconfig_local$vpn_netmask -j DROP\"\n}\n";
  if (nvram_matchi("openvpncl_blockmulticast", 1) && bridged())
    s += "echo 'insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype'\n"
         "echo 'ebtables -t nat -D POSTROUTING -o " +
         dev +
         " --pkttype-type multicast -j DROP 2>/dev/null'\n"
         "echo 'ebtables -t nat -I POSTROUTING -o " +
         dev + " --pkttype-type multicast -j DROP'\n";
  if (nvram_matchi("openvpncl_fw", 0) && tun)
    s += "echo 'iptables -D INPUT -i " + dev +
         " -m state --state NEW -j ACCEPT 2>/dev/null'\n"
         "echo 'iptables -D FORWARD -i " +
         dev +
         " -m state --state NEW -j ACCEPT 2>/dev/null'\n"
         "echo 'iptables -I INPUT -i " +
         dev +
         " -m state --state NEW -j ACCEPT'\n"
         "echo 'iptables -I FORWARD -i " +
         dev + " -m state --state NEW -j ACCEPT'\n";
  // This redirection truncates the file. The DNS and vpn-pbr blocks below append to it, so they
  // have to come after this line and before the script is run.
  s += "} > /tmp/openvpncl_fw.sh\nchmod 700 /tmp/openvpncl_fw.sh\n";

  if (tun) {
    // With openvpncl_splitdns at 1, spbr "1" redirects only the listed sources and leaves
    // resolv.dnsmasq alone, spbr "2" does both, and spbr "0" only replaces the servers.
    const bool split = nvram_matchi("openvpncl_splitdns", 1) && spbr != "0";
    // Split DNS keeps the provider's servers for everyone else.
    const bool replace = !(spbr == "1" && nvram_matchi("openvpncl_splitdns", 1));
    s += "alldns=\"\"\n"
         "for dns in $(env | grep 'dhcp-option DNS ' | awk '{ print $3 }'); do\n"
         "\tipv4_ok \"$dns\" && alldns=\"$alldns$dns \"\n"
         "done\n"
         "if [ -n \"$alldns\" ]; then\n"
         "cat /tmp/resolv.dnsmasq > /tmp/resolv.dnsmasq_isp\n";
    if (replace) s += "rm -f /tmp/resolv.dnsmasq\nnvram set openvpn_get_dns=\"$alldns\"\n";
    s += "set=0\nfor dns in $alldns; do\n";
    if (replace) s += "echo \"nameserver $dns\" >> /tmp/resolv.dnsmasq\n";
    // Gives each server a host route through the tunnel, except one that openvpn.conf itself lists
    // as a dhcp-option line.
    s += "[ -n \"$route_vpn_gateway\" ] && { grep -q \"^dhcp-option DNS $dns\" "
         "/tmp/openvpncl/openvpn.conf || "
         "ip route add $dns via $route_vpn_gateway dev " +
         dev + " 2>/dev/null; }\n";
    if (split) {
      // The set flag lets only the first server through: a client's DNS can be redirected to one
      // address, so later servers add no rules.
      s += "if [ $set -eq 0 ]; then\nset=1\nlogger -p user.info \"OpenVPN split DNS invoked\"\n";
      if (spbr == "2") {
        auto wan_dns = setting_checked("wan_dns", valid_ipv4, "IPv4 address");
        if (!wan_dns) {
          std::string first =
              nvram_safe_get("wan_get_dns").substr(0, nvram_safe_get("wan_get_dns").find(' '));
          wan_dns = value_checked("wan_get_dns", first, valid_ipv4, "IPv4 address");
        }
        s += wan_dns ? "dns=" + *wan_dns + "\n" : "dns=\"\"\n";
      }
      s += "if [ -n \"$dns\" ]; then\n";
      for (const policy_line &p : sources) {
        std::string match = !p.source.empty() ? "-s " + p.source
                            : !p.iif.empty()  ? "-i " + p.iif
                                              : "";
        // A line with neither source nor input interface is passed over, because a rule without a
        // match would redirect the DNS of every client.
        if (match.empty()) continue;
        for (const char *proto : {"udp", "tcp"}) {
          std::string rule = std::string("-t nat -%s PREROUTING -p ") + proto + " " + match +
                             " --dport 53 -j DNAT --to $dns";
          std::string del = "iptables " + strprintf(rule.c_str(), "D");
          std::string ins = "iptables " + strprintf(rule.c_str(), "I");
          // OVPNDEL gets the bare command, without a redirection: route-down runs each line as an
          // unquoted variable, where ">/dev/null" would reach iptables as a plain argument.
          s += "echo \"" + del + "\" >> /tmp/OVPNDEL\n";
          s += "echo \"" + del + " >/dev/null 2>&1\" >> /tmp/openvpncl_fw.sh\n";
          s += "echo \"" + ins + "\" >> /tmp/openvpncl_fw.sh\n";
        }
      }
      s += "fi\nfi\n";
    }
    s += "done\nelse\nlogger -p user.warning \"OpenVPN No VPN DNS servers available\"\nfi\n";

    // The start has put a DROP for the WAN port into FORWARD. The jump to vpn-pbr is inserted at
    // the head later, so listed traffic is accepted before it reaches the DROP, while other
    // traffic returns from the chain and is dropped.
    if (nvram_matchi("openvpncl_killswitch", 1) && spbr == "2") {
      const std::string in = input_clause();
      s += "logger -p user.info \"OpenVPN firewall PBR via WAN escape\"\n"
           "if wanface_ok; then\n{\n"
           "echo 'iptables -N vpn-pbr 2>/dev/null'\necho 'iptables -F vpn-pbr'\n";
      for (const policy_line &p : sources) {
        if (!p.source.empty()) s += "echo 'iptables -A vpn-pbr -s " + p.source + " -j ACCEPT'\n";
        if (!p.iif.empty()) s += "echo 'iptables -A vpn-pbr -i " + p.iif + " -j ACCEPT'\n";
        // iptables knows a port match only together with a protocol, so one port line gives a tcp
        // and a udp rule.
        if (!p.port_match.empty()) {
          std::string m = p.port_match[0] + " " + p.port_match[1];
          s += "echo 'iptables -A vpn-pbr -p tcp " + m + " -j ACCEPT'\n";
          s += "echo 'iptables -A vpn-pbr -p udp " + m + " -j ACCEPT'\n";
        }
      }
      s += "echo \"iptables -D FORWARD " + in +
           "-o $wanface -j vpn-pbr 2>/dev/null\"\n"
           "echo \"iptables -I FORWARD " +
           in +
           "-o $wanface -j vpn-pbr\"\n"
           "} >> /tmp/openvpncl_fw.sh\nfi\n";
    }
  }
  s += "/tmp/openvpncl_fw.sh\n";

  if (has_routes()) {
    s += "for i in $(ip rule | grep 'from all lookup 10' | cut -d: -f1); do ip rule del prior $i; "
         "done\n";
    if (tun) {
      // Drops what start_openvpn put into table 10, such as a default route over the WAN, now that
      // the tunnel's gateway is known. A tap device keeps the table as the start left it.
      s += "ip route flush table 10\n";
      if (spbr == "1") {
        s += "if [ -n \"$route_vpn_gateway\" ]; then\n"
             "ip route add 0.0.0.0/1 via $route_vpn_gateway table 10\n"
             "ip route add 128.0.0.0/1 via $route_vpn_gateway table 10\nfi\n";
        if (nvram_matchi("openvpncl_killswitch", 1))
          s += "ip route add prohibit default table 10 >/dev/null 2>&1\n";
      } else if (spbr == "2") {
        // The start has logged a bad gateway already.
        if (std::string gw = nvram_safe_get("wan_gateway"); usable_gateway(gw))
          s += "ip route add default via " + gw + " table 10 >/dev/null 2>&1\n";
      }
      // Copies the main table's other routes, so that sources sent to table 10 still reach the
      // local networks. $route is unquoted on purpose: its words are separate arguments of ip.
      s += "ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do\n"
           "\t ip route add $route table 10 >/dev/null 2>&1\ndone\n";
    }
    // Written anew on each up, so it holds this tunnel's addresses only.
    s += "ip route flush cache\n"
         "{ echo $ifconfig_remote; echo $route_vpn_gateway; echo $ifconfig_local; } > "
         "/tmp/gateway.txt\n";
  }
  s += "exit 0\n";
  return s;
}

// Undoes what route-up added, under matching conditions on the same settings. Both scripts are
// generated in one start, so a setting changed while the tunnel is up does not make them disagree.
std::string openvpn_client_route_down() {
  const std::string dev = device();
  const bool tun = !is_tap();
  std::string s = "#!/bin/sh\n" + hook_shell_helpers();
  if (bridged())
    s += "brctl delif br0 " + dev + "\nifconfig " + dev + " down\n";
  else if (is_tap() && !nvram_empty("openvpncl_ip"))
    s += "ifconfig " + dev + " down\n";
  if (nvram_matchi("openvpncl_nat", 1))
    s += "iptables -t nat -D POSTROUTING -o " + dev + " -j MASQUERADE\n";
  if (nvram_matchi("openvpncl_fw", 0) && tun)
    s += "iptables -D INPUT -i " + dev +
         " -m state --state NEW -j ACCEPT\n"
         "iptables -D FORWARD -i " +
         dev + " -m state --state NEW -j ACCEPT\n";
  // openvpncl_enable is asked for when the hook runs, not now. Rules and table 10 go only if the
  // client has been switched off; while it is enabled they outlast a lost tunnel, and the policy
  // stays in force until the next route-up.
  if (!nvram_empty("openvpncl_route"))
    s += "if [ \"$(nvram get openvpncl_enable)\" = \"0\" ]; then\n"
         "i=0\nwhile [ $i -lt 1000 ] && ip rule delete from 0/0 to 0/0 table 10 2>/dev/null; do "
         "i=$((i + 1)); done\n"
         "ip route flush table 10\nip route flush cache\nfi\n";
  if (tun)
    s += "[ -f /tmp/resolv.dnsmasq_isp ] && cp -f /tmp/resolv.dnsmasq_isp /tmp/resolv.dnsmasq && "
         "nvram unset "
         "openvpn_get_dns\n";
  if (nvram_match("openvpncl_mit", "1"))
    s += "ipv4_ok \"$ifconfig_local\" && {\n"
         "vpn_netmask=\"\"\nipv4_ok \"$ifconfig_netmask\" && vpn_netmask=\"/$ifconfig_netmask\"\n"
         "iptables -t raw -D PREROUTING ! -i " +
         dev + " -d $ifconfig_local$vpn_netmask -j DROP\n}\n";
  if (nvram_match("openvpncl_splitdns", "1"))
    // OVPNDEL holds only lines this client's route-up wrote, from checked
    // words.
    s += "ovpndel=\"/tmp/OVPNDEL\"\nif [ -f \"$ovpndel\" ]; then\n"
         "(while read line; do $line >/dev/null 2>&1; done < $ovpndel)\nrm -f $ovpndel\nfi\n";
  // The jump goes first, then the chain's contents, then the chain: iptables refuses to delete a
  // chain that is still referenced or not empty.
  if (nvram_matchi("openvpncl_killswitch", 1) && nvram_match("openvpncl_spbr", "2"))
    s += "wanface_ok && iptables -D FORWARD " + input_clause() +
         "-o $wanface -j vpn-pbr\n"
         "iptables -F vpn-pbr\niptables -X vpn-pbr\n";
  if (nvram_matchi("openvpncl_blockmulticast", 1) && bridged())
    s += "ebtables -t nat -D POSTROUTING -o " + dev + " --pkttype-type multicast -j DROP\n";
  s += "ip route flush cache\nexit 0\n";
  return s;
}

// Order matters here: routing and kill switch are in place before the daemon starts, so traffic is
// already held back while the tunnel is being built. The result is 0 on every path, so a caller
// cannot tell a failed start from a disabled client.
int start_openvpn() {
  if (!nvram_matchi("openvpncl_enable", 1)) return 0;
  // The results are ignored, so a module that cannot be loaded does not stop the start.
  for (const char *m :
       {"geniv", "seqiv", "ghash_generic", "ctr", "chacha20_generic", "chacha20_x86_64",
        "chacha20_ssse3-x86_64", "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64",
        "poly1305_generic", "poly1305_x86_64", "chacha20poly1305", "gcm", "ccm", "ovpn-dco-v2"})
    eval_va_silence("modprobe", m);
  insmod("tun");

  kv_loginfo("openvpn", "OpenVPN daemon (Client) starting/restarting...");
  make_dirs(kDir, 0700);
  const struct {
    const char *file, *key;
  } keys[] = {{"ca.crt", "openvpncl_ca"},       {"client.crt", "openvpncl_client"},
              {"client.key", "openvpncl_key"},  {"ta.key", "openvpncl_tlsauth"},
              {"cert.p12", "openvpncl_pkcs12"}, {"static.key", "openvpncl_static"}};
  for (const auto &k : keys)
    write_file(strprintf("%s/%s", kDir, k.file), nvram_safe_get(k.key), 0600);
  if (is_static())
    kv_loginfo("openvpn",
               "static key mode: the tunnel is point to point, without TLS or user and password");

  if (has_routes()) {
    kv_loginfo("openvpn", "PBR via tunnel now using setroute_pbr(): %s",
               policy_list_for_log().c_str());
    // A restart comes through here with the old rules possibly still present; clearing them first
    // keeps the policy rules from piling up.
    flush_vpn_table();
    // Here table 10 refuses everything without a more specific route, so the listed sources are
    // blocked until route-up adds the tunnel's routes. The other branch lets them out over the WAN
    // gateway meanwhile.
    if (nvram_matchi("openvpncl_killswitch", 1) && nvram_match("openvpncl_spbr", "1")) {
      eval_va("ip", "route", "add", "prohibit", "default", "table", "10");
      kv_loginfo("openvpn", "PBR killswitch is active using: %s",
                 policy_list_for_log().c_str());
    } else {
      if (auto gw = setting_checked("wan_gateway", valid_ipv4, "IPv4 address");
          gw && usable_gateway(*gw))
        eval_va("ip", "route", "add", "default", "via", *gw, "table", "10");
      kv_loginfo("openvpn", "PBR is active but NO killwitch: %s",
                 policy_list_for_log().c_str());
    }
    kv_system(
        "ip route show | grep -Ev '^default |^0.0.0.0/1 |^128.0.0.0/1 ' | while read route; do "
        "ip route add $route table 10 >/dev/null 2>&1; done");
    // Comes after the table has been filled: a source pointed at an empty table 10 would find no
    // route there and fall through to the main table.
    add_policy_rules();
  }
  if (nvram_match("wan_proto", "disabled"))
    kv_loginfo("openvpn",
               "Router is not in Gateway mode, WAP detected will try to adjust firewall rules but "
               "checking is necessary!");
  // Mode "1" is left out because the prohibit route already covers its listed sources, and a DROP
  // would block all other clients too. The rule sits in FORWARD, so the daemon's own packets to
  // the server still leave.
  if (nvram_matchi("openvpncl_killswitch", 1) && !nvram_match("openvpncl_spbr", "1")) {
    kv_loginfo("openvpn", "General Killswitch for OpenVPN enabled from OpenVPN");
    if (auto wan = wan_face_checked()) killswitch_drop(*wan, true);
    if (nvram_match("sfe", "1")) {
      call_service("stop", "sfe");
      call_service("start", "sfe");
    }
    // Reading these flushes connection tracking on the firmware's kernel.
    read_file("/proc/net/ip_conntrack_flush");
    read_file("/proc/sys/net/netfilter/nf_conntrack_flush");
  }
  if (nvram_matchi("openvpncl_upauth", 1) && !is_static()) {
    // On a failed check no file is written; openvpn_client_conf tests the same two values and then
    // leaves out auth-user-pass, so the daemon is not sent to a missing file.
    if (auto cred = credentials()) write_file(strprintf("%s/credentials", kDir), *cred, 0600);
  }
  if (has_routes())
    write_file(strprintf("%s/policy_ips", kDir), nvram_safe_get("openvpncl_route"), 0600);

  // The configuration names both hooks, so all three files must be written before the daemon
  // starts. A failure ends the start here, with the routing and kill switch set above left in
  // place.
  if (write_file(strprintf("%s/openvpn.conf", kDir), openvpn_client_conf(), 0600) != 0) return 0;
  if (write_file(strprintf("%s/route-up.sh", kDir), openvpn_client_route_up(), 0700) != 0) return 0;
  if (write_file(strprintf("%s/route-down.sh", kDir), openvpn_client_route_down(), 0700) != 0)
    return 0;
  start_openvpn_daemon("openvpn", "openvpncl");
  if (nvram_matchi("openvpncl_wdog", 1))
    eval_va("/usr/bin/controlovpnwdog.sh", "1", bridged() ? "1" : "0");
  return 0;
}

int stop_openvpn() {
  nvram_unset("openvpn_get_dns");
  stop_client();
  return 0;
}

// Leaves a disabled client alone and, unlike stop_openvpn, does not itself unset openvpn_get_dns.
int stop_openvpn_wandone() {
  if (nvram_matchi("openvpncl_enable", 1)) stop_client();
  return 0;
}
