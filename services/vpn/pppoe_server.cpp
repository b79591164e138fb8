// The PPPoE access concentrator (Debian's and the firmware's pppoe-server)
// with local CHAP users or RADIUS, its hook scripts and peer database, and
// the PPPoE relay.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/board.h"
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

// Everything under kDir is rebuilt on each start and removed file by file on stop, while kPeerDb
// lies outside it. The accounting commands update kPeerDb as sessions end. With persistent
// storage, write_pppoeserver_scripts fills it from kFlashDb and stop_pppoeserver saves it back.
constexpr const char kDir[] = "/tmp/pppoeserver";
constexpr const char kRadiusDir[] = "/tmp/pppoeserver/radius";
constexpr const char kOptions[] = "/tmp/pppoeserver/pppoe-server-options";
constexpr const char kSecrets[] = "/tmp/pppoeserver/chap-secrets";
constexpr const char kIpUp[] = "/tmp/pppoeserver/ip-up.sh";
constexpr const char kIpDown[] = "/tmp/pppoeserver/ip-down.sh";
constexpr const char kPeerDb[] = "/tmp/pppoe_peer.db";
constexpr const char kFlashDir[] = "/jffs/etc/pppoeserver";
constexpr const char kFlashDb[] = "/jffs/etc/pppoeserver/pppoe_peer.db";

bool radius() { return nvram_matchi("pppoeradius_enabled", 1); }
bool on_lan() { return nvram_match("pppoeserver_interface", "br0"); }
// Decides who opens the FORWARD chain. When the uplink uses PPP itself, a rule for "ppp+" would
// match the uplink's interface too, so the hooks then add rules for each session's own interface.
// Otherwise one pair of "ppp+" rules is set when the server starts.
bool ppp_wan() {
  return nvram_match("wan_proto", "pppoe") || nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "pppoe_dual");
}

bool valid_uint(std::string_view v) { return valid_int(v, 0, 0x7fffffff); }

// "option value\n" with the setting checked as a whole number.
std::string number_line(const char *option, std::string_view key) {
  // A setting that yields no value drops the whole line, so pppd falls back on its own default
  // instead of reading an option without its number.
  std::optional<std::string> v = setting_checked(key, valid_uint, "whole number");
  return v ? std::string(option) + " " + *v + "\n" : "";
}

// A RADIUS server's shared secret as the servers file reads it: one word.
bool valid_radius_secret(std::string_view v) {
  // The servers file holds "address secret" on one line, so a blank would cut the secret short and
  // a "#" could start a comment. Tabs and line ends are control bytes, which valid_text refuses.
  if (v.empty() || !valid_text(v)) return false;
  for (char c : v)
    if (c == ' ' || c == '#') return false;
  return true;
}
bool valid_server(std::string_view v) { return valid_ipv4(v) || valid_hostname(v); }

void forward_ppp_rules(const char *op) {
  for (const char *dir : {"-i", "-o"}) eval_va("/usr/sbin/iptables", op, "FORWARD", dir, "ppp+", "-j", "ACCEPT");
}
// Deletes every copy, so a start after a start leaves one rule each.
void delete_forward_ppp_rules() {
  // iptables -D removes one matching rule per call and fails once none is left, which ends the
  // loop. With three copies, three calls succeed and the fourth stops it. The bound of 16 keeps
  // the loop finite for each direction.
  for (const char *dir : {"-i", "-o"})
    for (int i = 0; i < 16 && eval_va_silence("/usr/sbin/iptables", "-D", "FORWARD", dir, "ppp+", "-j", "ACCEPT") == 0; ++i) {
    }
}

std::string write_pppoeserver_options() {
  std::string o;
  // For the four compression settings, unset counts as 0, so each is refused unless it was
  // switched on.
  o += nvram_matchi("pppoeserver_bsdcomp", 0) || nvram_empty("pppoeserver_bsdcomp") ? "nobsdcomp\n" : "bsdcomp 12\n";
  o += nvram_matchi("pppoeserver_deflate", 0) || nvram_empty("pppoeserver_deflate") ? "nodeflate\n" : "deflate 12\n";
  o += nvram_matchi("pppoeserver_lzs", 0) || nvram_empty("pppoeserver_lzs") ? "nolzs\n" : "lzs\n";
  o += nvram_matchi("pppoeserver_mppc", 0) || nvram_empty("pppoeserver_mppc") ? "nomppc\n" : "mppc\n";
  // MPPE takes its keys from the MS-CHAP exchange, so this line relies on the next one, which
  // leaves MS-CHAPv2 as the only accepted login. Loosening the login methods could leave a session
  // without keys.
  o += nvram_matchi("pppoeserver_encryption", 1) ? "require-mppe-128\n" : "nomppe\n";
  o += "auth\nrefuse-eap\nrefuse-pap\nrefuse-chap\nrefuse-mschap\nrequire-mschap-v2\nnopcomp\ndefault-mru\n";
  o += number_line("mtu", "pppoeserver_mtu");
  o += number_line("mru", "pppoeserver_mru");
  o += "default-asyncmap\nnoipdefault\ndefaultroute\nnetmask 255.255.255.255\n"
       "ip-up-script /tmp/pppoeserver/ip-up.sh\nip-down-script /tmp/pppoeserver/ip-down.sh\nlcp-echo-adaptive\n";
  o += number_line("lcp-echo-interval", "pppoeserver_lcpechoint");
  o += number_line("lcp-echo-failure", "pppoeserver_lcpechofail");
  o += "lcp-echo-adaptive\n";
  o += number_line("idle", "pppoeserver_idle");
  // Clients on br0 get addresses the router answers for by proxy ARP, so LAN hosts can reach them
  // without a route. ktune lets pppd change the kernel settings this needs, such as IP forwarding.
  o += on_lan() ? "proxyarp\nktune\n" : "noktune\n";
  if (auto wins = setting_checked("wan_wins", valid_ipv4, "IPv4 address"); wins && *wins != "0.0.0.0")
    o += "ms-wins " + *wins + "\n";
  for (const std::string &dns : get_dns_list(0))
    if (valid_ipv4(dns)) o += "ms-dns " + dns + "\n";
  return o;
}

// The local users: "user * password address", the words in pppd's
// quoting, address 0.0.0.0 as "*". Entries that are off, short or carry a
// value that fails its check give no line.
std::string chap_secrets() {
  std::string s, entry;
  const std::string list = nvram_safe_get("pppoeserver_chaps");
  // The walk ends at the first empty entry, which is how the list functions report that no word is
  // left.
  for (word_pos p = foreach_first(list, entry); !entry.empty(); p = foreach_last(p, entry)) {
    auto user = getentrybyidx(entry, 0), pass = getentrybyidx(entry, 1), ip = getentrybyidx(entry, 2),
         on = getentrybyidx(entry, 3);
    if (!user || !pass || !ip || !on || *on != "on" || user->empty()) continue;
    std::optional<std::string> u = pppd_word(*user, '"'), pw = pppd_word(*pass, '"');
    if (!u || !pw || (*ip != "0.0.0.0" && !valid_ipv4(*ip))) {
      check_failed("pppoeserver_chaps", entry, "user:password:address:on");
      continue;
    }
    s += *u + " * " + *pw + " " + (*ip == "0.0.0.0" ? "*" : *ip) + "\n";
  }
  return s;
}

// A RADIUS server of the set: address and ports checked; nullopt when
// the address is unset, "0.0.0.0" or refused.
struct rad_server {
  // The ports stay text, since they are only pasted behind the address in radiusclient.conf.
  std::string addr, auth, acct, secret;
};
// The suffix picks the set of keys: "" reads pppoeserver_authserverip and its companions,
// "_backup" reads pppoeserver_authserverip_backup and so on. One unusable value discards the whole
// server, so a caller never gets a half-filled one.
std::optional<rad_server> radius_server(const std::string &sfx) {
  const std::string ip_key = "pppoeserver_authserverip" + sfx;
  if (nvram_empty(ip_key) || nvram_match(ip_key, "0.0.0.0")) return std::nullopt;
  auto addr = setting_checked(ip_key, valid_server, "address or host name");
  auto auth = setting_checked("pppoeserver_authserverport" + sfx, valid_port, "port");
  auto acct = setting_checked("pppoeserver_acctserverport" + sfx, valid_port, "port");
  auto secret = setting_checked("pppoeserver_sharedkey" + sfx, valid_radius_secret, "RADIUS secret (one word)");
  if (!addr || !auth || !acct || !secret) return std::nullopt;
  return rad_server{*addr, *auth, *acct, *secret};
}

// Returns false without a usable main server, even when the backup is usable, and
// start_pppoeserver then does not launch the daemon. A missing backup only shortens the lists.
bool write_radius_files() {
  make_dirs(kRadiusDir, 0700);
  std::optional<rad_server> main = radius_server(""), backup = radius_server("_backup");
  if (!main) {
    kv_loginfo("pppoe-server", "no usable RADIUS server");
    return false;
  }
  std::string conf =
      "auth_order\tradius\nlogin_tries\t4\nlogin_timeout\t60\nnologin\t/etc/nologin\nissue\t/etc/issue\n"
      "servers\t/tmp/pppoeserver/radius/servers\ndictionary\t/etc/dictionary\n"
      "login_radius\t/usr/local/sbin/login.radius\nseqfile\t/var/run/radius.seq\nmapfile\t/etc/port-id-map\n"
      "default_realm\nradius_timeout\t10\nradius_retries\t3\nlogin_local\t/bin/login\n";
  std::string servers = main->addr + " " + main->secret + "\n";
  if (backup) {
    conf += "authserver " + main->addr + ":" + main->auth + ", " + backup->addr + ":" + backup->auth + "\n";
    conf += "acctserver " + main->addr + ":" + main->acct + ", " + backup->addr + ":" + backup->acct + "\n";
    servers += backup->addr + " " + backup->secret + "\n";
  } else {
    conf += "authserver " + main->addr + ":" + main->auth + "\nacctserver " + main->addr + ":" + main->acct + "\n";
  }
  // Only the servers file carries secrets, hence its tighter mode. If the first write fails, the
  // second is not tried.
  return write_file(std::string(kRadiusDir) + "/radiusclient.conf", conf, 0644) == 0 &&
         write_file(std::string(kRadiusDir) + "/servers", servers, 0600) == 0;
}

void write_pppoeserver_scripts() {
  // The conditions are read once and used for both hooks, so each rule that ip-up inserts has its
  // matching delete in ip-down. Changing one script means changing the other.
  const bool filter = nvram_match("filter", "on"), pppwan = ppp_wan(), rad = radius();
  std::string up = "#!/bin/sh\n";
  if (filter) up += "iptables -I INPUT -i \"$1\" -j ACCEPT\n";
  if (pppwan) up += "iptables -I FORWARD -i \"$1\" -j ACCEPT\niptables -I FORWARD -o \"$1\" -j ACCEPT\n";
  // pppd passes the interface as $1 and the peer's address as $5, and sets PPPD_PID and PEERNAME
  // in the environment. The order must stay pid, interface, address, peer, as
  // addpppoeconnected_main reads its arguments by position.
  up += "/sbin/service addpppoeconnected main \"$PPPD_PID\" \"$1\" \"$5\" \"$PEERNAME\"\n";
  if (rad) up += rate_limit_lines();
  // The totals are added by addpppoetime under its lock: a read here and a
  // write there would lose a session that ends at the same moment.
  std::string down = "#!/bin/sh\n"
                     "/sbin/service delpppoeconnected main \"$PPPD_PID\" \"$PEERNAME\"\n"
                     "/sbin/service addpppoetime main \"$PEERNAME\" \"${CONNECT_TIME:-0}\" \"${BYTES_SENT:-0}\" "
                     "\"${BYTES_RCVD:-0}\"\n";
  if (pppwan) down += "iptables -D FORWARD -i \"$1\" -j ACCEPT\niptables -D FORWARD -o \"$1\" -j ACCEPT\n";
  if (filter) down += "iptables -D INPUT -i \"$1\" -j ACCEPT\n";
  if (rad) down += rate_limit_cleanup_lines();
  if (write_file(kIpUp, up, 0700) != 0 || write_file(kIpDown, down, 0700) != 0)
    kv_loginfo("pppoe-server", "cannot write the hook scripts");
  if (ppp_server_persistent()) {
    // Brings the saved totals back before the daemon runs, so the first session to end adds to
    // them instead of starting from nothing. With no saved copy, the database in /tmp stays as it
    // is.
    make_dirs(kFlashDir, 0700);
    copy_peer_db(kFlashDb, kPeerDb, false);
  }
}

}  // namespace

// Checks all settings first, then writes the files, and launches the daemon last, because pppd
// reads the options and runs the hooks as soon as a client connects. It returns 0 on every path; a
// refused setting or a failed write shows up only in the log.
int start_pppoeserver() {
  if (!nvram_matchi("pppoeserver_enabled", 1)) return 0;
  auto ifname = setting_checked("pppoeserver_interface", valid_ifname, "interface name");
  if (!ifname) return 0;
  // Off the LAN bridge the address key is built from the interface name, so vlan3 reads
  // vlan3_ipaddr.
  const std::string local_key = on_lan() ? "lan_ipaddr" : *ifname + "_ipaddr";
  auto local = setting_checked(local_key, valid_ipv4, "IPv4 address");
  auto limit = setting_checked("pppoeserver_sessionlimit", valid_uint, "whole number");
  auto count = setting_checked("pppoeserver_clcount", valid_uint, "whole number");
  auto pool = setting_checked("pppoeserver_pool", valid_ipv4, "IPv4 address");
  if (!local || !limit || !count || !pool) {
    kv_loginfo("pppoe-server", "not started: interface address, session limit, client count or pool refused");
    return 0;
  }
  make_dirs(kDir, 0700);
  // A mode given when creating a directory does nothing for one that already exists, so it is set
  // again here.
  set_mode(kDir, 0700);
  const bool rad = radius();
  std::string options = write_pppoeserver_options();
  if (rad)
    options += "login\nplugin radius.so\nplugin radattr.so\nradius-config-file /tmp/pppoeserver/radius/radiusclient.conf\n";
  else
    options += "chap-secrets /tmp/pppoeserver/chap-secrets\n";
  // The result is gathered in ok. Below, the write stands left of the && so that it runs even if
  // this one failed.
  bool ok = write_file(kOptions, options, 0600) == 0;
  if (rad)
    ok = write_radius_files() && ok;
  else
    ok = write_file(kSecrets, chap_secrets(), 0600) == 0 && ok;
  if (!ok) {
    kv_loginfo("pppoe-server", "not started: its files could not be written");
    return 0;
  }
  write_pppoeserver_scripts();
  if (!ppp_wan()) {
    // Inserting alone would stack another pair of rules on every start.
    delete_forward_ppp_rules();
    forward_ppp_rules("-I");
  }
  call_service("start", "pppmodules");
  // -O: without it pppoe-server reads /etc/ppp/pppoe-server-options.
  int rc = log_eval_va("pppoe-server", "-k", "-I", *ifname, "-L", *local, "-i", "-x", *limit, "-N", *count,
                       "-R", *pool, "-O", kOptions, "-X", "/var/run/pppoeserver.pid");
  kv_logstart("pppoe-server", rc);
  return 0;
}

// Also when the daemon has died: the peer database is saved and the
// forwarding rules go.
int stop_pppoeserver() {
  // The daemon goes first, so it accepts no new session while its files are being removed.
  stop_process("pppoe-server", "daemon");
  for (const char *f : {"/tmp/pppoe_connected", "/tmp/pppoeserver/radius/radiusclient.conf",
                        "/tmp/pppoeserver/radius/servers", kIpUp, kIpDown, kOptions, kSecrets})
    remove_file(f);
  if (ppp_server_persistent()) {
    make_dirs(kFlashDir, 0700);
    // This is the counterpart of the restore in write_pppoeserver_scripts. If no session has
    // created the database yet, the source is missing and the flash copy is kept.
    copy_peer_db(kPeerDb, kFlashDb, true);
  }
  if (!ppp_wan()) delete_forward_ppp_rules();
  return 0;
}

int stop_pppoerelay() {
  stop_process("pppoe-relay", "daemon");
  return 0;
}

int start_pppoerelay() {
  // Stopping comes before the enable check, so calling this with the relay switched off also ends
  // a running one.
  stop_pppoerelay();
  if (!nvram_matchi("pppoerelay_enable", 1)) return 0;
  std::string sta = getSTA();
  std::optional<std::string> ifname =
      sta.empty() ? setting_checked("wan_ifname", valid_ifname, "interface name") : std::optional(sta);
  // A name from getSTA has not passed setting_checked, so the check is repeated here for both
  // sources.
  if (!ifname || !valid_ifname(*ifname)) return 0;
  // -S names the side where the access concentrators are and -C the side of the clients, so
  // discovery started on br0 is relayed to the uplink.
  kv_logstart("pppoe-relay", log_eval_va("pppoe-relay", "-S", *ifname, "-C", "br0"));
  return 0;
}
