// The nat table: remote management, DNS redirection, the ICMP translation,
// public address aliases, the DMZ host, source NAT and NAT loopback, and the
// raw-table NOTRACK rule.
#include "firewall/firewall.h"
#include "network/lan/lan.h"
#include "platform/checks.h"
#include "platform/nvram.h"

namespace {

// Adds the address translation rules to a shared fw_ruleset: build_nat_prerouting rewrites
// destinations, build_nat_postrouting rewrites sources. Rules go out through ipt_line, changes to
// interfaces and kernel settings are queued in rs.actions, and matching FORWARD rules are handed
// to defer_line. Within a chain the first translation that matches wins, so narrow rules have to
// be written before broad ones. emit_alias_rules serves both halves, with mode 1 for the source
// side. A setting that fails its check costs its own rule, not the table. An alias entry counts as
// enabled unless its state is exactly "off".
bool enabled_state(const std::string &state) { return state != "off"; }

// The allowed sources of remote management: {""} for every source, else
// the CIDR blocks of remote_ip; empty when remote_ip does not parse, which
// allows nobody.
std::vector<std::string> remote_sources() {
  std::string any = nvram_default_get("remote_ip_any", "1");
  std::string range = nvram_default_get("remote_ip", "0.0.0.0 0");
  if (any == "1" || range.starts_with("0.0.0.0")) return {""};
  std::vector<std::string> words = split_words(range);
  std::string blocks;
  if (words.size() == 2) blocks = range_to_cidrs(words[0], get_complete_ip(words[0], words[1]));
  if (blocks.empty()) {
    check_failed("remote_ip", range, "address range");
    return {};
  }
  return split_words(blocks);
}

void remote_dnat(fw_ruleset &rs, const std::vector<std::string> &sources, const std::string &wanport,
                 const std::string &to) {
  for (const std::string &src : sources) {
    if (src.empty())
      ipt_line(rs, "-A PREROUTING", "-p tcp -d %s --dport %s -j DNAT --to-destination %s", rs.wan_addr.c_str(),
               wanport.c_str(), to.c_str());
    else
      ipt_line(rs, "-A PREROUTING", "-p tcp -s %s -d %s --dport %s -j DNAT --to-destination %s", src.c_str(),
               rs.wan_addr.c_str(), wanport.c_str(), to.c_str());
  }
}

void remote_management(fw_ruleset &rs) {
  if (!rs.remote_web && !rs.remote_ssh && !rs.remote_telnet) return;
  if (rs.lan_ipaddr.empty()) return;
  std::vector<std::string> sources = remote_sources();
  const std::string &lan = rs.lan_ipaddr;
  if (rs.remote_web) {
    std::string port = nvram_safe_get("http_wanport");
    if (fw_check_port("http_wanport", port))
      remote_dnat(rs, sources, port, strprintf("%s:%d", lan.c_str(), rs.web_lan_port));
  }
  if (rs.remote_ssh) {
    std::string port = nvram_safe_get("sshd_wanport"), local = nvram_safe_get("sshd_port");
    if (fw_check_port("sshd_wanport", port) && fw_check_port("sshd_port", local))
      remote_dnat(rs, sources, port, lan + ":" + local);
  }
  if (rs.remote_telnet) {
    std::string port = nvram_safe_get("telnet_wanport");
    if (fw_check_port("telnet_wanport", port)) remote_dnat(rs, sources, port, lan + ":23");
  }
}

void dns_dnat(fw_ruleset &rs, const std::string &ifn, const char *port, const std::string &to) {
  ipt_line(rs, "-A PREROUTING", "-i %s -p udp --dport %s -j DNAT --to %s", ifn.c_str(), port, to.c_str());
  ipt_line(rs, "-A PREROUTING", "-i %s -p tcp --dport %s -j DNAT --to %s", ifn.c_str(), port, to.c_str());
}

// The network of a segment as "a.b.c.d/n"; "" (logged) when its address
// or netmask is missing or malformed, so no rule gets "-s /24".
std::string segment_net(const std::string &ifn) {
  std::string ip = nvram_nget("%s_ipaddr", ifn.c_str());
  std::string mask = nvram_nget("%s_netmask", ifn.c_str());
  if (ip.empty()) return {};
  if (!fw_check_ip(ifn + "_ipaddr", ip)) return {};
  int len = getmask(mask);
  if (len < 0) {
    check_failed(ifn + "_netmask", mask, "netmask");
    return {};
  }
  return strprintf("%s/%d", ip.c_str(), len);
}

// Networks behind a static route lie outside the LAN's own range, so the LAN's SNAT rule does not
// cover them. An entry needs a network, a mask and "1" in field 5. The caller makes sure that the
// WAN interface is set and up.
void snat_static_routes(fw_ruleset &rs) {
  for (const std::string &entry : split_words(nvram_safe_get("static_route"))) {
    std::optional<std::string> net = getentrybyidx(entry, 0), mask = getentrybyidx(entry, 1),
                               nat = getentrybyidx(entry, 5);
    if (!net || !mask || !nat || *nat != "1") continue;
    int len = getmask(*mask);
    if (!fw_check_ip("static_route", *net)) continue;
    if (len < 0) {
      check_failed("static_route", *mask, "netmask");
      continue;
    }
    ipt_line(rs, "-A POSTROUTING", "-s %s/%d -o %s -j SNAT --to-source %s", net->c_str(), len, rs.wan_if.c_str(),
             rs.wan_addr.c_str());
  }
}

}  // namespace

void build_dns_redirect(fw_ruleset &rs, std::string_view excluded_if) {
  std::string lan_name = nvram_safe_get("lan_ifname");
  if (nvram_matchi("dnsmasq_enable", 1) && !rs.lan_if.empty() && !rs.lan_ipaddr.empty()) {
    // The target names port 53 because DNAT without a port keeps the original one, and the query
    // would arrive on 853.
    if (nvram_matchi("dns_redirectdot", 1)) dns_dnat(rs, rs.lan_if, "853", rs.lan_ipaddr + ":53");
    if (nvram_matchi("dns_redirect", 1)) dns_dnat(rs, rs.lan_if, "53", rs.lan_ipaddr);
  }
  for (const std::string &ifn : rs.iface_list) {
    if ((!excluded_if.empty() && ifn == excluded_if) || ifn == lan_name) continue;
    if (!nvram_nmatch("1", "%s_dns_redirect", ifn.c_str())) continue;
    std::string server = nvram_nget("%s_dns_ipaddr", ifn.c_str());
    if (!valid_ipv4(server) || server == "0.0.0.0") server = rs.lan_ipaddr;
    if (server.empty()) continue;
    dns_dnat(rs, ifn, "53", server);
  }
}

void put_raw_notrack(fw_ruleset &rs) {
  std::string sfe = nvram_safe_get("sfe");
  // With these values neither "on" nor "off" is queued, so the NOTRACK state stays as it was.
  if (sfe == "1" || sfe == "4" || sfe == "5") return;
  rs.actions.push_back({fw_action::notrack, {"on"}});
}

void emit_alias_rules(fw_ruleset &rs, int mode) {
  if (rs.wan_if.empty()) return;
  int k = 0;
  for (const std::string &entry : split_words(nvram_safe_get("forward_ip"))) {
    std::optional<std::string> state = getentrybyidx(entry, 1), pub = getentrybyidx(entry, 2),
                               lan = getentrybyidx(entry, 3);
    if (!getentrybyidx(entry, 0) || !state || !pub || !lan) continue;
    // Counted before the address checks and for disabled entries too, so an entry keeps its alias
    // number when another is switched off: with the second of three off, the aliases are :0 and
    // :2. remove_forward_aliases counts each word and so covers all these numbers.
    int alias = k++;
    if (!fw_check_ip("forward_ip", *pub) || !fw_check_ip("forward_ip", *lan)) continue;
    bool on = enabled_state(*state);
    const char *w = rs.wan_if.c_str();
    if (mode == 1) {
      if (on) ipt_line(rs, "-A POSTROUTING", "-o %s -s %s -j SNAT --to-source %s", w, lan->c_str(), pub->c_str());
      continue;
    }
    if (on) {
      rs.actions.push_back({fw_action::run, {"ifconfig", strprintf("%s:%d", w, alias), *pub, "netmask",
                                             kHostMask, "up"}});
      ipt_line(rs, "-A PREROUTING", "-i %s -d %s -j DNAT --to-destination %s", w, pub->c_str(), lan->c_str());
      // FORWARD sees the packet after DNAT, so the rule matches the LAN address and not the public
      // one.
      defer_line(rs, "-A FORWARD -i %s -d %s -j %s\n", w, lan->c_str(), rs.accept_target.c_str());
    } else {
      defer_line(rs, "-A FORWARD -i %s -d %s -j %s\n", w, lan->c_str(), rs.drop_target.c_str());
    }
  }
}

std::vector<std::vector<std::string>> remove_forward_aliases(std::string_view wan_if) {
  std::vector<std::vector<std::string>> out;
  if (!valid_ifname(wan_if)) return out;
  int count = 0;
  for (const std::string &word : split_words(nvram_safe_get("forward_ip"))) {
    (void)word;
    out.push_back({"ifconfig", strprintf("%.*s:%d", static_cast<int>(wan_if.size()), wan_if.data(), count++),
                   "0.0.0.0"});
  }
  return out;
}

// The order decides who gets a packet: DNS redirection and remote management first, then aliases
// and port forwards, then UPnP and triggers, and the DMZ host last.
void build_nat_prerouting(fw_ruleset &rs) {
  build_dns_redirect(rs, rs.wan_if);
  remote_management(rs);
  // Stands before the DMZ rule, so the router answers a ping to the WAN address itself even when a
  // DMZ host is set.
  if (!rs.lan_ipaddr.empty())
    ipt_line(rs, "-A PREROUTING", "-p icmp -d %s -j DNAT --to-destination %s", rs.wan_addr.c_str(),
             rs.lan_ipaddr.c_str());
  // Has to come before the alias and port forward steps, whose FORWARD rules would otherwise be
  // lost.
  rs.deferred.clear();

  if (rs.gateway) {
    std::string helper = nvram_default_get("net.netfilter.nf_conntrack_helper", "1");
    if (helper == "0" || helper == "1")
      rs.actions.push_back({fw_action::procnet, {"netfilter/nf_conntrack_helper", helper}});
    else
      check_failed("net.netfilter.nf_conntrack_helper", helper, "0 or 1");
    emit_alias_rules(rs, 0);
    build_port_forwards(rs);
    ipt_line(rs, "-A PREROUTING", "-j upnp");
    if (fw_has_ext(rs, EXT_TRIGGER))
      ipt_line(rs, "-A PREROUTING", "-d %s -j TRIGGER --trigger-type dnat", rs.wan_addr.c_str());
  }

  if (rs.dmz_active) {
    std::string host = rs.lan_prefix + nvram_safe_get("dmz_ipaddr");
    if (fw_check_ip("dmz_ipaddr", host))
      ipt_line(rs, "-A PREROUTING", "-d %s -j DNAT --to-destination %s", rs.wan_addr.c_str(), host.c_str());
  }
}

bool fw_nat_loopback() { return nvram_matchi("block_loopback", 0) || nvram_match("filter", "off"); }

void build_nat_postrouting(fw_ruleset &rs) {
  const char *w = rs.wan_if.c_str();
  const char *wan_addr = rs.wan_addr.c_str();
  bool filter_off = nvram_match("filter", "off");
  if (!rs.gateway) {
    // Untracked packets never match the state rules of the filter table,
    // which would then drop all LAN forwarding: only without the filter.
    if (filter_off)
      put_raw_notrack(rs);
    else
      rs.actions.push_back({fw_action::notrack, {"off"}});
    if (!rs.wan_if.empty() && rs.wan_up && nvram_matchi("wl_br1_enable", 1))
      ipt_line(rs, "-A POSTROUTING", "-o %s -j SNAT --to-source %s", w, wan_addr);
    return;
  }

  if (nvram_matchi("dtag_vlan8", 1) && nvram_matchi("wan_vdsl", 1)) {
    std::string tv = nvram_safe_get("tvnicfrom"), tvaddr = nvram_safe_get("tvnicaddr");
    if (fw_check_if("tvnicfrom", tv) && fw_check_ip("tvnicaddr", tvaddr))
      ipt_line(rs, "-A POSTROUTING", "-o %s -j SNAT --to-source %s", tv.c_str(), tvaddr.c_str());
  }

  if (!rs.wan_if.empty() && rs.wan_up && !nvram_match("br0_nat", "0")) {
    // Before the LAN's SNAT rule, which also matches an aliased host and would give it the WAN
    // address instead of its public one.
    emit_alias_rules(rs, 1);
    if (!rs.lan_ipaddr.empty() && rs.lan_mask >= 0)
      ipt_line(rs, "-A POSTROUTING", "-s %s/%d -o %s -j SNAT --to-source %s", rs.lan_ipaddr.c_str(), rs.lan_mask,
               w, wan_addr);
    snat_static_routes(rs);
  }

  if (fw_dual_access()) {
    std::string phys = !rs.facts->sta.empty() ? rs.facts->sta : nvram_safe_get("wan_ifname");
    const std::string &addr = rs.facts->dual_addr;
    if (fw_check_if("wan_ifname", phys) && !addr.empty() && fw_check_ip("wan_ifname", addr))
      ipt_line(rs, "-A POSTROUTING", "-o %s -j SNAT --to-source %s", phys.c_str(), addr.c_str());
  }

  // Each segment with its network, worked out (and a bad one logged) once.
  std::vector<std::pair<std::string, std::string>> nat_segments;
  std::string lan_name = nvram_safe_get("lan_ifname");
  for (const std::string &ifn : rs.iface_list) {
    if (ifn == rs.wan_if || ifn == lan_name || !fw_separate_segment(rs, ifn)) continue;
    if (nvram_default_get(ifn + "_nat", "1") != "1") continue;
    std::string net = segment_net(ifn);
    // Kept even when net is empty: the segment gets no rule then, but the loop further down still
    // has to set its loop switch to 0.
    nat_segments.emplace_back(ifn, net);
    if (!net.empty() && !rs.wan_if.empty())
      ipt_line(rs, "-A POSTROUTING", "-s %s -o %s -j SNAT --to-source %s", net.c_str(), w, wan_addr);
  }

  bool lan_loop = fw_nat_loopback();
  if (lan_loop) rs.actions.push_back({fw_action::modules, {"xt_pkttype"}});

  std::string block_loopback = nvram_safe_get("block_loopback");
  for (const auto &[ifn, net] : nat_segments) {
    // The segment's own setting goes before the global one: with block_loopback at 1 and br1_bloop
    // at 0, br1 gets loopback and the LAN does not, unless the filter is off, which turns it on
    // for both.
    std::string bloop = nvram_default_get(ifn + "_bloop", block_loopback);
    bool loop = (bloop == "0" || filter_off) && !net.empty();
    if (loop) {
      ipt_line(rs, "-A POSTROUTING", "-o %s -m pkttype --pkt-type broadcast -j RETURN", ifn.c_str());
      // When a client reaches a server in its own segment through the public address, the server
      // would answer it directly, from an address the client never contacted. With the router as
      // source, the answer comes back through the router and is translated. Broadcasts leave by
      // the RETURN above and keep their source.
      ipt_line(rs, "-A POSTROUTING", "-o %s -s %s -d %s -j MASQUERADE", ifn.c_str(), net.c_str(), net.c_str());
    }
    // Written in both cases, so that a 1 from an earlier run is taken back when loopback is
    // switched off.
    rs.actions.push_back({fw_action::procnet, {"ipv4/conf/" + ifn + "/loop", loop ? "1" : "0"}});
  }

  bool br0_loop = lan_loop && !rs.lan_if.empty() && !rs.lan_ipaddr.empty() && rs.lan_mask >= 0;
  if (br0_loop) {
    std::string net = strprintf("%s/%d", rs.lan_ipaddr.c_str(), rs.lan_mask);
    ipt_line(rs, "-A POSTROUTING", "-o %s -m pkttype --pkt-type broadcast -j RETURN", rs.lan_if.c_str());
    ipt_line(rs, "-A POSTROUTING", "-o %s -s %s -d %s -j MASQUERADE", rs.lan_if.c_str(), net.c_str(), net.c_str());
  }
  rs.actions.push_back({fw_action::procnet, {"ipv4/conf/br0/loop", br0_loop ? "1" : "0"}});
  // Address translation depends on connection tracking, so NOTRACK must be off in gateway mode.
  rs.actions.push_back({fw_action::notrack, {"off"}});
}
