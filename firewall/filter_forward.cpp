// The filter table's FORWARD chain: what may pass through the router.
#include "firewall/firewall.h"
#include "platform/checks.h"
#include "platform/nvram.h"

namespace {

// Turns each entry (protocol, first port, last port) into drops for traffic coming from the LAN.
// "both" with 6000 and 6010 gives two rules, one for tcp and one for udp, each with --dport
// 6000:6010. A bad entry is skipped and the rest still count.
void filter_ports(fw_ruleset &rs) {
  if (rs.lan_if.empty()) return;
  for (const std::string &entry : split_words(nvram_safe_get("filter_port"))) {
    std::optional<std::string> proto = getentrybyidx(entry, 0), first = getentrybyidx(entry, 1),
                               last = getentrybyidx(entry, 2);
    // An incomplete or disabled entry is passed over without a message; a wrong protocol or port
    // is reported.
    if (!proto || !first || !last || *proto == "disable") continue;
    bool tcp = *proto == "tcp" || *proto == "both", udp = *proto == "udp" || *proto == "both";
    if (!tcp && !udp) {
      check_failed("filter_port", *proto, "protocol (tcp, udp, both or disable)");
      continue;
    }
    if (!fw_check_port("filter_port", *first) || !fw_check_port("filter_port", *last)) continue;
    // Two ports may each be valid and still not form a range, so the pair is checked as well.
    if (!valid_port_range(*first + ":" + *last)) {
      check_failed("filter_port", *first + ":" + *last, "port range");
      continue;
    }
    for (const char *p : {"tcp", "udp"})
      if (std::string_view(p) == "tcp" ? tcp : udp)
        ipt_line(rs, "-A FORWARD", "-i %s -p %s --dport %s:%s -j %s", rs.lan_if.c_str(), p, first->c_str(),
                 last->c_str(), rs.drop_target.c_str());
  }
}

// Needs a WAN interface, which the caller checks. For PPTP, 1 accepts the control port 1723 and
// GRE from the LAN subnet, and 0 drops new control connections. L2TP (1701) and IPsec (500) have
// only the drop; when allowed, they pass by the general LAN rule further down.
void vpn_passthrough(fw_ruleset &rs) {
  const char *w = rs.wan_if.c_str(), *acc = rs.accept_target.c_str(), *drop = rs.drop_target.c_str();
  if (nvram_matchi("pptp_pass", 1) && !rs.lan_ipaddr.empty() && rs.lan_mask >= 0) {
    ipt_line(rs, "-A FORWARD", "-o %s -s %s/%d -p tcp --dport %d -j %s", w, rs.lan_ipaddr.c_str(), rs.lan_mask,
             1723, acc);
    ipt_line(rs, "-A FORWARD", "-o %s -s %s/%d -p gre -j %s", w, rs.lan_ipaddr.c_str(), rs.lan_mask, acc);
  }
  if (nvram_matchi("pptp_pass", 0)) ipt_line(rs, "-A FORWARD", "-o %s -p tcp --dport %d -j %s", w, 1723, drop);
  if (nvram_matchi("l2tp_pass", 0)) ipt_line(rs, "-A FORWARD", "-o %s -p udp --dport %d -j %s", w, 1701, drop);
  if (nvram_matchi("ipsec_pass", 0)) ipt_line(rs, "-A FORWARD", "-o %s -p udp --dport %d -j %s", w, 500, drop);
}

void multicast(fw_ruleset &rs) {
  std::string tv = nvram_safe_get("tvnicfrom");
  std::string proto = nvram_safe_get("wan_proto");
  bool iptv = (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) ||
              ((proto == "pptp" || proto == "l2tp" || proto == "pppoe_dual") && nvram_matchi("pptp_iptv", 1) &&
               !tv.empty());
  // Called whichever way IPTV is set; without downstreams no rule is written.
  int downstreams = doMultiCast(rs);
  if (iptv) {
    if (downstreams > 0 && fw_check_if("tvnicfrom", tv))
      ipt_line(rs, "-A FORWARD", "-i %s -p udp --destination %s -j %s", tv.c_str(), "224.0.0.0/4",
               rs.accept_target.c_str());
  } else if (downstreams > 0 && !rs.wan_if.empty()) {
    ipt_line(rs, "-A FORWARD", "-i %s -p udp --destination %s -j %s", rs.wan_if.c_str(), "224.0.0.0/4",
             rs.accept_target.c_str());
  }
}

void br1_rules(fw_ruleset &rs) {
  if (!nvram_matchi("wl0_br1_enable", 1)) return;
  const char *acc = rs.accept_target.c_str();
  // 1 lets br0 open connections to br1 and only replies come back; 2 is the reverse. Any other
  // value accepts all from br1 to br0 and adds nothing for the other way.
  if (nvram_matchi("wl0_br1_nat", 1)) {
    ipt_line(rs, "-A FORWARD", "-i br0 -o br1 -j %s", acc);
    ipt_line(rs, "-A FORWARD", "-o br0 -i br1 -m state --state ESTABLISHED,RELATED -j %s", acc);
  } else if (nvram_matchi("wl0_br1_nat", 2)) {
    ipt_line(rs, "-A FORWARD", "-o br0 -i br1 -j %s", acc);
    ipt_line(rs, "-A FORWARD", "-i br0 -o br1 -m state --state ESTABLISHED,RELATED -j %s", acc);
  } else {
    ipt_line(rs, "-A FORWARD", "-i br1 -o br0 -j %s", acc);
  }
  if (!rs.wan_if.empty()) ipt_line(rs, "-A FORWARD", "-i br1 -o %s -j %s", rs.wan_if.c_str(), acc);
}

}  // namespace

// The first matching rule decides, so the order of the calls is the policy: a drop has to be
// written before the broader accept it limits. The jumps need the chains upnp, lan2wan and, with
// TRIGGER, trigger_out to exist in the table.
void build_forward_chain(fw_ruleset &rs) {
  const char *acc = rs.accept_target.c_str(), *drop = rs.drop_target.c_str();
  const std::string &wan = rs.wan_if, &lan = rs.lan_if;
  const char *w = wan.c_str(), *l = lan.c_str();
  bool has_wan = !wan.empty(), has_lan = !lan.empty();
  // Turns off the port filters, the web filter, the VPN rules and the closing drop. The isolation
  // drops and the killswitch stay.
  bool filter_off = nvram_match("filter", "off");
  // Decides where the accept for established connections goes. With restricting groups it comes
  // after lan2wan, or packets of a running connection would never reach the rules there.
  bool restricting = any_group_restricts();
  std::vector<std::string> others = fw_other_ifaces(rs);

  // Stands first, so that even connections already established can no longer leave by the WAN.
  if (has_wan && nvram_matchi("openvpncl_enable", 1) && nvram_matchi("openvpncl_killswitch", 1) &&
      !nvram_match("openvpncl_spbr", "1")) {
    ipt_line(rs, "-A FORWARD", "-o %s -j %s", w, drop);
    kv_loginfo("openvpn", "General Killswitch for OpenVPN enabled via Firewall");
  }
  // Isolation drops hold whatever the connection state: with NOTRACK in
  // place a NEW match would never hit.
  bool lan_net = !rs.lan_ipaddr.empty() && rs.lan_mask >= 0;
  for (const std::string &ifn : others)
    if (lan_net && nvram_nmatch("1", "%s_isolation", ifn.c_str()))
      ipt_line(rs, "-A FORWARD", "-i %s -d %s/%d -j %s", ifn.c_str(), rs.lan_ipaddr.c_str(), rs.lan_mask, drop);
  if (!restricting) ipt_line(rs, "-A FORWARD", "-m state --state RELATED,ESTABLISHED -j %s", acc);
  if (has_wan && nvram_matchi("filter_invalid", 1))
    ipt_line(rs, "-A FORWARD", "! -s %s -o %s -p tcp -m state --state INVALID -j %s", rs.wan_addr.c_str(), w, drop);
  ipt_line(rs, "-A FORWARD", "-j upnp");
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
    std::string tv = nvram_safe_get("tvnicfrom");
    if (fw_check_if("tvnicfrom", tv)) {
      ipt_line(rs, "-A FORWARD", "-i %s -j %s", tv.c_str(), acc);
      ipt_line(rs, "-A FORWARD", "-o %s -j %s", tv.c_str(), acc);
    }
  }
  for (const std::string &ifn : others)
    if (fw_separate_segment(rs, ifn) && nvram_nmatch("1", "%s_nat", ifn.c_str()))
      ipt_line(rs, "-A FORWARD", "-i %s -j lan2wan", ifn.c_str());
  ipt_line(rs, "-A FORWARD", "-j lan2wan");
  if (!filter_off && rs.webfilter_mask != 0 && has_wan && has_lan && fw_has_ext(rs, EXT_WEBSTR)) {
    // Only queued here as an action; no rule text comes from it.
    rs.actions.push_back({fw_action::modules, {"ipt_webstr"}});
    ipt_line(rs, "-A FORWARD", "-i %s -o %s -p tcp -m webstr --content %d -j %s", l, w, rs.webfilter_mask,
             rs.reject_target.c_str());
  }
  if (restricting) ipt_line(rs, "-A FORWARD", "-m state --state RELATED,ESTABLISHED -j %s", acc);
  // Ahead of the lockdown and the port filters, so neither touches traffic that goes back out to
  // the LAN.
  if (has_lan) ipt_line(rs, "-A FORWARD", "-i %s -o %s -j %s", l, l, acc);
  // Drops all that is left from the LAN, so the later accepts for that interface are not reached.
  if (has_lan && nvram_matchi("pptpd_lockdown", 1)) ipt_line(rs, "-A FORWARD", "-i %s -j %s", l, drop);
  if (!filter_off) filter_ports(rs);
  if (nvhas("wk_mode", "ospf")) ipt_line(rs, "-A FORWARD", "-p ospf -j %s", acc);
  if (nvhas("wk_mode", "bgp")) {
    // Either router may open the BGP connection, so port 179 can be the source or the destination.
    ipt_line(rs, "-A FORWARD", "-p tcp --sport 179 -j %s", acc);
    ipt_line(rs, "-A FORWARD", "-p tcp --dport 179 -j %s", acc);
  }
  if (nvhas("wk_mode", "olsr")) {
    ipt_line(rs, "-A FORWARD", "-p udp --dport 698 -j %s", acc);
    ipt_line(rs, "-A FORWARD", "-p udp --sport 698 -j %s", acc);
  }
  br1_rules(rs);
  rs.actions.push_back({fw_action::vpn_modules, {}});
  if (!filter_off && has_wan) vpn_passthrough(rs);
  multicast(rs);
  // Lines set aside earlier go in at this point of the chain; clearing them keeps them from being
  // written twice.
  if (!rs.deferred.empty()) ipt_line(rs, nullptr, "%s", rs.deferred.c_str());
  rs.deferred.clear();
  // The deferred lines end with their own newline: drop the empty line.
  if (rs.text.ends_with("\n\n")) rs.text.pop_back();
  // Has to come before the accepts for NEW connections, which would end the walk before
  // trigger_out sees the packet.
  if (has_wan && has_lan && fw_has_ext(rs, EXT_TRIGGER)) {
    ipt_line(rs, "-A FORWARD", "-i %s -o %s -j TRIGGER --trigger-type in", w, l);
    ipt_line(rs, "-A FORWARD", "-i %s -j trigger_out", l);
  }
  if (rs.dmz_active && has_lan) {
    // A prefix "192.168.1." and a setting "50" give 192.168.1.50. An empty setting leaves no valid
    // address, so no rule is written.
    std::string host = rs.lan_prefix + nvram_safe_get("dmz_ipaddr");
    if (valid_ipv4(host)) ipt_line(rs, "-A FORWARD", "-o %s -d %s -j %s", l, host.c_str(), acc);
  }
  for (const std::string &ifn : others) {
    const char *i = ifn.c_str();
    if (nvram_nmatch("1", "%s_isolation", i)) {
      // The other half of the isolation: new connections from the LAN to the segment. It must
      // precede the general LAN accept after this loop.
      if (has_lan) ipt_line(rs, "-A FORWARD", "-i %s -o %s -j %s", l, i, drop);
      // Inserted at the head of INPUT, since a packet to the proxy on the router itself does not
      // pass FORWARD.
      if (nvram_matchi("privoxy_transp_enable", 1) && lan_net)
        ipt_line(rs, nullptr, "-I INPUT -i %s -d %s/%d -p tcp --dport 8118 -j %s", i, rs.lan_ipaddr.c_str(),
                 rs.lan_mask, acc);
    }
    if (has_wan) {
      if (fw_has_ext(rs, EXT_TRIGGER)) {
        ipt_line(rs, "-A FORWARD", "-i %s -o %s -j TRIGGER --trigger-type in", w, i);
        ipt_line(rs, "-A FORWARD", "-i %s -j trigger_out", i);
      }
      // No -o here, so any way out is accepted; what keeps an isolated segment from the LAN is the
      // drop near the top of the chain.
      ipt_line(rs, "-A FORWARD", "-i %s -m state --state NEW -j %s", i, acc);
    }
  }
  if (has_lan) ipt_line(rs, "-A FORWARD", "-i %s -m state --state NEW -j %s", l, acc);
  build_bridge_rules(rs, "FORWARD", true);
  // With the filter off this line is missing, and a packet that matched nothing meets the policy
  // of the chain.
  if (!filter_off) ipt_line(rs, "-A FORWARD", "-j %s", drop);
  build_group_chains(rs, rs.lan_prefix);
  build_port_triggers(rs);
}
