// The dialled uplinks: PPPoE (with the VDSL VLANs), dual access, PPTP,
// L2TP and the mobile modem. Each writes its dialler's files, sets the
// routes its tunnel needs and starts pppd or xl2tpd; the PPP events then
// follow the link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firewall/firewall.h"
#include "network/wan/ppp_files.h"
#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"
#include "services/vpn/vpn.h"
#include "system/system.h"
#include "wireless/wireless.h"

namespace {

// Brings the dialled uplinks up and down. start_wan_dialled() picks the starter for the protocol,
// which stops rival daemons, prepares the plain side, writes the options and secrets under /tmp
// and only then launches pppd or xl2tpd. Dual access and L2TP over DHCP stop halfway: the lease
// event continues them through start_pppoe_dual_connection() or start_l2tp_boot(). The parts share
// state through nvram keys such as action_service and the server addresses, and through
// /tmp/ppp/link. A redial argument of 1 keeps a starter from launching the redial daemon again,
// and lets the tunnels reuse files written earlier.
constexpr const char kPppoeOptions[] = "/tmp/ppp/options.pppoe";
constexpr const char kPptpOptions[] = "/tmp/ppp/options.pptp";
constexpr const char kL2tpOptions[] = "/tmp/ppp/options.l2tp";
constexpr const char kXl2tpdConf[] = "/tmp/xl2tpd/xl2tpd.conf";
constexpr const char kL2tpControl[] = "/var/run/xl2tpd/l2tp-control";
// pppd writes its pid and, once it has one, its unit's interface here
// (the options say "linkname wan").
constexpr const char kPppLinkFile[] = "/var/run/ppp-wan.pid";

// A folder root runs links and reads options from: its own, whatever an
// older run left.
void root_dir(const char *path) {
  make_dirs(path, 0700);
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link in the folder's place fails the directory
  // test and its target's mode is left alone. An existing folder with mode 0755 is set back to
  // 0700.
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700) set_mode(path, 0700);
}

void link_to(const std::string &path, const char *target) {
  // symlink() fails when the name exists, so whatever holds it is removed first.
  remove_file(path.c_str());
  if (make_symlink(target, path.c_str()) != 0) perror(path.c_str());
}

void ppp_links(bool connect_errors) {
  root_dir(kPppDir);
  link_to("/tmp/ppp/ip-up", "/sbin/rc");
  link_to("/tmp/ppp/ip-down", "/sbin/rc");
  if (connect_errors) link_to("/tmp/ppp/connect-errors", "/dev/null");
}

void remove_ppp_logs() {
  for (const char *f : {"/tmp/ppp/log", "/tmp/ppp/connect-log", "/tmp/ppp/set-pppoepid"}) remove_file(f);
}

bool write_private(const char *path, const std::string &text) {
  if (write_file(path, text, 0600) == 0) return true;
  perror(path);
  return false;
}

// pap-secrets and chap-secrets; false when one cannot be written.
bool write_secrets(std::string_view user_key = "ppp_username", std::string_view pass_key = "ppp_passwd") {
  // Missing credentials become an empty line, which still overwrites both files, so secrets from
  // an earlier account do not linger. That counts as success; only a failed write gives false, and
  // a failure on the first file skips the second.
  std::string line = ppp_secrets(user_key, pass_key).value_or("");
  return write_private("/tmp/ppp/pap-secrets", line) && write_private("/tmp/ppp/chap-secrets", line);
}

void ip_forward_on() {
  if (writeprocsys("net/ipv4/ip_forward", "1") != 0) perror("/proc/sys/net/ipv4/ip_forward");
}

// pppd goes to the background by itself; it is never waited for, so a
// daemon that does not detach cannot hold the bring-up.
void start_pppd(const char *options) {
  pid_t pid = 0;
  _log_evalpid({"pppd", "file", options}, nullptr, 0, &pid);
}

void set_tvnicfrom() {
  // The key is removed when the option is off, so an interface name from an earlier setup is not
  // left behind.
  if (nvram_match("pptp_iptv", "1"))
    nvram_set("tvnicfrom", nvram_safe_get("wan_iface"));
  else
    nvram_unset("tvnicfrom");
}

std::string lan_if() {
  std::string lan = nvram_safe_get("lan_ifname");
  return valid_ifname(lan) ? lan : std::string("br0");
}

void start_listen() {
  pid_t pid = 0;
  _log_evalpid({"listen", lan_if()}, nullptr, 0, &pid);
}

// The interface pppd reports for its unit, "" until it has one.
std::string ppp_link_ifname() {
  std::optional<std::string> text = read_file(kPppLinkFile);
  if (!text) return {};
  // The file holds the pid on its first line and the interface on the second: "1234\nppp0\n" gives
  // ppp0. With the pid alone there is nothing valid after the newline and the result is "", which
  // callers take as not ready yet.
  size_t nl = text->find('\n');
  if (nl == std::string::npos) return {};
  std::string name = chomp(text->substr(nl + 1));
  return valid_ifname(name) ? name : std::string();
}

// A dial-on-demand link has its interface (with placeholder addresses) at
// once: the WAN state takes it over, and wan_done runs on it.
void demand_wait(const char *action) {
  std::string ifname;
  // Up to six tries, one second apart. An interface that is named but cannot be brought up is
  // tried again; after the last round only a missing name gives up.
  for (int i = 0; i < 6; i++) {
    ifname = ppp_link_ifname();
    if (!ifname.empty() && ifconfig(ifname, IFUP) == 0) break;
    kv_sleep(1);
  }
  if (ifname.empty()) {
    kv_loginfo("pppd", "the demand link has no interface after 6 s; not completing the WAN");
    return;
  }
  auto read_addr = [&](std::string (*get)(std::string_view)) {
    for (int i = 0; i < 4; i++) {
      std::string a = get(ifname);
      if (valid_ipv4(a)) return a;
      perror(ifname.c_str());
      if (i < 3) kv_sleep(1);
    }
    return std::string("0.0.0.0");
  };
  // The addresses are stored before wan_done() runs, so the state describes this link by then. The
  // mask is the host mask because a PPP link has a single peer.
  nvram_set("wan_ipaddr", read_addr(get_ifaddr));
  nvram_set("wan_netmask", kHostMask);
  nvram_set("wan_gateway", read_addr(get_dstaddr));
  wan_done(ifname);
  // A matching action_service asks for the link to be dialled now instead of on the first traffic.
  // It is removed afterwards so that the request is served once.
  if (nvram_match("action_service", action)) {
    kv_sleep(3);
    start_force_to_dial();
    nvram_unset("action_service");
  }
}

// ---- PPPoE ---------------------------------------------------------------

// "<base>.000<vid>", made when missing.
std::string vdsl_vlan(const std::string &base, int vid) {
  // The three fixed zeros fit one-digit ids only: eth0 and 7 give eth0.0007. vconfig must be
  // switched to DEV_PLUS_VID before the add, as that makes it pad the id to four digits and create
  // the very name used here.
  const std::string name = base + ".000" + std::to_string(vid);
  if (!ifexists(name)) {
    eval_va("vconfig", "set_name_type", "DEV_PLUS_VID");
    eval_va("vconfig", "add", base, std::to_string(vid));
    eval_va("ifconfig", name, "up");
  }
  return name;
}

void remove_vdsl_vlans(const std::string &base) {
  for (const char *vid : {".0007", ".0008"})
    if (ifexists(base + vid)) eval_va("vconfig", "rem", base + vid);
}

// The VLAN step: the interface the PPPoE frames go out on.
std::string pppoe_nic(const std::string &port, bool vdsl) {
  if (port.empty()) return {};
  // A port such as vlan2 is itself a VLAN, so the tagged interfaces are built on eth0 instead of
  // being stacked on it. Any other port serves as its own base.
  const std::string base = port.starts_with("vlan") ? "eth0" : port;
  if (!vdsl) {
    remove_vdsl_vlans(base);
    return port;
  }
  // VLAN 8 gets a DHCP client of its own, with a separate pid file and script link. start_pppoe()
  // calls stop_dhcpc() later, which signals only the pid in /var/run/udhcpc.pid, so this client
  // survives it. The link is made first because the client runs it on events.
  if (nvram_match("dtag_vlan8", "1") && nvram_match("dtag_bng", "0")) {
    const std::string tv = vdsl_vlan(base, 8);
    nvram_set("tvnicfrom", tv);
    link_to("/tmp/dhcpc_tv", "/sbin/rc");
    start_dhcp_client(tv, "/var/run/udhcpc_tv.pid", "/tmp/dhcpc_tv");
  }
  return vdsl_vlan(base, 7);
}

void start_pppoe(int redial) {
  const std::string port = wan_port();
  root_dir(kPppDir);
  const std::string nic = pppoe_nic(port, nvram_match("wan_vdsl", "1"));
  // A failed write returns here, before a running pppd has been stopped.
  if (!write_private(kPppoeOptions, pppoe_options(pppoe_kind::single, nic))) return;
  ppp_links(false);
  remove_ppp_logs();
  stop_dhcpc();
  stop_pptp();
  stop_process("pppd", "PPP daemon");
  // Removed between the old pppd's end and the new one's start; otherwise demand_wait() could read
  // the previous session's interface and complete the WAN on it.
  remove_file(kPppLinkFile);
  start_pppmodules();
  start_pppd(kPppoeOptions);
  // Dial on demand and the redial daemon exclude each other. With redial 1 the daemon is not
  // started a second time.
  if (nvram_match("ppp_demand", "1"))
    demand_wait("start_pppoe");
  else if (redial != 1)
    start_redial();
}

// ---- Tunnels -------------------------------------------------------------

// The static plain side of a tunnel: the address, then the server's name
// resolved through routes that exist only while it is looked up, then one
// host route to the server via the plain-side gateway.
void static_plain_side(const std::string &port, const char *gw_key, const char *name_key, const char *ip_key) {
  std::optional<std::string> ip = setting_checked("wan_ipaddr", valid_ipv4, "IPv4 address");
  std::optional<std::string> mask = setting_checked("wan_netmask", valid_ipv4_netmask, "IPv4 netmask");
  if (!port.empty() && ip && mask) ifconfig(port, IFUP, *ip, *mask);
  dns_to_resolv();
  const std::string gw = setting_checked(gw_key, valid_ipv4, "IPv4 address").value_or("");
  // Without a usable gateway or a port no route is touched, neither the temporary ones nor the
  // lasting one, but the lookup is still tried.
  const bool routed = usable_gateway(gw) && !port.empty();
  const std::vector<std::string> dns = get_dns_list(0);
  if (routed) {
    // The name servers may lie beyond the plain-side gateway, so they need routes before the
    // lookup. Those routes and the default route are taken away again below, leaving the default
    // free for the tunnel.
    for (const std::string &s : dns)
      if (valid_ipv4(s)) route_add(port, 0, s, gw, kHostMask);
    route_add(port, 0, "", gw, "");
  }
  const std::string server = getIPFromName(nvram_safe_get(name_key));
  if (routed) {
    route_del(port, 0, "", gw, "");
    for (const std::string &s : dns)
      if (valid_ipv4(s)) route_del(port, 0, s, gw, kHostMask);
  }
  nvram_set(ip_key, server);
  if (routed && server != "0.0.0.0") route_add(port, 0, server, gw, kHostMask);
}

// The PPTP options towards server; without dial on demand the redial
// daemon starts here.
bool write_pptp_options(const std::string &server) {
  root_dir(kPppDir);
  ppp_links(true);
  if (!write_private(kPptpOptions, pptp_options(server))) return false;
  if (!nvram_match("ppp_demand", "1")) start_redial();
  return true;
}

void start_pptp(int redial) {
  set_tvnicfrom();
  stop_dhcpc();
  stop_pppoe();
  stop_vpn_modules();
  const std::string port = wan_port();
  // A redial reuses the modules, secrets and options file of the first start and repeats only the
  // plain side and pppd.
  if (redial != 1) {
    start_pppmodules();
    insmod("gre pptp");
    root_dir(kPppDir);
    if (!write_secrets()) return;
    ip_forward_on();
  }
  nvram_set("pptp_ifname", port);
  if (nvram_match("pptp_use_dhcp", "1")) {
    nvram_set("wan_get_dns", "");
    // The lease event sets dhcpc_done to 1 when it has finished, so the flag must be cleared
    // before the client starts, or the wait below would end at once on an old lease.
    nvram_unset("dhcpc_done");
    if (!port.empty()) start_dhcp_client(port);
    // Waits at most 60 seconds. A timeout is logged and the dial goes on regardless, with the
    // server address already in nvram.
    for (int i = 0; i < 60 && !nvram_match("dhcpc_done", "1"); i++) kv_sleep(1);
    if (!nvram_match("dhcpc_done", "1")) kv_loginfo("pptp", "no DHCP lease on %s after 60 s", port.c_str());
    // The lease keeps being renewed while the tunnel runs: the client stays.
  } else {
    static_plain_side(port, "pptp_wan_gateway", "pptp_server_name", "pptp_server_ip");
  }
  // The resolved address: by now the routes to the DNS servers are gone.
  if (redial != 1) {
    std::string server = nvram_safe_get("pptp_server_ip");
    if (!valid_ipv4(server) || server == "0.0.0.0") server = nvram_safe_get("pptp_server_name");
    if (!write_pptp_options(server)) return;
  }
  start_pppd(kPptpOptions);
  if (nvram_match("ppp_demand", "1")) {
    // Under dial on demand a pending start request dials immediately and is then consumed.
    // Otherwise the listen daemon is started on the LAN interface.
    const std::string action = nvram_safe_get("action_service");
    if (action == "start_pptp" || action == "start_l2tp") {
      start_force_to_dial();
      nvram_unset("action_service");
    } else {
      start_listen();
    }
  }
  stop_wland();
  stop_firewall();
  start_firewall();
  start_wland();
}

// The dual-access plain side on the WAN port, static.
void dual_static_address(const std::string &port) {
  std::optional<std::string> ip = setting_checked("wan_ipaddr_static", valid_ipv4, "IPv4 address");
  std::optional<std::string> mask = setting_checked("wan_netmask_static", valid_ipv4_netmask, "IPv4 netmask");
  if (!port.empty() && ip && mask) ifconfig(port, IFUP, *ip, *mask);
}

void start_pppoe_dual(int redial) {
  set_tvnicfrom();
  const std::string port = wan_port();
  // With DHCP the work ends here for now: once a lease is bound, the event handler calls
  // start_pppoe_dual_connection(0), so the redial argument does not carry over.
  if (nvram_match("pptp_use_dhcp", "1")) {
    nvram_set("wan_get_dns", "");
    if (!port.empty()) start_dhcp_client(port);
    return;
  }
  const std::string face = nvram_safe_get("wan_iface");
  std::optional<std::string> ip = setting_checked("wan_ipaddr_static", valid_ipv4, "IPv4 address");
  std::optional<std::string> mask = setting_checked("wan_netmask_static", valid_ipv4_netmask, "IPv4 netmask");
  if (valid_ifname(face) && ip && mask) ifconfig(face, IFUP, *ip, *mask);
  dns_to_resolv();
  const std::string gw = setting_checked("pptp_wan_gateway_static", valid_ipv4, "IPv4 address").value_or("");
  if (valid_ifname(face) && usable_gateway(gw)) {
    // The name servers stay reachable through the plain-side gateway by host routes, while the
    // default route through it is dropped so that it does not compete with the PPP link.
    for (const std::string &s : get_dns_list(0))
      if (valid_ipv4(s)) route_add(face, 0, s, gw, kHostMask);
    route_del(face, 0, "", gw, "");
  }
  start_firewall();
  start_pppoe_dual_connection(redial);
}

// Tells xl2tpd to connect the tunnel: one write to its control FIFO. It
// makes the FIFO as it starts, so a short bounded wait covers that.
void l2tp_connect() {
  std::optional<std::string> lac = setting_checked("l2tp_server_name", valid_server, "host name or IPv4 address");
  if (!lac) return;
  // The control command is "c", the connection's name and a newline, for example "c vpn.example".
  // The name is checked first because it goes into a line-based command channel.
  const std::string cmd = "c " + *lac + "\n";
  for (int i = 0; i < 5; i++) {
    int r = write_fifo(kL2tpControl, cmd);
    if (r == 0) return;
    // Here -1 ends the attempts at once, while other failures are retried after a second, five
    // tries at most.
    if (r == -1) break;
    kv_sleep(1);
  }
  kv_loginfo("xl2tpd", "cannot reach %s: %s", kL2tpControl, strerror(errno));
}

void start_l2tp_connection(int redial) {
  stop_pppoe();
  stop_pptp();
  // Must come before static_plain_side(): stop_l2tp() deletes the host route to the address in
  // l2tp_server_ip, and the lookup then overwrites that key.
  stop_l2tp();
  insmod("n_hdlc");
  const std::string port = wan_port();
  if (!nvram_match("l2tp_use_dhcp", "1"))
    static_plain_side(port, "l2tp_wan_gateway", "l2tp_server_name", "l2tp_server_ip");
  // A redial skips this block and relies on the modules, folders and files that the first start
  // left.
  if (redial != 1) {
    start_pppmodules();
    insmod("ipv6 udp_tunnel ip6_udp_tunnel l2tp_core l2tp_netlink l2tp_ppp");
    for (const char *d : {kPppDir, "/var/run/xl2tpd", "/tmp/xl2tpd"}) root_dir(d);
    ppp_links(true);
    if (!write_private(kXl2tpdConf, xl2tpd_conf())) return;
    if (!write_private(kL2tpOptions, l2tp_options())) return;
    if (!nvram_match("ppp_demand", "1")) start_redial();
    if (!write_secrets()) return;
    ip_forward_on();
  }
  pid_t pid = 0;
  _log_evalpid({"xl2tpd", "-c", kXl2tpdConf}, nullptr, 0, &pid);
  kv_sleep(1);
  // On demand xl2tpd is left running without a connection until traffic or a pending request calls
  // for one; otherwise the tunnel is connected right away.
  if (nvram_match("ppp_demand", "1")) {
    if (nvram_match("action_service", "start_l2tp")) {
      start_force_to_dial();
      nvram_unset("action_service");
    } else {
      start_listen();
    }
  } else {
    l2tp_connect();
  }
}

void start_l2tp(int redial) {
  set_tvnicfrom();
  // As in dual access, the lease event carries on from here, through start_l2tp_boot().
  if (nvram_match("l2tp_use_dhcp", "1")) {
    nvram_set("wan_get_dns", "");
    const std::string port = wan_port();
    if (!port.empty()) start_dhcp_client(port);
    return;
  }
  start_l2tp_connection(redial);
}

// ---- The mobile modem ----------------------------------------------------

// comgt with its variables in its own environment: no shell, so no value
// can become a command.
int comgt(const argv_t &args, std::initializer_list<std::pair<const char *, std::string>> env,
          const char *out = nullptr) {
  // The child inherits this process's environment, so the variables exist just around the call.
  // Removing them afterwards keeps a PIN or password out of the environment of programs started
  // later.
  for (const auto &[k, v] : env) setenv(k, v.c_str(), 1);
  argv_t argv{"comgt"};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = _evalpid(argv, out, 60, nullptr);
  for (const auto &[k, v] : env) unsetenv(k);
  return rc;
}

bool valid_pin(std::string_view v) {
  // "1234" and "12345678" pass; "123" is too short and "12a4" has a non-digit.
  if (v.size() < 4 || v.size() > 8) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

void modem_netmode(const std::string &ctl, const std::string &sfx) {
  std::optional<std::string> variant = setting_checked("3gnmvariant", [](std::string_view v) {
    return valid_int(v, 0, 99);
  }, "number");
  if (!variant) return;
  long long mode = setting_int("wan_conmode" + sfx, 0, 99, 0);
  // Mode 5 alternates between two modes on successive dials: with the toggle at 1 it becomes 2,
  // otherwise 0, and the toggle is flipped for the next time.
  if (mode == 5) {
    if (nvram_match("3gnetmodetoggle", "1")) {
      mode = 2;
      nvram_set("3gnetmodetoggle", "0");
    } else {
      mode = 0;
      nvram_set("3gnetmodetoggle", "1");
    }
  }
  auto netmode = [&](long long m) {
    comgt({"-d", ctl, "-s", "/etc/comgt/netmode.comgt"},
          {{"COMGNMVARIANT", *variant}, {"COMGTNM", std::to_string(m)}}, ">/tmp/comgt-netmode.out");
  };
  // Modes 0 and 6 are reached by way of mode 4 and the cgatt script. Mode 5 with its toggle at 0
  // has become 0 by now, so it sends 4, runs the script and then sends 0.
  if (mode == 0 || mode == 6) {
    netmode(4);
    comgt({"-d", ctl, "-s", "/etc/comgt/cgatt.comgt"}, {});
  }
  netmode(mode);
}

void start_3g(int redial) {
  if (!nvram_match("usb_enable", "1")) {
    nvram_set("usb_enable", "1");
    nvram_async_commit();
    setup_usb_drivers(true);
  }
  stop_dhcpc();
  // Besides PPTP this stops any running pppd, which the modem's own pppd below would otherwise
  // meet.
  stop_pptp();
  ppp_links(false);
  remove_ppp_logs();
  get3GControlDevice();
  if (nvram_match("3gcontrol", "hso")) return;
  std::optional<std::string> ctl = setting_checked("3gcontrol", valid_tty, "device path");
  if (!ctl) {
    kv_loginfo("wan", "no modem control device; the modem is not dialled");
    return;
  }
  const std::string sfx = modem_suffix();
  const bool direct_ip = nvram_match("3gdata", "sierradirectip");
  if (nvram_match("3gnmvariant", "1")) {
    kv_sleep(3);
    comgt({"-s", "-d", *ctl, "/etc/comgt/atcommand.comgt"},
          {{"COMGTATC", nvram_match("wan_roaming" + sfx, "1") ? "AT^SYSCONFIG=16,3,1,4" : "AT^SYSCONFIG=16,3,0,4"}});
  }
  // A dial setting of 2 leaves the APN unsent even when one is stored.
  if (!nvram_empty("wan_apn" + sfx) && !nvram_match("wan_dial" + sfx, "2")) {
    if (auto apn = setting_checked("wan_apn" + sfx, valid_text, "APN")) {
      if (direct_ip)
        comgt({"-s", "-d", *ctl, "/etc/comgt/dip-apn.comgt"}, {{"COMGTAPN", *apn}, {"COMGTPROF", "3"}});
      else
        comgt({"-s", "-d", *ctl, "APN"}, {{"COMGTAPN", *apn}});
    }
  }
  if (!nvram_empty("wan_pin" + sfx))
    if (auto pin = setting_checked("wan_pin" + sfx, valid_pin, "PIN of 4 to 8 digits"))
      comgt({"-s", "-d", *ctl, "PIN"}, {{"COMGTPIN", *pin}});
  if (!nvram_empty("3gnmvariant")) modem_netmode(*ctl, sfx);

  const std::string user_key = "ppp_username" + sfx, pass_key = "ppp_passwd" + sfx;
  // Both must be present: a user name without a password counts as no credentials.
  const bool creds = !nvram_empty(user_key) && !nvram_empty(pass_key);
  // In this mode comgt dials and no pppd runs; the address comes from DHCP on wwan0.
  if (direct_ip) {
    comgt({"-d", *ctl, "-s", "/etc/comgt/hangup-dip.comgt"}, {});
    if (creds) {
      std::optional<std::string> user = setting_checked(user_key, valid_text, "user name");
      std::optional<std::string> pass = setting_checked(pass_key, valid_text, "password");
      if (user && pass)
        comgt({"-s", "-d", *ctl, *user == "chap" ? "/etc/comgt/dip-auth-chap.comgt" : "/etc/comgt/dip-auth.comgt"},
              {{"COMGTPASSWORD", *pass}, {"COMGTUSERNAME", *user}, {"COMGTPROF", "3"}});
    }
    comgt({"-s", "-d", *ctl, "/etc/comgt/dip-prof.comgt"}, {{"COMGTPROF", "3"}});
    comgt({"-d", *ctl, "-s", "/etc/comgt/dial-dip.comgt"}, {}, ">/tmp/comgt-dial.out");
    // The driver is reloaded after dialling and before the DHCP client starts, since the client
    // needs the driver's interface to be there.
    rmmod("sierra_net");
    insmod("sierra_net");
    start_dhcp_client("wwan0");
    if (redial != 1) start_redial();
    return;
  }
  if (creds) write_secrets(user_key, pass_key);
  const long long dial = setting_int("wan_dial" + sfx, INT_MIN, INT_MAX, 0);
  if (!write_private(kPppoeOptions, modem_options(modem_dial_string(dial), creds))) return;
  remove_file(kPppLinkFile);
  start_pppmodules();
  start_pppd(kPppoeOptions);
  if (nvram_match("ppp_demand", "1"))
    demand_wait("start_3g");
  else if (redial != 1)
    start_redial();
}

}  // namespace

// An unknown protocol starts nothing and still returns 0.
int start_wan_dialled(std::string_view proto, int redial) {
  if (proto == "pppoe")
    start_pppoe(redial);
  else if (proto == "pppoe_dual")
    start_pppoe_dual(redial);
  else if (proto == "pptp")
    start_pptp(redial);
  else if (proto == "l2tp")
    start_l2tp(redial);
  else if (proto == "3g")
    start_3g(redial);
  return 0;
}

int start_pppoe_dual_connection(int redial) {
  stop_pppoe();
  stop_pptp();
  stop_l2tp();
  stop_pppoe_dual();
  const std::string port = wan_port();
  // Under DHCP the lease event has already configured the port's address, so the static one is
  // applied only when DHCP is off.
  if (nvram_match("pptp_use_dhcp", "0")) dual_static_address(port);
  root_dir(kPppDir);
  if (!port.empty()) remove_vdsl_vlans(port.starts_with("vlan") ? "eth0" : port);
  if (!write_private(kPppoeOptions, pppoe_options(pppoe_kind::dual, port))) return 0;
  ppp_links(false);
  remove_ppp_logs();
  stop_dhcpc();
  stop_pptp();
  stop_process("pppd", "daemon");
  remove_file(kPppLinkFile);
  start_pppmodules();
  start_pppd(kPppoeOptions);
  if (redial != 1) start_redial();
  // The link's interface is not known until pppd's ip-up names it, and
  // ip-up runs wan_done itself.
  return 0;
}

int start_l2tp_boot() {
  start_l2tp_connection(0);
  return 0;
}

int start_l2tp_redial() {
  start_l2tp_connection(1);
  return 0;
}

void l2tp_control_connect() { l2tp_connect(); }

// ---- Stops and modules -----------------------------------------------------

namespace {

// Works from the address still in nvram, so it has to run before a new lookup replaces it. An
// invalid address or interface leaves the routes alone.
void server_route_del(const char *ip_key) {
  const std::string port = nvram_safe_get("wan_ifname");
  std::optional<std::string> server = setting_checked(ip_key, valid_ipv4, "IPv4 address");
  if (server && valid_ifname(port)) route_del(port, 0, *server, "", kHostMask);
}

}  // namespace

int stop_pppoe() {
  // The lease handler takes this file as the sign of a running tunnel, so it goes before pppd
  // does.
  remove_file("/tmp/ppp/link");
  stop_process("pppd", "pppoe process");
  // With VDSL, wan_iface is a VLAN interface made for the session, so it is taken down and removed
  // as well.
  if (nvram_match("wan_vdsl", "1")) {
    const std::string face = nvram_safe_get("wan_iface");
    if (valid_ifname(face)) {
      eval_va("ifconfig", face, "down");
      eval_va("vconfig", "rem", face);
    }
  }
  return 0;
}

int stop_pppoe_dual() {
  remove_file("/tmp/ppp/link");
  stop_process("pppd", "pppoe daemon");
  return 0;
}

int stop_pptp() {
  server_route_del("pptp_server_ip");
  remove_file("/tmp/ppp/link");
  stop_process("pppd", "daemon");
  stop_process("pptp", "daemon");
  stop_process("listen", "activity daemon");
  return 0;
}

int stop_l2tp() {
  server_route_del("l2tp_server_ip");
  remove_file("/tmp/ppp/link");
  stop_process("pppd", "daemon");
  stop_process("xl2tpd", "daemon");
  stop_process("listen", "connectivity listener");
  return 0;
}

int stop_3g() {
  remove_file("/tmp/ppp/link");
  stop_process("pppd", "3g/umts/lte process");
  return 0;
}

int start_pppmodules() {
  // Dependencies come first: slhc before ppp_generic, that before the compressors and line
  // disciplines, and pppox before pppoe.
  insmod("zlib_inflate zlib_deflate slhc crc-ccitt ppp_generic bsd_comp ppp_deflate ppp_async ppp_synctty "
         "ppp_mppe pppox pppoe");
  return 0;
}

int stop_pppmodules() {
  // Roughly the reverse of the load order, because a module still used by another cannot be
  // removed. The two zlib modules stay loaded.
  rmmod("pppoe pppox ppp_mppe ppp_synctty ppp_async ppp_deflate bsd_comp ppp_generic slhc crc-ccitt");
  return 0;
}
