// The ruleset file in memory: the line writer, the checks of rule operands,
// the values derived once per run, the skeleton of the three tables and the
// logging chains.
#include <algorithm>
#include <cstdarg>

#include "firewall/firewall.h"
#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/nvram.h"

namespace {

// Builds the text of a ruleset in iptables-restore format, as one string that grows line by line
// in an fw_ruleset. build_ruleset starts with derive_fw_values, since the later steps read the
// targets, interface names and flags it leaves in that struct. The tables then follow in the order
// mangle, nat, filter, and whether the WAN is up decides which builders fill the last two. Within
// a table, chains are declared before rules name them, and the order of the lines is the order in
// which the kernel tries them.
bool set_and_not_zero(std::string_view key) {
  std::string v = nvram_safe_get(key);
  return !v.empty() && v != "0";
}

bool contains(const std::vector<std::string> &list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The built-in policies are ACCEPT, so a packet is dropped only where a later rule does so. This
// has to run before any filter rule is written, because a rule can only be added to, or jump to, a
// chain that is already declared.
void filter_header(fw_ruleset &rs) {
  ipt_line(rs, nullptr, "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n");
  // The condition matches the one that picks logdrop and logreject as targets in derive_fw_values;
  // if the two drift apart, rules would jump to undeclared chains.
  if (rs.log_level > 0) ipt_line(rs, nullptr, ":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n");
  ipt_line(rs, nullptr, ":trigger_out - [0:0]\n:upnp - [0:0]\n:lan2wan - [0:0]");
  for (int n = 1; n <= 20; n++) ipt_line(rs, nullptr, ":grp_%d - [0:0]\n:advgrp_%d - [0:0]", n, n);
}

// The chain exists only when at least one of the four limits is on, so a jump to logbrute must
// depend on one of the same settings.
void logbrute_chain(fw_ruleset &rs) {
  if (!nvram_matchi("limit_telnet", 1) && !nvram_matchi("limit_pptp", 1) &&
      !nvram_matchi("limit_ssh", 1) && !nvram_matchi("limit_ftp", 1))
    return;
  ipt_line(rs, nullptr, ":logbrute - [0:0]");
  ipt_line(rs, "-A", "logbrute -m recent --set --name BRUTEFORCE --rsource");
  // The line above has already recorded this packet, so it counts itself. A source's first three
  // packets within 60 seconds return to the caller; the fourth reaches the lines below.
  ipt_line(rs, "-A",
           "logbrute -m recent ! --update --seconds 60 --hitcount 4 --name BRUTEFORCE --rsource -j RETURN");
  // Even beyond the limit about one packet a minute returns, counted over all sources together. It
  // stands before the LOG line, so that packet is not logged as dropped.
  ipt_line(rs, "-A", "logbrute -m limit --limit 1/min --limit-burst 1 -j RETURN");
  if (nvram_matchi("log_enable", 1) && nvram_matchi("log_dropped", 1))
    ipt_line(rs, "-A",
             "logbrute -j LOG --log-prefix \"[DROP BRUTEFORCE] : \" --log-tcp-options --log-ip-options");
  ipt_line(rs, "-A", "logbrute -j DROP");
}

// With the WAN down only the per-segment lines. The isolation drops do not
// depend on the connection state: with the WAN down the raw table may mark
// everything untracked, and a NEW match would then never hit.
void wan_down_segments(fw_ruleset &rs) {
  // These pointers stay good because ipt_line appends to rs.text and leaves the target strings
  // alone.
  const char *acc = rs.accept_target.c_str(), *drop = rs.drop_target.c_str();
  for (const std::string &ifn : fw_other_ifaces(rs)) {
    if (nvram_nmatch("1", "%s_isolation", ifn.c_str())) {
      // First match wins: DHCP and DNS to the router must be accepted before the general drop for
      // the interface, or isolated clients would get neither address nor name service.
      ipt_line(rs, "-A INPUT", "-i %s -p udp --dport 67 -j %s", ifn.c_str(), acc);
      ipt_line(rs, "-A INPUT", "-i %s -p udp --dport 53 -j %s", ifn.c_str(), acc);
      ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport 53 -j %s", ifn.c_str(), acc);
      ipt_line(rs, "-A INPUT", "-i %s -j %s", ifn.c_str(), drop);
      if (!rs.lan_if.empty()) {
        ipt_line(rs, "-A FORWARD", "-i %s -o %s -j %s", ifn.c_str(), rs.lan_if.c_str(), drop);
        ipt_line(rs, "-A FORWARD", "-i %s -o %s -j %s", rs.lan_if.c_str(), ifn.c_str(), drop);
      }
    }
    // For an isolated segment the drop above has already matched, so this accept takes effect only
    // for segments without isolation.
    if (fw_separate_segment(rs, ifn)) ipt_line(rs, "-A INPUT", "-i %s -j %s", ifn.c_str(), acc);
  }
}

void close_management_ports(fw_ruleset &rs) {
  if (rs.wan_if.empty()) return;
  const char *w = rs.wan_if.c_str(), *drop = rs.drop_target.c_str();
  if (!rs.remote_web) {
    std::string port = nvram_safe_get("http_wanport");
    // A port that fails the check costs only its own line; the fixed ports below are still closed.
    if (fw_check_port("http_wanport", port))
      ipt_line(rs, "-A INPUT", "-p tcp -i %s --dport %s -j %s", w, port.c_str(), drop);
    ipt_line(rs, "-A INPUT", "-p tcp -i %s --dport 80 -j %s", w, drop);
    ipt_line(rs, "-A INPUT", "-p tcp -i %s --dport 443 -j %s", w, drop);
    ipt_line(rs, "-A INPUT", "-p tcp -i %s --dport 69 -j %s", w, drop);
  }
  if (!rs.remote_ssh) {
    std::string port = nvram_safe_get("sshd_port");
    if (fw_check_port("sshd_port", port))
      ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport %s -j %s", w, port.c_str(), drop);
  }
  if (!rs.remote_telnet) ipt_line(rs, "-A INPUT", "-p tcp -i %s --dport 23 -j %s", w, drop);
}

// Fills the chains that filter_header declared. LOG does not end a packet's way through a chain,
// so each LOG line must stand before the verdict that follows it.
void logging_chains(fw_ruleset &rs) {
  if (rs.log_level <= 0) return;
  if (nvram_matchi("log_accepted", 1))
    ipt_line(rs, "-A",
             "logaccept -m state --state NEW -j LOG --log-prefix \"ACCEPT \" --log-tcp-sequence "
             "--log-tcp-options --log-ip-options");
  ipt_line(rs, "-A", "logaccept -j ACCEPT");
  if (nvram_matchi("log_dropped", 1)) {
    ipt_line(rs, "-A",
             "logdrop -m state --state NEW -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
             "--log-tcp-options --log-ip-options");
    // The NEW rule above does not match INVALID packets, so they need a LOG line of their own.
    if (rs.gateway && nvram_matchi("filter_invalid", 1))
      ipt_line(rs, "-A",
               "logdrop -m state --state INVALID -j LOG --log-prefix \"DROP \" --log-tcp-sequence "
               "--log-tcp-options --log-ip-options");
  }
  ipt_line(rs, "-A", "logdrop -j DROP");
  if (nvram_matchi("log_rejected", 1))
    ipt_line(rs, "-A",
             "logreject -j LOG --log-prefix \"WEBDROP \" --log-tcp-sequence --log-tcp-options "
             "--log-ip-options");
  // A TCP reset can only answer TCP, hence the -p tcp; other packets run off the end of the chain
  // and return to the caller.
  ipt_line(rs, "-A", "logreject -p tcp -j REJECT --reject-with tcp-reset");
}

}  // namespace

// The format is printf style, so a literal percent sign must be doubled. A null or empty prefix
// writes the text alone, as table headers and COMMIT need.
void ipt_line(fw_ruleset &rs, const char *prefix, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  if (prefix && *prefix) {
    rs.text += prefix;
    rs.text += ' ';
  }
  rs.text += text;
  rs.text += '\n';
}

// Unlike ipt_line this adds neither prefix nor newline, so the caller's format must bring its own
// line end. The text gathers in rs.deferred, apart from rs.text.
void defer_line(fw_ruleset &rs, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  rs.deferred += vstrprintf(fmt, ap);
  va_end(ap);
}

// The extension is noted in ext_used even when the answer is no, so asking has a side effect.
// Without facts it counts as present; with several bits in ext, one missing bit gives false.
bool fw_has_ext(fw_ruleset &rs, unsigned ext) {
  rs.ext_used |= ext;
  return !rs.facts || !(rs.facts->ext_missing & ext);
}

// This and the four checks below report a bad value under its key and return false, so the caller
// can leave out that one rule. Values go into the text as plain words, and a malformed line would
// make iptables-restore refuse the load.
bool fw_check_port(std::string_view key, std::string_view v) {
  if (valid_port(v)) return true;
  check_failed(key, v, "port");
  return false;
}
bool fw_check_ip(std::string_view key, std::string_view v) {
  if (valid_ipv4(v)) return true;
  check_failed(key, v, "IPv4 address");
  return false;
}
bool fw_check_cidr(std::string_view key, std::string_view v) {
  if (valid_ipv4_cidr(v)) return true;
  check_failed(key, v, "IPv4 address or network");
  return false;
}
bool fw_check_if(std::string_view key, std::string_view v) {
  if (valid_ifname(v)) return true;
  check_failed(key, v, "interface name");
  return false;
}
bool fw_check_mac(std::string_view key, std::string_view v) {
  if (valid_mac(v)) return true;
  check_failed(key, v, "MAC address");
  return false;
}

bool fw_is_bridge(const fw_ruleset &rs, std::string_view ifname) {
  return rs.facts && contains(rs.facts->bridges, ifname);
}
bool fw_is_vlan(const fw_ruleset &rs, std::string_view ifname) {
  return rs.facts && contains(rs.facts->vlans, ifname);
}
bool fw_separate_segment(const fw_ruleset &rs, std::string_view ifname) {
  // The view need not end in a null byte, so its length is passed along with the pointer.
  return nvram_nmatch("0", "%.*s_bridged", static_cast<int>(ifname.size()), ifname.data()) ||
         fw_is_bridge(rs, ifname);
}

// Reads rs.iface_list, so it returns nothing until derive_fw_values has filled it. The order of
// that list is kept.
std::vector<std::string> fw_other_ifaces(const fw_ruleset &rs) {
  std::vector<std::string> out;
  std::string wan_face = rs.facts ? rs.facts->wan_face : std::string();
  std::string lan = nvram_safe_get("lan_ifname");
  // Under PPPoE, PPTP or L2TP the wired WAN port is not the WAN face (ppp0
  // is), yet it is the provider's side all the same: never a LAN segment
  // whose new connections may be forwarded or may reach the router.
  std::string wan_port = nvram_safe_get("wan_ifname");
  for (const std::string &ifn : rs.iface_list)
    if (ifn != wan_face && ifn != lan && ifn != wan_port) out.push_back(ifn);
  return out;
}

// Returns a count, not a flag: block_multicast at 0 gives one, and each separate segment with
// multicast on adds one, except the tvnicfrom interface. With two such segments the result is 3.
int doMultiCast(const fw_ruleset &rs) {
  int n = nvram_matchi("block_multicast", 0) ? 1 : 0;
  std::string tv = nvram_safe_get("tvnicfrom");
  for (const std::string &ifn : fw_other_ifaces(rs))
    if (ifn != tv && fw_separate_segment(rs, ifn) && nvram_nmatch("1", "%s_multicast", ifn.c_str())) n++;
  return n;
}

bool fw_dual_access() {
  return nvram_match("wan_proto", "pppoe_dual") ||
         ((nvram_match("wan_proto", "pptp") || nvram_match("wan_proto", "l2tp")) &&
          nvram_matchi("wan_dualaccess", 1));
}

// Meant for a fresh ruleset: iface_list is appended to, so a second call would double it. Only the
// address of facts is kept, so facts must outlive every use of rs.facts.
void derive_fw_values(fw_ruleset &rs, const fw_facts &facts) {
  rs.facts = &facts;
  // Interface names go into rules as words: a name that would not be one is left out.
  for (const std::string &ifn : facts.ifaces)
    if (valid_ifname(ifn)) rs.iface_list.push_back(ifn);

  // The level is read by thresholds (1, 2 or more): any number keeps its side.
  rs.log_level =
      nvram_matchi("log_enable", 1) ? static_cast<int>(setting_int_clamped("log_level", -1000, 1000, 0)) : 0;
  // Level 0 or below uses the plain targets; level 1 logs drops and rejects but still accepts
  // directly; level 2 and up also sends accepts through logaccept.
  rs.drop_target = rs.log_level <= 0 ? "DROP" : "logdrop";
  rs.accept_target = rs.log_level <= 1 ? "ACCEPT" : "logaccept";
  rs.reject_target = rs.log_level <= 0 ? "REJECT --reject-with tcp-reset" : "logreject";

  std::string lan = nvram_safe_get("lan_ifname");
  if (fw_check_if("lan_ifname", lan)) rs.lan_if = lan;

  std::string wan = facts.wan_face;
  if (nvram_match("wan_proto", "pptp") && nvram_empty("pptp_get_ip"))
    wan = !facts.sta.empty() ? facts.sta : nvram_safe_get("wan_ifname");
  // An empty name is passed over without a report. wan_if then stays unset, and
  // close_management_ports writes nothing.
  if (!wan.empty() && fw_check_if("wan_ifname", wan)) rs.wan_if = wan;

  rs.wan_addr = valid_ipv4(facts.wan_ipaddr) ? facts.wan_ipaddr : "0.0.0.0";
  rs.wan_up = fw_wan_up(facts);
  rs.gateway = nvram_match("wk_mode", "gateway");

  std::string lan_ip = nvram_safe_get("lan_ipaddr");
  if (fw_check_ip("lan_ipaddr", lan_ip)) {
    rs.lan_ipaddr = lan_ip;
    rs.lan_prefix = lan_ip.substr(0, lan_ip.rfind('.') + 1);
  } else {
    rs.lan_prefix = "xxx.xxx.xxx.";
  }
  // Without it the LAN's source NAT and loopback rules are left out: say so.
  if (auto mask = setting_checked("lan_netmask", valid_ipv4_netmask, "IPv4 netmask")) rs.lan_mask = getmask(*mask);

  // One bit for each filter, so they combine: Java and cookies together give 1 + 4 = 5.
  rs.webfilter_mask = (nvram_matchi("block_java", 1) ? 1 : 0) | (nvram_matchi("block_activex", 1) ? 2 : 0) |
                      (nvram_matchi("block_cookie", 1) ? 4 : 0) | (nvram_matchi("block_proxy", 1) ? 8 : 0);
  rs.dmz_active = rs.gateway && nvram_matchi("dmz_enable", 1) && set_and_not_zero("dmz_ipaddr");
  rs.remote_web = nvram_matchi("remote_management", 1) && set_and_not_zero("http_wanport");
  rs.remote_ssh = nvram_matchi("remote_mgt_ssh", 1) && set_and_not_zero("sshd_wanport") &&
                  nvram_matchi("sshd_enable", 1);
  rs.remote_telnet = nvram_matchi("remote_mgt_telnet", 1) && set_and_not_zero("telnet_wanport") &&
                     nvram_matchi("telnetd_enable", 1);
  if (nvram_matchi("remote_mgt_https", 1))
    rs.web_lan_port = static_cast<int>(setting_int("https_lanport", 1, 65535, 443));
  else
    rs.web_lan_port = static_cast<int>(setting_int("http_lanport", 1, 65535, 80));
}

fw_ruleset build_ruleset(const fw_facts &facts) {
  fw_ruleset rs;
  derive_fw_values(rs, facts);

  // No COMMIT is written here before the nat header, so build_mangle has to close its own table.
  build_mangle(rs);

  // Chains belong to one table, so upnp is declared here and again in the filter table.
  ipt_line(rs, nullptr, "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n\n:upnp - [0:0]");
  if (rs.wan_up) {
    build_nat_prerouting(rs);
    build_nat_postrouting(rs);
  } else {
    build_dns_redirect(rs, {});
    put_raw_notrack(rs);
  }
  ipt_line(rs, nullptr, "COMMIT");

  filter_header(rs);
  logbrute_chain(rs);
  if (rs.wan_up) {
    // With the filter off, or outside gateway mode, no input chain is built; the drops from
    // close_management_ports then stand against an ACCEPT policy. The forward chain is built in
    // both cases.
    if (!nvram_match("filter", "off") && rs.gateway) {
      build_input_chain(rs);
      for (const char *radio : {"wl0", "wl1"})
        if (nvram_nmatch("1", "%s_br1_enable", radio) && !nvram_nmatch("1", "%s_br1_nat", radio) &&
            !nvram_matchi("wl_br1_nat", 2))
          ipt_line(rs, "-A", "OUTPUT -o br1 -j %s", rs.accept_target.c_str());
      build_bridge_rules(rs, "OUTPUT", false);
    } else {
      close_management_ports(rs);
    }
    build_forward_chain(rs);
  } else {
    build_wan_down_closure(rs);
    wan_down_segments(rs);
  }
  // The logging chains can be filled last because filter_header has declared them, which is enough
  // for the earlier jumps.
  logging_chains(rs);
  ipt_line(rs, nullptr, "COMMIT");
  return rs;
}
