// The mangle table: WAN priority on a VLAN uplink, the type-of-service
// reset, MSS clamping and the TTL of tethered uplinks.
#include "firewall/firewall.h"
#include "platform/nvram.h"

namespace {

// The WAN mark is one bit of the packet mark; quality of service keeps its
// classes in other bits of the same mark, so it is set and matched masked.
constexpr const char *WAN_MARK = "0x100000/0x100000";

void ip6_mangle(fw_ruleset &rs, std::vector<std::string> rule) {
  std::vector<std::string> del{"ip6tables", "-t", "mangle", "-D"};
  del.insert(del.end(), rule.begin(), rule.end());
  std::vector<std::string> add{"ip6tables", "-t", "mangle", "-A"};
  add.insert(add.end(), rule.begin(), rule.end());
  // The delete fails when the rule is not there yet; that is fine.
  rs.actions.push_back({fw_action::run_silent, del});
  rs.actions.push_back({fw_action::run, add});
}

void wan_mark_rules(fw_ruleset &rs) {
  ipt_line(rs, "-A PREROUTING", "-i %s -j MARK --set-mark %s", rs.wan_if.c_str(), WAN_MARK);
  ipt_line(rs, "-A POSTROUTING", "-o %s -j MARK --set-mark %s", rs.wan_if.c_str(), WAN_MARK);
}

}  // namespace

void build_mangle(fw_ruleset &rs) {
  ipt_line(rs, nullptr, "*mangle\n:PREROUTING ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]");
  bool ipv6 = nvram_match("ipv6_enable", "1");
  const std::string &w = rs.wan_if;

  bool marked = false;
  if (nvram_matchi("wan_priority", 1) && !w.empty() && fw_is_vlan(rs, w)) {
    rs.actions.push_back({fw_action::run, {"vconfig", "set_egress_map", w, "0", "6"}});
    rs.actions.push_back({fw_action::run, {"vconfig", "set_egress_map", w, "1", "0"}});
    rs.actions.push_back({fw_action::modules,
                          {"nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter "
                           "ip6table_mangle xt_DSCP xt_CLASSIFY"}});
    wan_mark_rules(rs);
    marked = true;
    ipt_line(rs, "-A POSTROUTING", "-m mark --mark %s -j CLASSIFY --set-class 0:1", WAN_MARK);
    ipt_line(rs, "-A POSTROUTING", "-o %s -p udp --dport 67 -j CLASSIFY --set-class 0:0", w.c_str());
    if (ipv6) {
      ip6_mangle(rs, {"PREROUTING", "-i", w, "-j", "MARK", "--set-mark", WAN_MARK});
      ip6_mangle(rs, {"POSTROUTING", "-o", w, "-j", "MARK", "--set-mark", WAN_MARK});
      ip6_mangle(rs, {"POSTROUTING", "-m", "mark", "--mark", WAN_MARK, "-j", "CLASSIFY", "--set-class", "0:1"});
      ip6_mangle(rs, {"POSTROUTING", "-o", w, "-p", "udp", "--dport", "547", "-j", "CLASSIFY",
                      "--set-class", "0:0"});
    }
  }

  if (nvram_matchi("filter_tos", 1)) {
    rs.actions.push_back({fw_action::modules, {"xt_DSCP"}});
    // Without a WAN interface there is nothing to mark, and a reset of
    // every marked packet would hit only what quality of service marked.
    if (!w.empty()) {
      if (!marked) wan_mark_rules(rs);
      ipt_line(rs, "-A POSTROUTING", "-m mark --mark %s -j TOS --set-tos 0x00", WAN_MARK);
      if (ipv6)
        ip6_mangle(rs, {"POSTROUTING", "-m", "mark", "--mark", WAN_MARK, "-j", "TOS", "--set-tos", "0x00"});
    }
  }

  ipt_line(rs, "-A FORWARD", "-p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu");

  std::string proto = nvram_safe_get("wan_proto");
  if ((proto == "iphone" || proto == "android" || proto == "3g") && !w.empty()) {
    rs.actions.push_back({fw_action::modules, {"xt_HL"}});
    ipt_line(rs, "-I POSTROUTING", "-o %s -j TTL --ttl-set 65", w.c_str());
  }
  ipt_line(rs, nullptr, "COMMIT");
}
