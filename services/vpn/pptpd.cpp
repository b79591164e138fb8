// The PPTP server (pptpd with pppd), its hook scripts and per-user
// accounting, and the modules that let PPTP pass through the NAT.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"
#include "services/vpn/ppp_server.h"
#include "services/vpn/vpn.h"

namespace {

// The database in /tmp is the working copy that the ip-down hook updates, and kFlashDb is its
// saved copy when the storage is persistent. The hooks spell out the /tmp paths themselves, so a
// changed constant must be changed in the script text too.
constexpr const char kDir[] = "/tmp/pptpd";
constexpr const char kRadiusDir[] = "/tmp/pptpd/radius";
constexpr const char kPeerDb[] = "/tmp/pptp_peer.db";
constexpr const char kFlashDir[] = "/jffs/etc/pptpd";
constexpr const char kFlashDb[] = "/jffs/etc/pptpd/pptp_peer.db";

bool radius() { return nvram_matchi("pptpd_radius", 1); }

bool valid_uint(std::string_view v) { return valid_int(v, 0, 0x7fffffff); }
// pptpd's address lists: "a.b.c.d", ranges "a.b.c.d-e" and lists of them.
bool valid_pptpd_addresses(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == ',')) return false;
  return true;
}
bool valid_radius_secret(std::string_view v) {
  if (v.empty() || !valid_text(v)) return false;
  for (char c : v)
    if (c == ' ' || c == '#') return false;
  return true;
}
bool valid_server(std::string_view v) { return valid_ipv4(v) || valid_hostname(v); }
// The client also takes a service name in place of a port number; write_radius_files uses the word
// "radius" when no port is set.
bool valid_radius_port(std::string_view v) { return v == "radius" || valid_port(v); }

// Writes one "option value" line, or nothing when the check yields no value, so an option never
// appears without its argument. Both options_pptpd and pptpd_conf build on it.
std::string line_of(const char *option, std::string_view key, value_check check, std::string_view type) {
  std::optional<std::string> v = setting_checked(key, check, type);
  return v ? std::string(option) + " " + *v + "\n" : "";
}

std::string options_pptpd() {
  std::string o;
  if (radius())
    o += "plugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pptpd/radius/radiusclient.conf\n";
  o += "lock\nname *\nnobsdcomp\nnodeflate\nauth\nrefuse-pap\nrefuse-eap\nrefuse-chap\nrefuse-mschap\n"
       "require-mschap-v2\n";
  // When forced, no40 and no56 leave 128-bit keys as the only choice, and a peer without them is
  // turned away. Otherwise encryption is offered but not demanded.
  o += nvram_matchi("pptpd_forcemppe", 1) ? "mppe required,stateless,no40,no56\n" : "mppe stateless\n";
  o += "mppc\ndebug\nlogfd 2\nms-ignore-domain\nchap-secrets /tmp/pptpd/chap-secrets\n"
       "ip-up-script /tmp/pptpd/ip-up\nip-down-script /tmp/pptpd/ip-down\nproxyarp\nipcp-accept-local\n"
       "ipcp-accept-remote\nlcp-echo-failure 15\nlcp-echo-interval 4\nlcp-echo-adaptive\n";
  o += line_of("mtu", "pptpd_mtu", valid_uint, "whole number");
  o += line_of("mru", "pptpd_mru", valid_uint, "whole number");
  if (auto wins = setting_checked("wan_wins", valid_ipv4, "IPv4 address"); wins && *wins != "0.0.0.0")
    o += "ms-wins " + *wins + "\n";
  // The settings that may well be unset are tested before line_of, so an unset one is skipped
  // without being put through the address check.
  for (const char *k : {"pptpd_wins1", "pptpd_wins2"})
    if (!nvram_empty(k)) o += line_of("ms-wins", k, valid_ipv4, "IPv4 address");
  // With dnsmasq on, clients are told to ask the router at its LAN address; otherwise they get the
  // uplink's resolvers directly. The two pptpd_dns settings are added in either case, after these.
  if (nvram_matchi("dnsmasq_enable", 1)) {
    if (!nvram_empty("lan_ipaddr")) o += line_of("ms-dns", "lan_ipaddr", valid_ipv4, "IPv4 address");
  } else {
    for (const std::string &dns : get_dns_list(0))
      if (valid_ipv4(dns)) o += "ms-dns " + dns + "\n";
  }
  for (const char *k : {"pptpd_dns1", "pptpd_dns2"})
    if (!nvram_empty(k)) o += line_of("ms-dns", k, valid_ipv4, "IPv4 address");
  if (nvram_matchi("ipv6_enable", 1)) o += "+ipv6\n";
  return o;
}

void write_radius_files() {
  // Needs both the server and the secret to be set. Each early return comes before the directory
  // is made, so nothing is written in part.
  if (!nvram_get("pptpd_radserver") || !nvram_get("pptpd_radpass")) return;
  auto server = setting_checked("pptpd_radserver", valid_server, "address or host name");
  auto port = setting_checked("pptpd_radport", valid_radius_port, "port");
  // An unset port becomes the service name "radius", whatever the check above returned. A port
  // that is set but refused stays empty and ends the function at the next test.
  if (!nvram_get("pptpd_radport")) port = "radius";
  auto secret = setting_checked("pptpd_radpass", valid_radius_secret, "RADIUS secret (one word)");
  if (!server || !port || !secret) return;
  make_dirs(kRadiusDir, 0700);
  std::string conf =
      "auth_order radius\nlogin_tries 4\nlogin_timeout 60\nradius_timeout 10\nnologin /etc/nologin\n"
      "servers /tmp/pptpd/radius/servers\ndictionary /etc/dictionary\nseqfile /var/run/radius.seq\n"
      "mapfile /etc/port-id-map\nradius_retries 3\nauthserver " + *server + ":" + *port + "\n";
  // Accounting is optional: an unset or refused port leaves out only the acctserver line, and
  // authentication still works.
  if (nvram_get("pptpd_acctport"))
    if (auto acct = setting_checked("pptpd_acctport", valid_port, "port")) conf += "acctserver " + *server + ":" + *acct + "\n";
  write_file(std::string(kRadiusDir) + "/radiusclient.conf", conf, 0644);
  // The secret goes only into this file, readable by its owner alone. The address must be the same
  // text as in the authserver line, since the client finds the secret by it.
  write_file(std::string(kRadiusDir) + "/servers", *server + "\t" + *secret + "\n", 0600);
}

std::string pptpd_conf() {
  std::string c;
  if (nvram_matchi("pptpd_bcrelay", 1)) c += line_of("bcrelay", "lan_ifname", valid_ifname, "interface name");
  c += line_of("connections", "pptpd_conn", valid_uint, "whole number");
  c += line_of("localip", "pptpd_lip", valid_pptpd_addresses, "pptpd address list");
  c += line_of("remoteip", "pptpd_rip", valid_pptpd_addresses, "pptpd address list");
  return c;
}

std::optional<std::string> lan_broadcast() {
  std::optional<uint32_t> ip = ipv4_value(nvram_safe_get("lan_ipaddr"));
  std::optional<uint32_t> mask = ipv4_value(nvram_safe_get("lan_netmask"));
  if (!ip || !mask) return std::nullopt;
  const uint32_t b = *ip | ~*mask;
  return strprintf("%u.%u.%u.%u", b >> 24, (b >> 16) & 255, (b >> 8) & 255, b & 255);
}

// The per-peer totals: "peer time KiB-sent KiB-received", the name read
// from the right (it may hold blanks), all under the database's lock.
constexpr const char kPeerAwk[] =
    "BEGIN { p = ENVIRON[\"PEERNAME\"]; gsub(/[\\r\\n]/, \"\", p); c = 0; s = 0; r = 0 }\n"
    "{\n"
    "  if (match($0, / [0-9]+ [0-9]+ [0-9]+$/) && substr($0, 1, RSTART - 1) == p) {\n"
    "    c = $(NF - 2); s = $(NF - 1); r = $NF; next\n"
    "  }\n"
    "  print\n"
    "}\n"
    "END {\n"
    "  t = ENVIRON[\"CONNECT_TIME\"]; o = ENVIRON[\"BYTES_SENT\"]; i = ENVIRON[\"BYTES_RCVD\"]\n"
    "  if (t !~ /^[0-9]+$/) t = 0; if (o !~ /^[0-9]+$/) o = 0; if (i !~ /^[0-9]+$/) i = 0\n"
    "  printf \"%s %.0f %.0f %.0f\\n\", p, c + t, s + int(o / 1024), r + int(i / 1024)\n"
    "}\n";

// Builds both hooks side by side; each iptables insert in up needs the same rule as a delete in
// down, or rules for departed interfaces pile up. An empty bcast means no redirect rule.
void write_scripts(const std::string &bcast) {
  const std::string user = nvram_safe_get("pptpd_ipdown_script");
  std::string up = "#!/bin/sh\nstartservice set_routes -f\n"
                   "printf '%s %s %s %s %s\\n' \"$PPPD_PID\" \"$1\" \"$5\" \"$6\" \"$PEERNAME\" >>/tmp/pptp_connected\n"
                   "iptables -I INPUT -i \"$1\" -j ACCEPT\niptables -I FORWARD -i \"$1\" -j ACCEPT\n";
  // The case lets only an all-digit pid into the sed pattern, and the blank after it keeps 123
  // from matching 1234. The totals are rewritten while descriptor 9 holds the lock, so two
  // sessions ending together both count. The touch gives awk a file to read the first time, and mv
  // replaces the database only if awk succeeded.
  std::string down = "#!/bin/sh\n"
                     "case \"$PPPD_PID\" in ''|*[!0-9]*) ;; *) sed -i \"/^$PPPD_PID /d\" /tmp/pptp_connected ;; esac\n"
                     "(\n"
                     "flock 9\n"
                     "[ -e /tmp/pptp_peer.db ] || touch /tmp/pptp_peer.db\n"
                     "awk -f /tmp/pptpd/peer.awk /tmp/pptp_peer.db >/tmp/pptp_peer.db.tmp && "
                     "mv /tmp/pptp_peer.db.tmp /tmp/pptp_peer.db\n"
                     ") 9>/tmp/pptp_peer.db.lock\n"
                     "iptables -D INPUT -i \"$1\" -j ACCEPT\niptables -D FORWARD -i \"$1\" -j ACCEPT\n";
  const std::string dnat = "iptables -t nat -%s PREROUTING -i \"$1\" -p udp -m udp --sport 9 -j DNAT --to-destination " + bcast + "\n";
  if (!bcast.empty()) {
    up += strprintf(dnat.c_str(), "I");
    down += strprintf(dnat.c_str(), "D");
  }
  up += user + "\n";
  down += user + "\n";
  if (radius()) {
    up += rate_limit_lines();
    down += rate_limit_cleanup_lines();
  }
  // Kept as a file so that the awk text needs no shell quoting inside ip-down. For example, "bob
  // 100 20 30" and a session of 60 seconds, 4096 bytes sent and 1000 received give "bob 160 24
  // 30": each session's bytes are rounded down to whole KiB.
  write_file(std::string(kDir) + "/peer.awk", kPeerAwk, 0600);
  write_file(std::string(kDir) + "/ip-up", up, 0700);
  write_file(std::string(kDir) + "/ip-down", down, 0700);
}

}  // namespace

int start_pptpd() {
  if (!nvram_matchi("pptpd_enable", 1)) return 0;
  // Must come before the restore below. Stopping saves the current totals to flash, so the restore
  // reads back up-to-date figures. After a reboot /tmp has no database yet; the save then leaves
  // the flash copy alone and the restore brings it in.
  stop_pptpd();
  // pptp builds on gre, so gre is loaded first.
  insmod("gre");
  insmod("pptp");
  make_dirs("/jffs/etc", 0700);
  make_dirs(kFlashDir, 0700);
  if (ppp_server_persistent()) copy_peer_db(kFlashDb, kPeerDb, false);
  // It holds root-run hooks and the secrets.
  make_dirs(kDir, 0700);
  set_mode(kDir, 0700);
  bool ok = write_file(std::string(kDir) + "/options.pptpd", options_pptpd(), 0600) == 0;
  if (radius()) write_radius_files();
  // The write stands before && ok, so each file is attempted even after an earlier failure, and
  // one failure is enough to prevent the launch.
  ok = write_file(std::string(kDir) + "/pptpd.conf", pptpd_conf(), 0644) == 0 && ok;
  write_scripts(lan_broadcast().value_or(""));
  std::string auth = nvram_safe_get("pptpd_auth");
  // The text of pptpd_auth is used as it stands, already in the form of pppd's secrets file. An
  // unset value still writes an empty file, which replaces any earlier users.
  ok = write_file(std::string(kDir) + "/chap-secrets", auth.empty() ? "" : auth + "\n", 0600) == 0 && ok;
  if (!ok) {
    kv_loginfo("pptpd", "not started: its files could not be written");
    return 0;
  }
  call_service("start", "pppmodules");
  kv_logstart("pptpd", log_eval_va("pptpd", "-c", "/tmp/pptpd/pptpd.conf", "-o", "/tmp/pptpd/options.pptpd"));
  return 0;
}

int stop_pptpd() {
  stop_process("pptpd", "pptp server");
  // bcrelay runs as a process of its own, so it is stopped separately.
  stop_process("bcrelay", "pptp broadcast relay");
  remove_file("/tmp/pptp_connected");
  if (ppp_server_persistent()) {
    make_dirs(kFlashDir, 0700);
    copy_peer_db(kPeerDb, kFlashDb, true);
  }
  kv_loginfo("pptpd", "daemon successfully stopped");
  return 0;
}

// Returns 22, the value of EINVAL on Linux, for a missing or unknown command. Otherwise it returns
// 0 without passing on the handlers' results.
int pptpd_main(int argc, char **argv) {
  const char *usage = "usage: poptop [start|stop|restart]\n";
  if (argc < 2 || !argv[1]) {
    fputs(usage, stderr);
    return 22;
  }
  // "restart" holds "start": the start stops first.
  if (strstr(argv[1], "start"))
    start_pptpd();
  else if (strstr(argv[1], "stop"))
    stop_pptpd();
  else {
    fputs(usage, stderr);
    return 22;
  }
  return 0;
}

int stop_vpn_modules() {
  // Modules that use others are listed before the ones they use, since the kernel refuses to
  // unload a module still in use. Both the nf_ and the ip_ names are given, as kernels differ in
  // which they have.
  rmmod("nf_nat_pptp nf_conntrack_pptp nf_nat_proto_gre nf_conntrack_proto_gre ip_nat_pptp ip_nat_proto_gre "
        "ip_conntrack_pptp ip_conntrack_proto_gre");
  kv_loginfo("vpn modules", "vpn modules successfully unloaded");
  nvram_delstates("pptp_pass");
  return 0;
}

int start_vpn_modules() {
  // Unloading comes before the check, so switching pptp_pass off and calling this removes the
  // modules.
  stop_vpn_modules();
  if (!nvram_matchi("pptp_pass", 1)) return 0;
  // The load order is the reverse of the unload order: connection tracking before NAT, and GRE
  // before PPTP. Each step offers both module names, and the second member is only the name for
  // the log.
  constexpr std::pair<const char *, const char *> steps[] = {
      {"nf_conntrack_proto_gre ip_conntrack_proto_gre", "nf_conntrack_proto_gre"},
      {"nf_nat_proto_gre ip_nat_proto_gre", "nf_nat_proto_gre"},
      {"nf_conntrack_pptp ip_conntrack_pptp", "nf_conntrack_pptp"},
      {"nf_nat_pptp ip_nat_pptp", "nf_nat_pptp"}};
  for (const auto &[modules, name] : steps) {
    insmod(modules);
    kv_loginfo("vpn modules", "%s successfully loaded", name);
  }
  return 0;
}

// Names the one setting that start_vpn_modules reads.
const char *vpn_modules_deps() { return "pptp_pass"; }
