// start_firewall and stop_firewall: the order of a run, the kernel settings,
// the checked load with its fail-closed fallback, and what follows the load.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firewall/firewall.h"
#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/qos.h"
#include "platform/service_call.h"
#include "qos/qos.h"
#include "services/hotspot/hotspot.h"
#include "services/vpn/vpn.h"
#include "system/system.h"

namespace {

constexpr const char *FW_MODULES =
    "iptable_raw iptable_mangle nf_conntrack_h323 xt_NFLOG xt_length xt_REDIRECT xt_CT xt_limit xt_TCPMSS "
    "xt_connbytes xt_connlimit xt_CLASSIFY xt_recent xt_conntrack xt_state xt_string xt_LOG xt_iprange "
    "xt_tcpmss xt_NETMAP compat_xtables ipt_MASQUERADE iptable_filter nf_reject_ipv4 ipt_REJECT nf_nat_h323 "
    "ipt_TRIGGER nf_nat_masquerade_ipv4 ipt_ah";

constexpr const char *FAIL_CLOSED_FILE = "/tmp/.ipt_failclosed";
constexpr const char *LOAD_ERRORS = "/tmp/.ipt_errors";

struct net_setting {
  const char *path;
  const char *key;
  const char *def;
};

constexpr net_setting net_settings[] = {
    {"core/netdev_max_backlog", "net.core.netdev_max_backlog", "2048"},
    {"ipv4/tcp_fin_timeout", "net.ipv4.tcp_fin_timeout", "40"},
    {"ipv4/tcp_keepalive_intvl", "net.ipv4.tcp_keepalive_intvl", "30"},
    {"ipv4/tcp_keepalive_probes", "net.ipv4.tcp_keepalive_probes", "5"},
    {"ipv4/tcp_keepalive_time", "net.ipv4.tcp_keepalive_time", "120"},
    {"ipv4/tcp_retries2", "net.ipv4.tcp_retries2", "5"},
    {"ipv4/tcp_syn_retries", "net.ipv4.tcp_syn_retries", "3"},
    {"ipv4/tcp_synack_retries", "net.ipv4.tcp_synack_retries", "3"},
    {"ipv4/tcp_tw_recycle", "net.ipv4.tcp_tw_recycle", "0"},
    {"ipv4/tcp_tw_reuse", "net.ipv4.tcp_tw_reuse", "1"},
    {"ipv4/icmp_ignore_bogus_error_responses", "net.ipv4.icmp_ignore_bogus_error_responses", "1"},
    {"ipv4/icmp_echo_ignore_broadcasts", "net.ipv4.icmp_echo_ignore_broadcasts", "1"},
    {"ipv4/tcp_rfc1337", "net.ipv4.tcp_rfc1337", "1"},
    {"ipv4/tcp_syncookies", "net.ipv4.tcp_syncookies", "1"},
    {"netfilter/nf_conntrack_checksum", "net.netfilter.nf_conntrack_checksum", "0"},
    {"ipv4/conf/default/arp_ignore", "net.ipv4.conf.default.arp_ignore", "1"},
    {"ipv4/conf/all/arp_ignore", "net.ipv4.conf.all.arp_ignore", "1"},
};

void write_net_setting(const char *path, const char *key, const char *def) {
  std::string v = nvram_default_get(key, def);
  if (!valid_int(v, 0, 2147483647)) {
    check_failed(key, v, "number");
    return;
  }
  writeprocsysnet(path, v);  // some are absent on some kernels
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void apply_actions(const fw_ruleset &rs) {
  for (const fw_action &a : rs.actions) {
    switch (a.kind) {
      case fw_action::run:
        _evalpid(a.args, nullptr, 30, nullptr);
        break;
      case fw_action::run_silent:
        _evalpid(a.args, ">/dev/null", 30, nullptr);
        break;
      case fw_action::procnet:
        writeprocsysnet(a.args[0], a.args[1]);
        break;
      case fw_action::modules:
        insmod(a.args[0]);
        break;
      case fw_action::ifup:
        if (a.args.size() == 3)
          ifconfig(a.args[0], IFUP, a.args[1], a.args[2]);
        else
          ifconfig(a.args[0], IFUP);
        break;
      case fw_action::vpn_modules:
        if (nvram_states("pptp_pass")) start_vpn_modules();
        break;
      case fw_action::notrack:
        set_raw_notrack(a.args[0] == "on");
        break;
    }
  }
}

// Which extensions this run's settings may need, so only those are tried.
unsigned wanted_extensions(const fw_facts &facts) {
  unsigned wanted = 0;
  bool wan_up = fw_wan_up(facts);
  if (wan_up) wanted |= EXT_TRIGGER;
  if (wan_up && !nvram_match("filter", "off") &&
      (nvram_matchi("block_java", 1) || nvram_matchi("block_activex", 1) || nvram_matchi("block_cookie", 1) ||
       nvram_matchi("block_proxy", 1)))
    wanted |= EXT_WEBSTR;
  if (wan_up) wanted |= group_extensions();
  return wanted;
}

// Reading a flush file empties the connection table. Read here rather than
// by a shell and cat: two processes each, on every start.
void flush_conntrack() {
  for (const char *path : {"/proc/net/ip_conntrack_flush", "/proc/sys/net/netfilter/nf_conntrack_flush"}) {
    std::optional<std::string> text = read_file(path);
    if (text && !text->empty()) std::fputs(text->c_str(), stdout);
  }
}

void run_script_if_there(const char *path) {
  if (access(path, F_OK) == 0) eval_va("/bin/sh", path);
}

}  // namespace

bool fw_wan_up(const fw_facts &facts) {
  return !nvram_match("wan_proto", "disabled") && valid_ipv4(facts.wan_ipaddr) && facts.wan_ipaddr != "0.0.0.0";
}

fw_facts gather_fw_facts() {
  fw_facts f;
  f.ifaces = split_words(getIfLists());
  for (const std::string &ifn : f.ifaces) {
    if (exists("/sys/class/net/" + ifn + "/bridge")) f.bridges.push_back(ifn);
    if (exists("/proc/net/vlan/" + ifn)) f.vlans.push_back(ifn);
  }
  f.wan_face = safe_get_wan_face();
  f.wan_ipaddr = get_wan_ipaddr();
  f.sta = getSTA();
  if (fw_dual_access()) {
    std::string phys = !f.sta.empty() ? f.sta : nvram_safe_get("wan_ifname");
    std::string cidr = valid_ifname(phys) ? get_ipfrominterface(phys) : std::string();
    f.dual_addr = cidr.substr(0, cidr.find('/'));
  }
  return f;
}

std::string fail_closed_ruleset(std::string_view lan_if, std::string_view wan_if) {
  std::string lan = valid_ifname(lan_if) ? std::string(lan_if) : std::string("br0");
  std::string wan = valid_ifname(wan_if) && wan_if != lan ? std::string(wan_if) : std::string();
  std::string t = "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  if (!wan.empty()) t += "-A POSTROUTING -o " + wan + " -j MASQUERADE\n";
  t += "COMMIT\n*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  t += "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
  t += "-A INPUT -i lo -j ACCEPT\n";
  t += "-A INPUT -i " + lan + " -j ACCEPT\n";
  t += "-A FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT\n";
  t += wan.empty() ? "-A FORWARD -i " + lan + " -j ACCEPT\n" : "-A FORWARD -i " + lan + " -o " + wan + " -j ACCEPT\n";
  t += "COMMIT\n";
  return t;
}

int load_ruleset(const std::string &path, const char *program) {
  std::string out = std::string(">") + LOAD_ERRORS;
  int rc = _evalpid({program, path}, out.c_str(), 60, nullptr);
  std::string errors = read_file(LOAD_ERRORS).value_or("");
  remove_file(LOAD_ERRORS);
  if (rc == 0) return 0;
  while (!errors.empty() && errors.back() == '\n') errors.pop_back();
  for (char &c : errors)
    if (c == '\n') c = ' ';
  kv_loginfo("firewall", "%s %s failed (status %d): %s", program, path.c_str(), rc, errors.c_str());
  // Name the line, so a bad setting can be found.
  if (int line = ipt_error_line(errors)) {
    std::string text = read_file(path).value_or("");
    std::string_view failed = text_line(text, line);
    kv_loginfo("firewall", "line %d: %.*s", line, static_cast<int>(failed.size()), failed.data());
  }
  return rc;
}

// Every start on a gateway takes the rule away, and there it is almost
// never in: without the mark that costs no iptables process. A mark is left
// whenever a deletion could not say that none is left (a busy lock, no
// program), and set before the rule goes in.
void set_raw_notrack(bool on, bool always) {
  const argv_t del = {"iptables", "-t", "raw", "-D", "PREROUTING", "-j", "NOTRACK"};
  if (always || exists(NOTRACK_MARK_FILE)) {
    int rc = _evalpid(del, ">/dev/null", 30, nullptr);
    // Again until none is left (one may have been put in by hand), but a
    // dry run plans the one delete.
    for (int i = 0; i < 8 && rc == 0 && !dry_run(); i++) rc = _evalpid(del, ">/dev/null", 30, nullptr);
    // 1: no such rule (iptables says "Bad rule").
    if (rc == 1) remove_file(NOTRACK_MARK_FILE);
  }
  if (!on) return;
  // Unmarked, the rule would outlive the WAN's coming up, and with it the
  // state rules would drop the LAN's traffic: tracking stays on instead.
  if (write_file(NOTRACK_MARK_FILE, "", 0600) != 0) {
    kv_loginfo("firewall", "cannot write %s: %s; connections stay tracked", NOTRACK_MARK_FILE, strerror(errno));
    return;
  }
  _evalpid({"iptables", "-t", "raw", "-A", "PREROUTING", "-j", "NOTRACK"}, nullptr, 30, nullptr);
}

int start_loadfwmodules() {
  insmod_all(FW_MODULES);
  return 0;
}

int start_firewall() {
  fw_lock lock;
  if (!take_firewall_lock(lock)) return 0;
  if (nvram_invmatch("sfe", "0")) stop_sfe();
  run_user_scripts(".prewall");
  // Gathered before the modules load, which changes none of them, so that
  // one modprobe also brings what the rules and the shaper ask for later in
  // this run (they are then answered from what it said).
  fw_facts facts = gather_fw_facts();
  std::string modules = FW_MODULES;
  if (nvram_match("wk_mode", "gateway") && fw_wan_up(facts) && fw_nat_loopback()) modules += " xt_pkttype";
  modules += " sch_" + default_qdisc();
  insmod_all(modules);
  flush_conntrack();
  writeproc("/proc/net/arp_spoofing_enable", nvram_matchi("arp_spoofing", 1) ? "1" : "0");
  writeproc("/sys/fast_classifier/skip_to_bridge_ingress", "1");
  for (const net_setting &s : net_settings) write_net_setting(s.path, s.key, s.def);

  facts.ext_missing = detect_missing_extensions(wanted_extensions(facts));
  remove_file(IPT_FILE);
  remove_file(RULE_STATE_FILE);
  fw_ruleset rs = build_ruleset(facts);
  apply_actions(rs);

  int rc = write_file(IPT_FILE, rs.text, 0600);
  if (rc != 0)
    kv_loginfo("firewall", "cannot write %s: %s", IPT_FILE, strerror(errno));
  else
    rc = load_ruleset(IPT_FILE);
  if (rc != 0) {
    kv_loginfo("firewall", "the ruleset did not load; loading the fail-closed ruleset");
    if (write_file(FAIL_CLOSED_FILE, fail_closed_ruleset(rs.lan_if, rs.wan_if), 0600) != 0 ||
        load_ruleset(FAIL_CLOSED_FILE) != 0)
      kv_loginfo("firewall", "the fail-closed ruleset did not load either");
    // Untracked packets would pass by its state rules.
    set_raw_notrack(false, true);
  }
  start_firewall6(facts);

  write_group_state(rs, rc == 0);
  run_firewall_scripts();
  // The WAN room sits above this one: its service is reached by name.
  call_service("start", "wanup");
  if (writeprocsys("net/ipv4/ip_forward", "1") != 0)
    std::fprintf(stderr, "/proc/sys/net/ipv4/ip_forward: %s\n", strerror(errno));
  if (nvram_matchi("ipv6_enable", 1)) {
    std::string v = nvram_default_get("net.ipv6.conf.all.forwarding", "1");
    if (v == "0" || v == "1") writeprocsysnet("ipv6/conf/all/forwarding", v);
  }
  if (nvram_matchi("wd_enable", 1)) {
    stop_wifidog();
    start_wifidog();
  }
  if (nvram_matchi("chilli_enable", 1) || nvram_matchi("hotss_enable", 1)) {
    stop_chilli();
    start_chilli();
  }
  if (nvram_matchi("openvpncl_enable", 1)) run_script_if_there("/tmp/openvpncl_fw.sh");
  if (nvram_matchi("openvpn_enable", 1)) run_script_if_there("/tmp/openvpnsrv_fw.sh");
  if (nvram_matchi("pppoeserver_enabled", 1)) {
    stop_pppoeserver();
    start_pppoeserver();
  }
  start_sfe();
  stop_splashd();
  start_splashd();
  start_sysctl_config();
  eval_va_silence("wrtbwmon", "setup", "/tmp/bw.db");
  start_qos();
  kv_logstart("firewall", rc);
  release_firewall_lock(lock);
  return 0;
}

int stop_firewall() {
  fw_lock lock;
  if (!take_firewall_lock(lock)) return 0;
  // No lan2wan for the switches after this.
  remove_file(RULE_STATE_FILE);
  stop_qos();
  if (eval_va("iptables", "-t", "raw", "-F") == 0) remove_file(NOTRACK_MARK_FILE);
  if (nvram_invmatch("sfe", "0")) stop_sfe();
  // Flushing filter and nat would leave the router open to the WAN until
  // the next start (a lease renewal stops the firewall first). The
  // fail-closed set replaces both tables at once and keeps the LAN working.
  bool closed = write_file(FAIL_CLOSED_FILE,
                           fail_closed_ruleset(nvram_safe_get("lan_ifname"), safe_get_wan_face()), 0600) == 0 &&
                load_ruleset(FAIL_CLOSED_FILE) == 0;
  if (!closed) kv_loginfo("firewall", "the fail-closed ruleset did not load; the old rules stay");
  eval_va("iptables", "-t", "mangle", "-F");
  rmmod("ipt_webstr ipt_layer7 xt_layer7 ipt_ipp2p xt_ipp2p");
  if (nvram_invmatch("apd_enable", "0")) {
    rmmod("ipt_mark xt_mark");
    rmmod("ipt_mac xt_mac");
  }
  for (const std::vector<std::string> &argv : remove_forward_aliases(safe_get_wan_face()))
    _evalpid(argv, ">/dev/null", 10, nullptr);
  start_sfe();
  release_firewall_lock(lock);
  eval_va_silence("wrtbwmon", "setup", "/tmp/bw.db");
  if (closed) kv_loginfo("firewall", "successfully stopped");
  return 0;
}
