// The filter table's INPUT chain: what may reach the router itself.
#include <algorithm>

#include "firewall/firewall.h"
#include "platform/checks.h"
#include "platform/nvram.h"

void build_input_chain(fw_ruleset &rs) {
  const char *acc = rs.accept_target.c_str(), *drop = rs.drop_target.c_str();
  const std::string &wan = rs.wan_if, &lan = rs.lan_if;
  const char *w = wan.c_str(), *l = lan.c_str();
  bool has_wan = !wan.empty(), has_lan = !lan.empty();
  bool filter_off = nvram_match("filter", "off");

  ipt_line(rs, "-A INPUT", "-m state --state RELATED,ESTABLISHED -j %s", acc);
  if (nvram_matchi("filter_invalid", 1)) ipt_line(rs, "-A INPUT", "-m state --state INVALID -j %s", drop);
  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
    std::string tv = nvram_safe_get("tvnicfrom");
    if (fw_check_if("tvnicfrom", tv)) ipt_line(rs, "-A INPUT", "-i %s -j %s", tv.c_str(), acc);
  }
  if (has_wan && nvram_matchi("pptpd_enable", 1) && nvram_matchi("limit_pptp", 1))
    ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport %d -j logbrute", w, 1723);
  if (has_wan && (nvram_match("wan_proto", "dhcp") || nvram_match("wan_proto", "dhcp_auth")))
    ipt_line(rs, "-A INPUT", "-i %s -p udp --sport 67 --dport 68 -j %s", w, acc);
  if (nvram_matchi("pptpd_enable", 1) || nvram_matchi("pptpd_client_enable", 1) ||
      nvram_match("wan_proto", "pptp")) {
    if (has_wan) {
      ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport %d -j %s", w, 1723, acc);
      ipt_line(rs, "-A INPUT", "-i %s -p 47 -j %s", w, acc);
      // A PPTP uplink's own GRE comes in on the plain port below ppp0.
      const std::string plain = nvram_safe_get("wan_ifname");
      if (nvram_match("wan_proto", "pptp") && plain != wan && plain != lan && valid_ifname(plain))
        ipt_line(rs, "-A INPUT", "-i %s -p 47 -j %s", plain.c_str(), acc);
    }
    if (has_lan && nvram_matchi("pptpd_lockdown", 1)) {
      // LAN clients still get their leases: requests go from port 68 to 67.
      ipt_line(rs, "-A INPUT", "-i %s -p udp --sport 68 --dport 67 -j %s", l, acc);
      ipt_line(rs, "-A INPUT", "-i %s -j %s", l, drop);
    }
  }
  if (has_wan && nvram_matchi("proftpd_enable", 1) && nvram_matchi("proftpd_wan", 1)) {
    std::string port = nvram_safe_get("proftpd_port");
    if (fw_check_port("proftpd_port", port)) {
      if (nvram_matchi("limit_ftp", 1))
        ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport %s -j logbrute", w, port.c_str());
      ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport %s -j %s", w, port.c_str(), acc);
    }
  }
  if (nvram_matchi("openvpn_enable", 1)) {
    std::string proto = nvram_safe_get("openvpn_proto"), port = nvram_safe_get("openvpn_port");
    bool udp = proto == "udp" || proto == "udp4" || proto == "udp6";
    bool tcp = proto == "tcp-server" || proto == "tcp4-server" || proto == "tcp6-server";
    if (has_wan && (udp || tcp) && fw_check_port("openvpn_port", port))
      ipt_line(rs, "-A INPUT", "-i %s -p %s --dport %s -j %s", w, udp ? "udp" : "tcp", port.c_str(), acc);
    if (nvram_match("openvpn_tuntap", "tun")) {
      ipt_line(rs, "-A INPUT", "-i %s2 -j %s", "tun", acc);
      ipt_line(rs, "-A FORWARD", "-i %s2 -j %s", "tun", acc);
    }
  }
  if (has_wan && rs.wan_up && nvram_invmatch("dr_wan_rx", "0"))
    ipt_line(rs, "-A INPUT", "-p udp -i %s --dport %d -j %s", w, 520, acc);
  if (has_lan && nvram_invmatch("dr_lan_rx", "0"))
    ipt_line(rs, "-A INPUT", "-p udp -i %s --dport %d -j %s", l, 520, acc);
  for (const std::string &ifn : split_words(nvram_safe_get("no_route_if")))
    if (fw_check_if("no_route_if", ifn)) ipt_line(rs, "-A INPUT", "-p udp -i %s --dport %d -j %s", ifn.c_str(), 520, drop);
  if (has_wan && nvram_matchi("ipv6_enable", 1)) ipt_line(rs, "-A INPUT", "-i %s -p 41 -j %s", w, acc);
  if (has_wan) {
    if (nvhas("wk_mode", "ospf")) ipt_line(rs, "-A INPUT", "-i %s -p ospf -j %s", w, acc);
    if (nvhas("wk_mode", "bgp")) ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport 179 -j %s", w, acc);
    if (nvhas("wk_mode", "olsr")) ipt_line(rs, "-A INPUT", "-i %s -p udp --dport 698 -j %s", w, acc);
  }
  for (const char *radio : {"wl0", "wl1"})
    if (nvram_nmatch("1", "%s_br1_enable", radio) && !nvram_nmatch("1", "%s_br1_nat", radio) &&
        !nvram_nmatch("2", "%s_br1_nat", radio))
      ipt_line(rs, "-A INPUT", "-i br1 -j %s", acc);

  // Remote management arrives translated to the LAN address. Only
  // translated connections count, so packets sent straight to the LAN
  // address from the WAN cannot pass by the source limit of the translation.
  if (has_wan && !rs.lan_ipaddr.empty()) {
    const char *lan_ip = rs.lan_ipaddr.c_str();
    if (rs.remote_web)
      ipt_line(rs, "-A INPUT", "-i %s -p tcp -d %s --dport %d -m conntrack --ctstate DNAT -j %s", w, lan_ip,
               rs.web_lan_port, acc);
    std::string sshd_port = nvram_safe_get("sshd_port");
    if (rs.remote_ssh && fw_check_port("sshd_port", sshd_port)) {
      if (nvram_matchi("limit_ssh", 1))
        ipt_line(rs, "-A INPUT", "-i %s -p tcp -d %s --dport %s -m conntrack --ctstate DNAT -j logbrute", w, lan_ip,
                 sshd_port.c_str());
      ipt_line(rs, "-A INPUT", "-i %s -p tcp -d %s --dport %s -m conntrack --ctstate DNAT -j %s", w, lan_ip,
               sshd_port.c_str(), acc);
    }
    if (rs.remote_telnet) {
      if (nvram_matchi("limit_telnet", 1))
        ipt_line(rs, "-A INPUT", "-i %s -p tcp -d %s --dport 23 -m conntrack --ctstate DNAT -j logbrute", w, lan_ip);
      ipt_line(rs, "-A INPUT", "-i %s -p tcp -d %s --dport 23 -m conntrack --ctstate DNAT -j %s", w, lan_ip, acc);
    }
  }

  if (has_wan) {
    if (rs.wan_up)
      ipt_line(rs, "-A INPUT", "-i %s -p icmp -j %s", w,
               (!filter_off && nvram_matchi("block_wan", 1)) ? drop : acc);
    ipt_line(rs, "-A INPUT", "-i %s -p igmp -j %s", w, doMultiCast(rs) != 0 ? acc : drop);
    if (nvram_matchi("snmpd_enable", 1) && (nvram_matchi("block_snmp", 0) || filter_off))
      ipt_line(rs, "-A INPUT", "-i %s -p udp --dport 161 -j %s", w, acc);
    if (nvram_matchi("vncr_enable", 1)) {
      ipt_line(rs, "-A INPUT", "-p tcp -i %s --dport 5900 -j %s", w, acc);
      ipt_line(rs, "-A INPUT", "-p tcp -i %s --dport 5500 -j %s", w, acc);
    }
    if (nvram_matchi("block_ident", 0) || filter_off)
      ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport %d -j %s", w, 113, acc);
  }
  ipt_line(rs, "-A INPUT", "-i lo -m state --state NEW -j ACCEPT");
  if (has_lan) ipt_line(rs, "-A INPUT", "-i %s -m state --state NEW -j %s", l, acc);
  for (const std::string &ifn : split_words(nvram_safe_get("no_firewall_if")))
    if (fw_check_if("no_firewall_if", ifn))
      ipt_line(rs, "-A INPUT", "-i %s -m state --state NEW -j %s", ifn.c_str(), acc);

  // An isolated segment reaches only DHCP and DNS on the router. Its drop
  // holds whatever the connection state says.
  for (const std::string &ifn : fw_other_ifaces(rs)) {
    const char *i = ifn.c_str();
    if (nvram_nmatch("1", "%s_isolation", i)) {
      ipt_line(rs, "-A INPUT", "-i %s -p udp --dport 67 -j %s", i, acc);
      ipt_line(rs, "-A INPUT", "-i %s -p udp --dport 53 -j %s", i, acc);
      ipt_line(rs, "-A INPUT", "-i %s -p tcp --dport 53 -j %s", i, acc);
      ipt_line(rs, "-A INPUT", "-i %s -j %s", i, drop);
    }
    if (fw_separate_segment(rs, ifn)) ipt_line(rs, "-A INPUT", "-i %s -j %s", i, acc);
  }
  build_bridge_rules(rs, "INPUT", false);
  ipt_line(rs, "-A INPUT", "-j %s", drop);
}

void build_bridge_rules(fw_ruleset &rs, std::string_view chain, bool forward_mode) {
  for (const std::string &entry : split_words(nvram_safe_get("bridges"))) {
    std::optional<std::string> name = getentrybyidx(entry, 0);
    if (!name || name->empty() || !valid_ifname(*name)) continue;
    bool exists = false;
    for (const std::string &ifn : rs.facts->ifaces) exists = exists || ifn == *name;
    if (!exists) continue;
    std::string ip = nvram_nget("%s_ipaddr", name->c_str()), mask = nvram_nget("%s_netmask", name->c_str());
    if (valid_ipv4(ip) && valid_ipv4_netmask(mask) && ip != "0.0.0.0" && mask != "0.0.0.0")
      rs.actions.push_back({fw_action::ifup, {*name, ip, mask}});
    else
      rs.actions.push_back({fw_action::ifup, {*name}});
    const char *br = name->c_str(), *acc = rs.accept_target.c_str();
    if (forward_mode && !rs.wan_if.empty())
      ipt_line(rs, "-A FORWARD", "-i %s -o %s -j %s", br, rs.wan_if.c_str(), acc);
    else if (chain == "OUTPUT")
      ipt_line(rs, "-A", "%.*s -o %s -j %s", static_cast<int>(chain.size()), chain.data(), br, acc);
    else
      ipt_line(rs, "-A", "%.*s -i %s -j %s", static_cast<int>(chain.size()), chain.data(), br, acc);
  }
}

void build_wan_down_closure(fw_ruleset &rs) {
  // Without a WAN there is no WAN to manage: the port may then be the LAN's.
  if (nvram_match("wan_proto", "disabled")) return;
  // The WAN face, and the wired port below it (PPPoE's ppp0 is not up yet).
  std::vector<std::string> ports;
  for (const std::string &ifn : {rs.wan_if, nvram_safe_get("wan_ifname")})
    if (!ifn.empty() && ifn != rs.lan_if && valid_ifname(ifn) &&
        std::find(ports.begin(), ports.end(), ifn) == ports.end())
      ports.push_back(ifn);
  // Only answers to what the router or the LAN began come in, and lease
  // offers for the DHCP client. With the WAN down the raw table may mark
  // all traffic untracked, which would make every answer look new: the WAN
  // port stays tracked, so that a PPTP or L2TP uplink, or a name the router
  // looks up, still gets its answers while the rest is refused.
  const char *acc = rs.accept_target.c_str(), *drop = rs.drop_target.c_str();
  for (const std::string &port : ports) {
    const char *w = port.c_str();
    rs.actions.push_back({fw_action::run_silent, {"iptables", "-t", "raw", "-D", "PREROUTING", "-i", port, "-j", "RETURN"}});
    rs.actions.push_back({fw_action::run, {"iptables", "-t", "raw", "-I", "PREROUTING", "-i", port, "-j", "RETURN"}});
    ipt_line(rs, "-A INPUT", "-i %s -p udp --sport 67 --dport 68 -j %s", w, acc);
    ipt_line(rs, "-A INPUT", "-i %s -m state --state RELATED,ESTABLISHED -j %s", w, acc);
    // PPTP's GRE carries call ids that conntrack cannot pair without the
    // pptp helper: the server's answers would look new, and the tunnel
    // that brings the WAN up could never come up.
    if (nvram_match("wan_proto", "pptp")) ipt_line(rs, "-A INPUT", "-i %s -p 47 -j %s", w, acc);
    ipt_line(rs, "-A INPUT", "-i %s -j %s", w, drop);
    ipt_line(rs, "-A FORWARD", "-i %s -m state --state RELATED,ESTABLISHED -j %s", w, acc);
    ipt_line(rs, "-A FORWARD", "-i %s -j %s", w, drop);
  }
}
