// The OpenVPN server: configuration, key files, client hooks, the
// user-name and password check, and the route hooks with their firewall
// script.
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/vpn/openvpn.h"
#include "services/vpn/vpn.h"

namespace {

// Turns nvram settings into the files of an OpenVPN server, then starts or stops the daemon on
// them. Start writes the keys, client hooks, configuration, password list and route hooks before
// launching openvpn, which reads them by the paths fixed in the configuration. The route hooks are
// shell text built here: route-up writes a firewall script and runs it, and route-down pipes the
// matching deletes into a shell. Small predicates such as is_tap and is_static are shared by these
// builders, so the configuration, files and rules describe the same mode. Stop removes the
// generated keys, password list and route hooks after the process has been told to end.
constexpr const char kDir[] = "/tmp/openvpn";
constexpr const char kFlashDir[] = "/jffs/etc/openvpn";

// Callers write an option line only when a value comes back, so a refused setting drops its line
// rather than reaching openvpn.conf.
std::optional<std::string> word(std::string_view key) {
  return setting_checked(key, valid_ovpn_word, "openvpn option word");
}

// Every value other than "tap", an empty one included, counts as TUN.
bool is_tap() { return nvram_match("openvpn_tuntap", "tap"); }
// The same two names are also written out literally in the configuration, the route hooks and the
// stop code, so a change has to be made in all of them.
std::string device() { return is_tap() ? "tap2" : "tun2"; }
// Static-key mode is point to point: no TLS and no client pool.
bool is_static() { return nvram_matchi("openvpn_tls_btn", 2); }
// Used by both the configuration and the start, so the auth-user-pass-verify line and the files
// behind it appear together.
bool userpass() {
  return nvram_matchi("openvpn_enuserpass", 1) && !nvram_matchi("openvpn_userpassnum", 0);
}
// Tells only that a prefix is wanted, not that it is well formed; users of the prefix check it
// separately.
bool ipv6_pool() { return nvram_matchi("ipv6_enable", 1) && !nvram_empty("openvpn_v6netmask"); }

std::optional<std::string> pool_net() {
  return setting_checked("openvpn_net", valid_ipv4, "IPv4 address");
}
std::optional<std::string> pool_mask() {
  return setting_checked("openvpn_tunmask", valid_ipv4_netmask, "netmask");
}
std::optional<std::string> pool_v6() {
  return setting_checked("openvpn_v6netmask", valid_ipv6_cidr, "IPv6 prefix");
}

// The masquerade lines of a TUN pool towards the WAN or the LAN bridges,
// with the pool written as checked values: a rerun of the script never
// reads a setting again.
std::string masquerade(bool up, const std::string &out_match) {
  std::string s;
  // Checked without a log line: the configuration has named a bad pool.
  std::string net = nvram_safe_get("openvpn_net"), mask = nvram_safe_get("openvpn_tunmask");
  if (valid_ipv4(net) && valid_ipv4_netmask(mask)) {
    std::string rule =
        "-t nat -%s POSTROUTING -s " + net + "/" + mask + " " + out_match + " -j MASQUERADE";
    // The echo uses double quotes so that $wanface in out_match is replaced while the hook runs.
    // The delete goes before the append, so a rerun does not pile up copies.
    s += "echo \"iptables " + strprintf(rule.c_str(), "D") + " >/dev/null 2>&1\"\n";
    if (up) s += "echo \"iptables " + strprintf(rule.c_str(), "A") + "\"\n";
  }
  if (std::string v6 = nvram_safe_get("openvpn_v6netmask"); ipv6_pool() && valid_ipv6_cidr(v6)) {
    std::string rule = "-t nat -%s POSTROUTING -s " + v6 + " " + out_match + " -j MASQUERADE";
    s += "echo \"ip6tables " + strprintf(rule.c_str(), "D") + " >/dev/null 2>&1\"\n";
    if (up) s += "echo \"ip6tables " + strprintf(rule.c_str(), "A") + "\"\n";
  }
  return s;
}

// The firewall lines of both hooks: route-up writes them (inserts after
// deletes) into the script the firewall reruns; route-down runs the
// deletes.
std::string firewall_lines(bool up) {
  const std::string dev = device();
  const bool tap = is_tap();
  std::string s;
  // Writes the delete and, for route-up, the insert after it. The single quotes keep the hook's
  // shell from expanding anything, so the commands must already be complete here.
  auto both = [&](const std::string &del, const std::string &ins) {
    s += "echo '" + del + " 2>/dev/null'\n";
    if (up) s += "echo '" + ins + "'\n";
  };
  if (nvram_matchi("openvpn_blockmulticast", 1) && tap) {
    if (up)
      s +=
          "echo 'insmod ebtables\ninsmod ebtable_filter\ninsmod ebtable_nat\ninsmod ebt_pkttype'\n";
    both("ebtables -t nat -D POSTROUTING -o " + dev + " --pkttype-type multicast -j DROP",
         "ebtables -t nat -I POSTROUTING -o " + dev + " --pkttype-type multicast -j DROP");
  }
  // Keeps DHCP from crossing the tunnel in either direction, for a bridged server that hands out
  // addresses itself. stop_openvpnserver deletes the same two rules by their full match, so the
  // matches must stay identical.
  if (nvram_matchi("openvpn_dhcpbl", 1) && tap && nvram_matchi("openvpn_proxy", 0)) {
    if (up)
      s += "echo 'insmod ebtables\ninsmod ebt_ip\ninsmod ebtable_filter\ninsmod ebtable_nat'\n";
    const std::string m = " -p ipv4 --ip-proto udp --ip-sport 67:68 --ip-dport 67:68 -j DROP";
    both("ebtables -t nat -D PREROUTING -i " + dev + m,
         "ebtables -t nat -I PREROUTING -i " + dev + m);
    both("ebtables -t nat -D POSTROUTING -o " + dev + m,
         "ebtables -t nat -I POSTROUTING -o " + dev + m);
  }
  if (nvram_matchi("openvpn_fw", 1)) {
    both("iptables -D INPUT -i " + dev + " -m state --state NEW -j DROP",
         "iptables -I INPUT -i " + dev + " -m state --state NEW -j DROP");
    both("iptables -D FORWARD -i " + dev + " -m state --state NEW -j DROP",
         "iptables -I FORWARD -i " + dev + " -m state --state NEW -j DROP");
  }
  if (nvram_match("openvpn_mit", "1")) {
    // Drops packets addressed to the tunnel address that arrive on another interface. openvpn
    // passes ifconfig_local and ifconfig_netmask only in the hook's environment, so the echo uses
    // double quotes to write their values into the firewall script, where a later rerun would not
    // have the variables.
    const std::string rule =
        "PREROUTING ! -i " + dev + " -d $ifconfig_local/$ifconfig_netmask -j DROP";
    s += "if ipv4_ok \"$ifconfig_local\" && ipv4_ok \"$ifconfig_netmask\"; then\n"
         "echo \"iptables -t raw -D " +
         rule + " 2>/dev/null\"\n";
    if (up) s += "echo \"iptables -t raw -I " + rule + "\"\n";
    s += "fi\n";
  }
  // Route-up adds masquerading for TUN only, while route-down emits the deletes for TAP as well; a
  // delete that finds no rule is silenced. The WAN form sits inside wanface_ok because that call
  // sets the $wanface it uses.
  if (nvram_matchi("openvpn_allowcnwan", 1) && (!tap || !up))
    s += "if wanface_ok; then\n" + masquerade(up, "-o $wanface") + "fi\n";
  if (nvram_matchi("openvpn_allowcnlan", 1) && (!tap || !up)) s += masquerade(up, "-o br+");
  return s;
}

bool write_or_log(const std::string &path, const std::string &text, mode_t mode) {
  if (write_file(path, text, mode) == 0) return true;
  kv_loginfo("openvpn", "could not write %s", path.c_str());
  return false;
}

// Works on the copies under /tmp only. A ccd/DEFAULT on the flash directory stays, since it is
// meant to outlast a stop.
void remove_server_files() {
  remove_file("/tmp/openvpn/ccd/DEFAULT");
  for (const char *f :
       {"dh.pem", "ca.crt", "cert.pem", "ca.crl", "key.pem", "ta.key", "cert.p12", "static.key",
        "openvpn.conf", "route-up.sh", "route-down.sh", "openvpn-auth", "quickAuth.sh"})
    remove_file(strprintf("%s/%s", kDir, f).c_str());
  remove_file("/tmp/openvpnsrv_fw.sh");
}

}  // namespace

std::optional<std::string> lan_network() {
  auto ip = ipv4_value(nvram_safe_get("lan_ipaddr"));
  auto mask = ipv4_value(nvram_safe_get("lan_netmask"));
  if (!ip || !mask || !valid_ipv4_netmask(nvram_safe_get("lan_netmask"))) return std::nullopt;
  uint32_t n = *ip & *mask;
  return strprintf("%u.%u.%u.%u", n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255);
}

// Builds the text without writing it. The key lines always come first, the generated options
// follow only when openvpn_switch is 1, and the administrator's lines close the file. The jffs
// argument has to match what start_openvpnserver used, as it decides which ccd directory openvpn
// reads.
std::string openvpn_server_conf(bool jffs) {
  std::string c;
  // Needs openvpn_dh_btn at 0, while "dh none" below needs it at 1, so the two generated dh lines
  // cannot both appear.
  const bool dh = !nvram_empty("openvpn_dh") && nvram_matchi("openvpn_dh_btn", 0);
  const bool stat = is_static();
  if (stat) {
    // As with the other key settings, the file is named only when its setting has content, because
    // the start also writes files for empty settings.
    if (!nvram_empty("openvpn_static")) c += "secret /tmp/openvpn/static.key\n";
  } else if (nvram_matchi("openvpn_pkcs", 1) && !nvram_empty("openvpn_pkcs12")) {
    if (dh) c += "dh /tmp/openvpn/dh.pem\n";
    c += "pkcs12 /tmp/openvpn/cert.p12\n";
  } else {
    if (dh) c += "dh /tmp/openvpn/dh.pem\n";
    if (!nvram_empty("openvpn_ca")) c += "ca /tmp/openvpn/ca.crt\n";
    if (!nvram_empty("openvpn_crt")) c += "cert /tmp/openvpn/cert.pem\n";
    if (!nvram_empty("openvpn_key")) c += "key /tmp/openvpn/key.pem\n";
  }
  if (nvram_matchi("openvpn_switch", 1)) {
    auto port = setting_checked("openvpn_port", valid_port, "port");
    auto proto = setting_checked("openvpn_proto", valid_ovpn_proto, "openvpn protocol");
    // Without a proto line openvpn runs UDP.
    const bool udp = !proto || ovpn_proto_is_udp(*proto);
    c += "keepalive 10 120\nverb 3\nmute 3\nsyslog\nwritepid /var/run/openvpnd.pid\n"
         "management 127.0.0.1 14\nmanagement-log-cache 100\n";
    if (!stat) c += "topology subnet\n";
    c += "script-security 2\n";
    if (port) c += "port " + *port + "\n";
    if (proto) c += "proto " + *proto + "\n";
    if (auto v = word("openvpn_auth")) c += "auth " + *v + "\n";
    if (auto v = word("openvpn_cipher")) c += "cipher " + *v + "\n";
    std::string dc;
    for (int n = 1; n <= 3; n++)
      if (auto v = word(strprintf("openvpn_dc%d", n))) dc += (n > 1 ? ":" : "") + *v;
    if (!dc.empty()) c += "data-ciphers " + dc + "\n";
    if (!stat) {
      c += "client-connect /tmp/openvpn/clcon.sh\nclient-disconnect /tmp/openvpn/cldiscon.sh\n";
      c += jffs ? "client-config-dir /jffs/etc/openvpn/ccd\n"
                : "client-config-dir /tmp/openvpn/ccd\n";
    }
    // disable-dco accompanies scramble so that the data channel stays in the openvpn process
    // instead of moving to the kernel module.
    std::string scramble = nvram_safe_get("openvpn_scramble");
    if (!scramble.empty() && scramble != "off")
      if (auto v = word("openvpn_scramble")) c += "disable-dco\nscramble " + *v + "\n";
    std::string lzo = nvram_safe_get("openvpn_lzo");
    // These values are complete option lines and are matched whole. Those with a blank would fail
    // the word check, and a bare "compress" would otherwise become an argument of comp-lzo.
    if (lzo == "compress lz4" || lzo == "compress lz4-v2" || lzo == "compress")
      c += lzo + "\n";
    else if (!lzo.empty() && lzo != "off")
      if (auto v = word("openvpn_lzo")) c += "comp-lzo " + *v + "\n";
    if (!stat) {
      if (!nvram_match("openvpn_auth", "none")) c += "tls-server\n";
      if (nvram_matchi("openvpn_dupcn", 1)) c += "duplicate-cn\n";
      // The pool file ties an address to a common name, which only works when names are unique and
      // this server assigns the addresses.
      if (nvram_matchi("openvpn_dupcn", 0) && nvram_matchi("openvpn_proxy", 0))
        c += "ifconfig-pool-persist /tmp/openvpn/ip-pool 86400\n";
      if (nvram_matchi("openvpn_cl2cl", 1)) c += "client-to-client\n";
      if (nvram_matchi("openvpn_redirgate", 1)) {
        c += ipv6_pool() ? "push \"redirect-gateway ipv6 def1\"\n"
                         : "push \"redirect-gateway def1\"\n";
      } else if (nvram_matchi("openvpn_redirgate", 2)) {
        // The raw lan_netmask can be used in the line below because lan_network returns a value
        // only after checking it.
        if (auto net = lan_network())
          c += "push \"route " + *net + " " + nvram_safe_get("lan_netmask") + " vpn_gateway\"\n";
        else
          kv_loginfo("openvpn",
                     "lan_ipaddr/lan_netmask is no network, the LAN route is not pushed");
      }
      if (!nvram_match("openvpn_tlscip", "0"))
        if (auto v = word("openvpn_tlscip")) c += "tls-cipher " + *v + "\n";
    }
    c += udp ? "fast-io\n" : "tcp-nodelay\n";
    // "0" means no tun-mtu line, and is tested first so that it is not handled as an out-of-range
    // value.
    if (!nvram_match("openvpn_mtu", "0"))
      if (auto v = setting_checked(
              "openvpn_mtu", [](std::string_view s) { return valid_int(s, 48, 65535); }, "MTU"))
        c += "tun-mtu " + *v + "\n";
    auto fragment = setting_checked(
        "openvpn_fragment", [](std::string_view s) { return valid_int(s, 68, 65535); },
        "fragment size");
    // openvpn supports fragment over UDP only, so with TCP even a valid size is ignored and the
    // mtu-disc line is written instead.
    if (fragment && udp) {
      c += "fragment " + *fragment + "\n";
      if (nvram_matchi("openvpn_mssfix", 1)) c += "mssfix\n";
    } else {
      c += "mtu-disc yes\n";
    }
    if (!is_tap()) {
      if (stat) {
        c += "dev tun2\n";
      } else {
        auto net = pool_net(), mask = pool_mask();
        // The server line needs both halves of the pool; if either is refused, only the device
        // line is written.
        if (net && mask) c += "server " + *net + " " + *mask + "\n";
        c += "dev tun2\n";
        if (ipv6_pool())
          if (auto v6 = pool_v6()) c += "server-ipv6 " + *v6 + "\n";
      }
    } else if (stat) {
      c += "dev tap2\n";
    } else if (nvram_matchi("openvpn_proxy", 0)) {
      // This server hands out the addresses itself, so the bridge line needs the gateway, mask and
      // both ends of the range; one bad value drops the whole line.
      auto gw = setting_checked("openvpn_gateway", valid_ipv4, "IPv4 address");
      auto mask = setting_checked("openvpn_mask", valid_ipv4_netmask, "netmask");
      auto start = setting_checked("openvpn_startip", valid_ipv4, "IPv4 address");
      auto end = setting_checked("openvpn_endip", valid_ipv4, "IPv4 address");
      if (gw && mask && start && end)
        c += "server-bridge " + *gw + " " + *mask + " " + *start + " " + *end + "\n";
      c += "dev tap2\n";
    } else if (nvram_matchi("openvpn_redirgate", 1)) {
      // Without its own range, server-bridge leaves addressing to a DHCP server on the LAN. The
      // plain form also has clients take their default gateway from DHCP; nogw below leaves that
      // out.
      c += "server-bridge\ndev tap2\n";
    } else {
      c += "server-bridge nogw\ndev tap2\n";
    }
    if (!stat && !nvram_empty("openvpn_tlsauth")) {
      // The same key file serves three modes, and the button decides which option names it. A
      // value outside these cases writes no line.
      switch (nvram_geti("openvpn_tls_btn")) {
        case 1: c += "tls-crypt /tmp/openvpn/ta.key\n"; break;
        case 4: c += "tls-crypt-v2 /tmp/openvpn/ta.key\n"; break;
        case 0: c += "tls-auth /tmp/openvpn/ta.key 0\n"; break;
        default: break;
      }
    }
    if (!stat && nvram_matchi("openvpn_dh_btn", 1)) c += "dh none\necdh-curve secp384r1\n";
    c += "route-up /tmp/openvpn/route-up.sh\nroute-pre-down /tmp/openvpn/route-down.sh\n";
    if (!stat && !nvram_empty("openvpn_crl")) c += "crl-verify /tmp/openvpn/ca.crl\n";
    if (nvram_matchi("wshaper_enable", 1)) c += "passtos\n";
    // Level 3 is required for via-env, which passes the password through the environment. It
    // follows the earlier script-security 2, and openvpn uses the last one given.
    if (!stat && userpass())
      c += "script-security 3\nusername-as-common-name\nverify-client-cert optional\n"
           "auth-user-pass-verify /tmp/openvpn/quickAuth.sh via-env\n";
  }
  // The administrator's own lines, on purpose unchecked.
  c += nvram_safe_get("openvpn_config") + "\n";
  return c;
}

// Turns "user=password" entries separated by blanks into lines of "user password". The split is at
// the first =, so bob=a=b becomes "bob a=b".
std::string openvpn_server_auth_file() {
  std::string out;
  long long left = setting_int("openvpn_userpassnum", 0, 100000, 0);
  for (const std::string &entry : split_words(nvram_safe_get("openvpn_userpass"), " ")) {
    // The limit counts entries read, not entries written. With a limit of 2, "a=1 b= c=3" yields
    // only "a 1": the empty password of b is refused but still uses the second place.
    if (left-- <= 0) break;
    size_t eq = entry.find('=');
    std::string user = entry.substr(0, eq),
                pass = eq == std::string::npos ? "" : entry.substr(eq + 1);
    // One line per entry, user and password split at the first blank: a
    // user name with a control byte or a password that is empty would
    // change what the check reads.
    if (user.empty() || !valid_text(user) || pass.empty() || !valid_text(pass)) {
      check_failed("openvpn_userpass", user, "user=password entry without control characters");
      continue;
    }
    out += user + " " + pass + "\n";
  }
  return out;
}

// Accepts by exiting 0 on the first matching line; running out of lines ends in exit 1. IFS= and
// read -r keep blanks and backslashes of a line intact, and a line without a blank is skipped
// because then u equals the whole line. The x before each side keeps test from taking a value such
// as "-n" or "(" as an operator.
std::string openvpn_server_quickauth() {
  // openvpn puts the client's user name and password in the environment.
  // They are compared as text, never as patterns, and never logged.
  return "#!/bin/sh\n"
         "[ -n \"$username\" ] && [ -n \"$password\" ] || exit 1\n"
         "while IFS= read -r line; do\n"
         "\tu=${line%% *}\n"
         "\tp=${line#* }\n"
         "\t[ \"$u\" = \"$line\" ] && continue\n"
         "\tif [ \"x$u\" = \"x$username\" ] && [ -n \"$p\" ] && [ \"x$p\" = \"x$password\" ]; "
         "then\n"
         "\t\texit 0\n"
         "\tfi\n"
         "done < /tmp/openvpn/openvpn-auth\n"
         "exit 1\n";
}

// Builds shell that writes more shell. The echo lines from firewall_lines run inside a brace group
// whose output becomes the firewall script, so hook variables are resolved once and stored as
// values. The helpers come first because those lines call ipv4_ok and wanface_ok.
std::string openvpn_server_route_up() {
  const std::string dev = device();
  std::string s = "#!/bin/sh\n" + hook_shell_helpers();
  if (is_tap()) s += "brctl addif br0 tap2\nifconfig tap2 0.0.0.0 up\n";
  if (nvram_matchi("wshaper_enable", 1))
    s += "startservice set_routes -f\nrestart firewall\nsleep 5\n";
  if (!is_tap()) s += "nvram set dnsmasq_addifvpn=tun2\nservice dnsmasq restart\n";
  // The script is made executable before the hook runs it; the rules take effect from that run.
  s += "{\necho '#!/bin/sh'\n" + firewall_lines(true) +
       "} > /tmp/openvpnsrv_fw.sh\nchmod 700 /tmp/openvpnsrv_fw.sh\n";
  s += "/tmp/openvpnsrv_fw.sh\nexit 0\n";
  return s;
}

// The text is fixed when the server starts, so the deletes follow the settings of that start even
// if nvram has changed since. Only the WAN interface and openvpn's own variables are looked up
// when the hook runs.
std::string openvpn_server_route_down() {
  std::string s = "#!/bin/sh\n" + hook_shell_helpers();
  // The same lines as route-up's, deletes only, run at once.
  s += "{\n" + firewall_lines(false) + "} | /bin/sh\n";
  if (!is_tap())
    s += "nvram unset dnsmasq_addifvpn\nservice dnsmasq restart\n";
  else
    s += "brctl delif br0 tap2\nifconfig tap2 down\n";
  s += "exit 0\n";
  return s;
}

// Returns 0 on every path, including a failed write, so callers learn of a problem from the log
// only. All files must be in place before the daemon is launched at the end.
int start_openvpnserver() {
  if (!nvram_matchi("openvpn_enable", 1)) return 0;
  insmod("tun");
  for (const char *m :
       {"geniv", "seqiv", "ctr", "chacha20_generic", "chacha20_x86_64", "chacha20_ssse3-x86_64",
        "chacha20_avx512vl-x86_64", "chacha20_avx2-x86_64", "poly1305_generic", "poly1305_x86_64",
        "chacha20poly1305", "ghash_generic", "gcm", "ccm", "ovpn-dco-v2"})
    eval_va_silence("modprobe", m);
  const bool jffs = jffs_mounted();

  kv_loginfo("openvpn", "OpenVPN daemon (Server) starting/restarting...");
  make_dirs(kDir, 0700);
  make_dirs(strprintf("%s/ccd", kDir), 0700);
  // Pairs each file name with its setting. The names must agree with the paths in
  // openvpn_server_conf and with the list in remove_server_files.
  const struct {
    const char *file, *key;
  } keys[] = {{"dh.pem", "openvpn_dh"},       {"ca.crt", "openvpn_ca"},
              {"cert.pem", "openvpn_crt"},    {"ca.crl", "openvpn_crl"},
              {"key.pem", "openvpn_key"},     {"ta.key", "openvpn_tlsauth"},
              {"cert.p12", "openvpn_pkcs12"}, {"static.key", "openvpn_static"}};
  for (const auto &k : keys)
    write_file(strprintf("%s/%s", kDir, k.file), nvram_safe_get(k.key), 0600);
  if (is_static())
    kv_loginfo("openvpn", "static key mode: the server is point to point, without TLS or a pool");

  if (jffs) {
    make_dirs(strprintf("%s/ccd", kFlashDir), 0700);
    // An empty setting leaves a hand-placed file in force.
    if (!nvram_empty("openvpn_ccddef"))
      write_file(strprintf("%s/ccd/DEFAULT", kFlashDir), nvram_safe_get("openvpn_ccddef"), 0700,
                 true);
  } else {
    // Without flash storage the file is rewritten even when the setting is empty, so no older
    // default survives here.
    write_file(strprintf("%s/ccd/DEFAULT", kDir), nvram_safe_get("openvpn_ccddef"), 0700);
  }
  // A failed write of the client hooks, configuration or route hooks ends the start before openvpn
  // is launched, since the daemon would otherwise run with a missing or outdated file.
  if (!write_or_log(strprintf("%s/clcon.sh", kDir),
                    "#!/bin/sh\n" + nvram_safe_get("openvpn_clcon") + "\n", 0700) ||
      !write_or_log(strprintf("%s/cldiscon.sh", kDir),
                    "#!/bin/sh\n" + nvram_safe_get("openvpn_cldiscon") + "\n", 0700))
    return 0;
  if (!write_or_log(strprintf("%s/openvpn.conf", kDir), openvpn_server_conf(jffs), 0600)) return 0;
  if (userpass()) {
    // Unlike the writes around it, a failure here is only logged and the start goes on.
    if (write_file(strprintf("%s/openvpn-auth", kDir), openvpn_server_auth_file(), 0600) != 0)
      kv_loginfo("openvpn",
                 "ERROR: Could not open %s/openvpn-auth to store usernames and passwords", kDir);
    if (write_file(strprintf("%s/quickAuth.sh", kDir), openvpn_server_quickauth(), 0700) != 0)
      kv_loginfo("openvpn",
                 "ERROR: Could not open username/password authentication script %s/quickAuth.sh ",
                 kDir);
  }
  if (!write_or_log(strprintf("%s/route-up.sh", kDir), openvpn_server_route_up(), 0700) ||
      !write_or_log(strprintf("%s/route-down.sh", kDir), openvpn_server_route_down(), 0700))
    return 0;
  // The link gives the server its own process name beside the client's.
  eval_va_silence("ln", "-s", "/usr/sbin/openvpn", "/tmp/openvpnserver");
  // The base name of this path must match the name stop_process looks for in stop_openvpnserver.
  // The status has been logged by the callee and is not passed on.
  start_openvpn_daemon("/tmp/openvpnserver", "openvpn");
  return 0;
}

int stop_openvpnserver() {
  stop_process("openvpnserver", "OpenVPN daemon (Server)");
  // Also after a crash: no rule, key or password stays behind.
  for (const char *chain : {"POSTROUTING", "PREROUTING"})
    eval_va_silence("ebtables", "-t", "nat", "-D", chain,
                    std::string_view(chain) == "POSTROUTING" ? "-o" : "-i", "tap2", "-p", "ipv4",
                    "--ip-proto", "udp", "--ip-sport", "67:68", "--ip-dport", "67:68", "-j",
                    "DROP");
  // Has to follow stop_process, because openvpn runs route-down.sh from this directory while it
  // shuts down.
  remove_server_files();
  return 0;
}

// openvpn_onwan chooses which pair acts, the wan pair at 1 and the sys pair at 0, so a caller may
// invoke both without starting the server twice.
int start_openvpnserverwan() {
  return nvram_matchi("openvpn_onwan", 1) ? start_openvpnserver() : 0;
}
int stop_openvpnserverwan() { return nvram_matchi("openvpn_onwan", 1) ? stop_openvpnserver() : 0; }
int start_openvpnserversys() {
  return nvram_matchi("openvpn_onwan", 0) ? start_openvpnserver() : 0;
}
int stop_openvpnserversys() { return nvram_matchi("openvpn_onwan", 0) ? stop_openvpnserver() : 0; }
