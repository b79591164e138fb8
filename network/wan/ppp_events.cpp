// Events of pppd, pppoecd and the heartbeat client. pppd's environment
// comes from the peer: every value is checked before it is stored or used.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "network/dns/dns.h"
#include "network/wan/wan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"
#include "services/misc/misc.h"
#include "system/system.h"

namespace {

// Turns link events into store values, routes and a link file, and launches pppoecd. In ipup_main
// and hb_connect_main the link name is appended to the file before wan_done runs, and the down
// handlers remove it again. start_pppoecd_link passes disconnected_pppoe to the client with -C,
// and disconnected_pppoe_main ends the old client and calls start_pppoecd_link again, so a demand
// link keeps going round this loop. State passes between the handlers through the store:
// action_service holds back a restart, and pppoe_ifname0 or pppoe_ifname1 names the unit's
// interface.
constexpr const char *kLink = "/tmp/ppp/link";

void heartbeat_log(const char *text) { kv_syslog("heartbeat", text, true); }

// Appends one checked word and a newline to the link file; 0 or errno.
int append_link(const char *path, std::string_view word) {
  if (append_file(path, std::string(word) + "\n") != 0) {
    // errno is copied first because perror may change it. EIO stands in when it is 0, so a failed
    // write cannot come back as success.
    int err = errno;
    perror(path);
    return err ? err : EIO;
  }
  return 0;
}

// A pid from the store, signalled only when it is the named process.
void kill_checked(const std::string &key, const char *name) {
  // The lower bound of 2 matters: kill with 0 would signal the caller's own process group, and 1
  // is init. The upper bound keeps the cast to int exact. The name test covers a stale pid that
  // now belongs to another program.
  if (std::optional<long long> pid = int_value(nvram_safe_get(key), 2, 0x7fffffff))
    if (pid_has_name(static_cast<int>(*pid), name)) send_signal(static_cast<pid_t>(*pid), SIGTERM);
}

// Adds the ended session's byte counts to the running totals. ipdown_main calls it only when
// ppp_traffic is "1", and the counts come from pppd's environment, so it has to run inside that
// handler's process.
void ppp_accounting() {
  const ppp_event ev = read_ppp_event(process_env, false);
  // Totals are 64-bit; a corrupt one starts again from 0 (logged).
  auto total = [](const char *key, long long add) {
    // The addition is unsigned because two large signed values could overflow, which is undefined.
    unsigned long long sum = static_cast<unsigned long long>(setting_int(key, 0, INT64_MAX, 0)) +
                             static_cast<unsigned long long>(add);
    nvram_set(key, strprintf("%llu", sum));
  };
  total("ppp_byte_in", ev.bytes_rcvd);
  total("ppp_byte_out", ev.bytes_sent);
  // Before this date the clock has not been set yet.
  long long now = static_cast<long long>(time(nullptr));
  nvram_set("ppp_byte_stamp", strprintf("%lld", now > 1087818159LL ? now : 0LL));
  nvram_async_commit();
}

// pppoecd's dial-on-demand link: the interface is up at once with a
// placeholder address, which the WAN state takes over.
void pppoecd_demand_wait(int unit) {
  // start_pppoecd_link empties this key before the client starts, so a name found here was written
  // afterwards. It is read again on each try because it can appear at any moment.
  const std::string key = strprintf("pppoe_ifname%d", unit);
  // Six tries with a second after each failure, so about six seconds at most. When none succeeds
  // the code still goes on to the address reads below.
  for (int i = 0; i < 6; i++) {
    std::string ifname = nvram_safe_get(key);
    if (valid_ifname(ifname) && ifconfig(ifname, IFUP) == 0) break;
    kv_sleep(1);
  }
  // Serves both ends of the link through the getter it is given. Four reads with three one-second
  // pauses between them; after the fourth failure it returns "", which is then stored as the
  // address.
  auto read_addr = [&](std::string (*get)(std::string_view)) {
    for (int i = 0; i < 4; i++) {
      std::string ifname = nvram_safe_get(key);
      std::string a = get(ifname);
      if (!a.empty()) return a;
      perror(ifname.c_str());
      if (i < 3) kv_sleep(1);
    }
    return std::string();
  };
  const std::string sfx = unit == 0 ? "" : "_1";
  // Unit 1 writes wan_ipaddr_1 and its companions. Address, mask and gateway are stored before
  // wan_done is called, so they are in place when it runs.
  nvram_set("wan_ipaddr" + sfx, read_addr(get_ifaddr));
  nvram_set("wan_netmask" + sfx, kHostMask);
  nvram_set("wan_gateway" + sfx, read_addr(get_dstaddr));
  wan_done(nvram_safe_get(key));
  std::string action = nvram_safe_get("action_service");
  // A start that was asked for dials now rather than at the first traffic. action_service is unset
  // only after the dial, because disconnected_pppoe_main does nothing while it is set.
  if (action == "start_pppoe" || action == "start_pppoe_1") {
    kv_sleep(3);
    start_force_to_dial();
    nvram_unset("action_service");
  }
}

}  // namespace

std::optional<std::string> getenv_nospace(const char *name) { return env_nospace(name, process_env); }

// Returns 0 when done, -1 while an action runs, 22 for a missing or refused interface name, or the
// errno of a failed link file write. Address, gateway, DNS and MTU are stored first and wan_done
// comes last.
int ipup_main(int argc, char **argv) {
  // This call carries no pppd environment, so it has to be handled before read_ppp_event. It also
  // comes ahead of the check_action test and therefore runs during an action.
  if (argc == 3 && std::string_view(argv[1]) == "wwan0" && std::string_view(argv[2]) == "fastpath") {
    wan_done("wwan0");
    return 0;
  }
  // Nothing at all while an action runs, not even the listener's stop.
  if (check_action()) return -1;
  const ppp_event ev = read_ppp_event(process_env, true);
  if (!ev.ifname) {
    // Only an absent IFNAME is logged here; one that is set but yielded no name returns 22 without
    // this line.
    if (!getenv("IFNAME")) kv_loginfo("pppd", "ip-up without IFNAME");
    return 22;
  }
  const std::string &ifname = *ev.ifname;
  stop_process("listen", "activity listener");
  nvram_set("wan_iface", ifname);

  // The argument names the link in the link file only; routes, addresses and wan_done use the name
  // from the environment. It has not been through read_ppp_event, hence its own check below.
  const std::string link = argc > 1 && argv[1] != nullptr ? argv[1] : ifname;
  if (!valid_ifname(link)) {
    check_failed("ip-up interface", link, "interface name");
    return 22;
  }
  // A failure here ends the handler, so wan_done is not called for a link that has no entry in the
  // file.
  if (int err = append_link(kLink, link)) return err;

  const std::string proto = nvram_safe_get("wan_proto");
  nvram_set("pppd_pppifname", ifname);
  if (proto == "pppoe" || proto == "pppoe_dual") nvram_set("pppoe_ifname", ifname);

  // Without a local address the interface is not configured here and the address keys keep their
  // earlier values.
  if (const std::optional<std::string> &local = ev.local) {
    ifconfig(ifname, IFUP, *local, kHostMask);
    if (proto == "pppoe" || proto == "pppoe_dual" || proto == "3g") {
      // The old address has to be copied before the next line overwrites it.
      nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
      nvram_set("wan_ipaddr", *local);
      nvram_set("wan_netmask", kHostMask);
      if (proto == "3g") nvram_unset("3gnetmodetoggle");
    } else if (proto == "pptp" || proto == "l2tp") {
      // For the tunnels wan_ipaddr itself stays as it is. The tunnel's address gets its own key,
      // which checkwanip_address reads for these two protocols.
      nvram_set("wan_ipaddr_buf", nvram_safe_get("wan_ipaddr"));
      nvram_set(proto == "pptp" ? "pptp_get_ip" : "l2tp_get_ip", *local);
    }
  }
  if (const std::optional<std::string> &remote = ev.remote) {
    nvram_set("wan_gateway", *remote);
    // The existing default route is deleted before the route by the tunnel's remote end is added.
    if (proto == "pptp") {
      eval_va("route", "del", "default");
      route_add(ifname, 0, "", *remote, "");
    }
  }
  // Stored even when empty, so servers from an earlier session do not linger. The three values
  // below are different: if the peer gave none, the old one stays.
  nvram_set("wan_get_dns", ev.dns);
  if (ev.ac_name) nvram_set("ppp_get_ac", *ev.ac_name);
  if (ev.srv_name) nvram_set("ppp_get_srv", *ev.srv_name);
  if (ev.mtu) nvram_set("wan_run_mtu", *ev.mtu);

  wan_done(ifname);
  return 0;
}

// Returns -1 while an action runs and 1 after a full pass.
int ipdown_main(int, char **) {
  if (check_action()) return -1;
  run_user_scripts(".ipdown");
  led_control(4, 1);
  stop_ddns();
  stop_ntpc();
  remove_file(kLink);

  const std::string proto = nvram_safe_get("wan_proto");
  const std::string port = nvram_safe_get("wan_ifname");
  // The gateway to go back to once a tunnel is gone; both tunnel branches copy it into
  // wan_gateway.
  const std::string plain_gw = nvram_safe_get("wan_gateway_buf");
  if (proto == "l2tp") {
    nvram_set("wan_get_dns", "");
    dns_to_resolv();
    std::string server = nvram_safe_get("l2tp_server_ip");
    // Removes the host route to the tunnel server. The checks are separate, so a bad server
    // address skips only this step and the route by the plain gateway is still put back.
    if (valid_ifname(port) && valid_ipv4(server)) route_del(port, 0, server, plain_gw, kHostMask);
    nvram_set("wan_gateway", plain_gw);
    if (valid_ifname(port) && usable_gateway(plain_gw)) route_add(port, 0, "", plain_gw, "");
  } else if (proto == "pptp") {
    // The tunnel's default route goes first. If the saved gateway is not usable, no new default is
    // added, though wan_gateway still receives the value.
    eval_va("route", "del", "default");
    nvram_set("wan_gateway", plain_gw);
    if (usable_gateway(plain_gw)) eval_va("route", "add", "default", "gw", plain_gw);
    std::string out = nvram_safe_get("pptp_ifname");
    // The delete fails when there is no such rule yet; its output is dropped and the append runs
    // either way.
    if (valid_ifname(out)) {
      // Every link-down comes here: the rule is put back, never stacked.
      _evalpid({"iptables", "-t", "nat", "-D", "POSTROUTING", "-o", out, "-j", "MASQUERADE"},
               ">/dev/null", 0, nullptr);
      eval_va("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", out, "-j", "MASQUERADE");
    } else {
      check_failed("pptp_ifname", out, "interface name");
    }
  }
  nvram_set("pppoe_ifname", "");
  nvram_set("pppd_pppifname", "");
  if (nvram_match("ppp_traffic", "1")) ppp_accounting();

  // Counterpart of ipup_main, which stops the listener once the link is up. The old one is stopped
  // before a new one starts, so they do not pile up over repeated link-downs.
  if (nvram_match("ppp_demand", "1") &&
      (proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual" || proto == "pppoe")) {
    stop_process("listen", "activity listener");
    std::string lan = nvram_safe_get("lan_ifname");
    if (valid_ifname(lan)) {
      // The listener stays to watch for traffic: started, never waited for,
      // or pppd's ip-down would not return while it runs.
      pid_t pid = 0;
      _log_evalpid({"listen", lan}, nullptr, 0, &pid);
    } else {
      check_failed("lan_ifname", lan, "interface name");
    }
  }
  return 1;
}

// Returns 22 for a unit other than 0 or 1, otherwise 0, even when the interface name is refused
// and nothing was started.
int start_pppoecd_link(int unit) {
  if (unit != 0 && unit != 1) return 22;
  const std::string sfx = unit == 0 ? "" : "_1";
  const std::string ifname = wan_is_station() ? getSTA() : nvram_safe_get("wan_ifname");
  // Cleared before the start so that pppoecd_demand_wait cannot pick up the previous client's
  // interface.
  nvram_nset("", "pppoe_ifname%d", unit);
  if (!valid_ifname(ifname)) {
    check_failed("wan_ifname", ifname, "interface name");
    return 0;
  }
  // Longer names and passwords are cut to 79 bytes, not refused.
  std::string user = nvram_safe_get("ppp_username" + sfx).substr(0, 79);
  std::string pass = nvram_safe_get("ppp_passwd" + sfx).substr(0, 79);
  // Decides both the idle time and the wait at the end: an idle setting of 5 becomes "300" with
  // demand, and "0" is passed without it.
  const bool demand = nvram_match(unit == 0 ? "ppp_demand" : "ppp_demand_1", "1");
  // Minutes to seconds in 64 bits: an int product of a large setting wraps.
  std::string idle = demand ? std::to_string(static_cast<long long>(nvram_geti("ppp_idletime")) * 60) : "0";
  // Integer division drops the remainder: a period of 30 gives 5, and so does 34.
  std::string retry = std::to_string(nvram_geti("ppp_redialperiod") / 5 - 1);
  // An argument list, not a shell line: a blank or quote in the password stays inside its own
  // argument.
  argv_t argv = {"pppoecd", ifname, "-u", user, "-p", pass};
  // A bad MTU leaves pppoecd with its own default.
  if (auto mtu = setting_checked("wan_mtu", [](std::string_view v) { return valid_int(v, 68, 65535); }, "MTU"))
    argv.insert(argv.end(), {"-r", *mtu, "-t", *mtu});
  argv.insert(argv.end(), {"-i", idle, "-I", "10", "-T", "20", "-P", std::to_string(unit), "-N", retry,
                           "-C", "disconnected_pppoe"});
  if (unit == 0) argv.push_back("-R");
  // Unit 1 reads ppp_service_1 and ppp_ac_1. An unset or refused value leaves out the option
  // together with its value.
  for (const auto &[key, opt] : {std::pair{"ppp_service", "-s"}, std::pair{"ppp_ac", "-a"}}) {
    if (auto v = setting_checked(key + sfx, valid_text, "free text")) argv.insert(argv.end(), {opt, *v});
  }
  if (nvram_match("ppp_static", "1")) {
    if (auto ip = setting_checked("ppp_static_ip", valid_ipv4, "IPv4 address")) argv.insert(argv.end(), {"-L", *ip});
  }
  argv.push_back("-k");

  make_dirs("/tmp/ppp", 0700);
  // All three names lead to the same program. An old entry is removed first because a symlink
  // cannot be created over an existing name.
  for (const char *name : {"/tmp/ppp/ip-up", "/tmp/ppp/ip-down", "/tmp/ppp/set-pppoepid"}) {
    remove_file(name);
    make_symlink("/sbin/rc", name);
  }
  // Whatever is found under these names later belongs to the new run.
  for (const char *f : {"/tmp/ppp/log", "/tmp/ppp/options.pppoe", "/tmp/ppp/connect-errors"}) remove_file(f);
  start_pppmodules();
  // The password is on the command line: not in any log.
  kv_debug(1, "run: pppoecd %s -u %s -p (hidden) ...", ifname.c_str(), user.c_str());
  pid_t pid = 0;
  _evalpid(argv, nullptr, 0, &pid);
  // Blocks the caller for several seconds at worst; without demand the function returns as soon as
  // the client is started.
  if (demand) pppoecd_demand_wait(unit);
  return 0;
}

// Restarts a demand link after its client reports a disconnect. The old client is signalled and
// its link file, interface name and DNS list are cleared before the new start, since the start
// fills them again.
int disconnected_pppoe_main(int argc, char **argv) {
  if (argc < 2 || argv[1] == nullptr) return 22;
  std::string_view u = argv[1];
  if (u != "0" && u != "1") return 22;
  const int unit = u == "0" ? 0 : 1;
  const char *demand = unit == 0 ? "ppp_demand" : "ppp_demand_1";
  // The second test keeps this restart from crossing a start that is still under way;
  // pppoecd_demand_wait clears the key when it has dialled.
  if (!nvram_match(demand, "1") || !nvram_empty("action_service")) return 0;
  kill_checked(strprintf("pppoe_pid%d", unit), "pppoecd");
  remove_file(unit == 0 ? "/tmp/ppp/link" : "/tmp/ppp/link_1");
  nvram_unset(strprintf("pppoe_ifname%d", unit));
  nvram_set(unit == 0 ? "wan_get_dns" : "wan_get_dns_1", "");
  start_pppoecd_link(unit);
  dns_to_resolv();
  restart_dnsmasq();
  return 0;
}

// Takes port, link name and server, a missing one counting as empty. Only a bad name or a failed
// link file write stops it early; it returns 1 even when the firewall rule was left out.
int hb_connect_main(int argc, char **argv) {
  heartbeat_log("The user has been logged in successfully\n");
  std::string port = argc > 1 && argv[1] ? argv[1] : "";
  std::string name = argc > 2 && argv[2] ? argv[2] : "";
  std::string server = argc > 3 && argv[3] ? argv[3] : "";
  make_dirs("/tmp/ppp", 0700);
  if (name.empty() || !valid_text(name)) {
    check_failed("hb_connect name", name, "text");
    return 22;
  }
  if (int err = append_link(kLink, name)) return err;
  const std::string face = safe_get_wan_face();
  wan_done(face);
  // Read after wan_done, so the rule uses the address the store holds by then.
  std::string wan_ip = nvram_safe_get("wan_ipaddr");
  // The rule admits UDP from the login server to one port on the WAN address. It is inserted at
  // the head of INPUT, ahead of rules that might drop the packets.
  if (valid_port(port) && valid_ipv4(server) && valid_ipv4(wan_ip) && valid_ifname(face))
    eval_va("iptables", "-I", "INPUT", "-i", face, "-p", "udp", "-s", server, "-d", wan_ip,
            "--dport", port, "-j", "ACCEPT");
  else
    check_failed("hb_connect", port + " " + server, "port and IPv4 address");
  return 1;
}

int hb_disconnect_main(int argc, char **argv) {
  heartbeat_log("The user has been logged out\n");
  // An argument of "1" leaves the WAN running; the link file is removed in both cases.
  if (!(argc > 1 && argv[1] && std::string_view(argv[1]) == "1")) stop_wan();
  remove_file(kLink);
  return 0;
}
