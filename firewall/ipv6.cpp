// The IPv6 filter: written as one ip6tables-restore file and loaded whole
// after the IPv4 ruleset, so a rule that fails leaves the old filter in
// place (or the fail-closed one) rather than a half-built table.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "firewall/firewall.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"

namespace {

// Turns nvram settings and interface facts into the text of an IPv6 filter table plus a list of
// actions, then applies both. build_ruleset6 derives the shared values first, because its helpers
// read interfaces and targets from the same builder6, and collects the rules in one list per
// chain; put_chain writes the lists out at the end. The order of the calls is part of the policy,
// since an earlier rule with a verdict wins. start_firewall6 loads the text, falls back to
// fail_closed_ruleset6 when writing or loading fails, and runs the actions last in both cases.
constexpr const char *IPT6_FAIL_CLOSED_FILE = "/tmp/.ipt6_failclosed";
constexpr const char *FW6_MODULES = "nf_defrag_ipv6 nf_log_ipv6 ip6_tables nf_conntrack_ipv6 ip6table_filter ip6table_mangle";
// The tunnel that the IPv6 services create for 6in4; 6rd and 6to4 come in
// over it too.
constexpr const char *TUNNEL_IF = "ip6tun";
// A user chain that returns for the WAN side and accepts the rest: what
// link-local sources and multicast destinations may reach.
constexpr const char *LOCAL_CHAIN = "local6";

// Each number in types becomes a rule of its own. A hop limit of 255 shows that the sender is on
// the same link, since a router on the way would have lowered it.
struct icmp6_row {
  const char *types;
  bool link_local;  // source in fe80::/10
  int hop_limit;    // 0: none
};

// Messages for the router. The limited echo request comes first and alone:
// an unlimited accept of 128 after it would void the limit.
constexpr icmp6_row input_icmp6[] = {
    {"1 2 3 4 129", false, 0},          {"133 134 135 136 141 142", false, 255},
    {"130 131 132 143", true, 0},       {"148 149", false, 255},
    {"151 152 153", true, 1},           {"144 145 146 147", false, 0},
};
constexpr const char *forward_icmp6 = "1 2 3 4 128 129";

// Messages an isolated segment still needs: router and neighbour
// solicitations and advertisements.
constexpr const char *isolated_icmp6 = "133 135 136";

bool is_tunnel_type(const std::string &typ) { return typ == "ipv6rd" || typ == "ipv6in4" || typ == "ipv6to4"; }

struct chain6 {
  const char *name;
  std::vector<std::string> head;  // inserted with -I: the last one comes first
  std::vector<std::string> tail;
};

struct builder6 {
  fw_ruleset rs;
  std::vector<std::string> wan;  // the WAN face and the tunnel, checked
  chain6 input{"INPUT", {}, {}}, forward{"FORWARD", {}, {}}, output{"OUTPUT", {}, {}};
  chain6 local{LOCAL_CHAIN, {}, {}}, logaccept{"logaccept", {}, {}}, logdrop{"logdrop", {}, {}},
      logreject{"logreject", {}, {}};
  fw_ruleset6 out;
};

void add(chain6 &c, std::string rule) { c.tail.push_back(std::move(rule)); }
void insert(chain6 &c, std::string rule) { c.head.push_back(std::move(rule)); }

// The allowed IPv6 sources of remote management: {""} for all, else the
// IPv6 words of remote_ip; empty (closed) when it names IPv4 only.
std::vector<std::string> remote_sources6() {
  std::string any = nvram_default_get("remote_ip_any", "1");
  std::string range = nvram_default_get("remote_ip", "0.0.0.0 0");
  // The single empty string makes the caller's loop run once, without a -s match; an empty vector
  // would open nothing.
  if (any == "1" || range.starts_with("0.0.0.0")) return {""};
  std::vector<std::string> out;
  for (const std::string &w : split_words(range))
    if (w.find(':') != std::string::npos) {
      if (valid_ipv6_cidr(w))
        out.push_back(w);
      else
        check_failed("remote_ip", w, "IPv6 address");
    }
  if (out.empty()) kv_loginfo("firewall", "remote_ip names no IPv6 source: remote management over IPv6 stays closed");
  return out;
}

void remote_management6(builder6 &b) {
  fw_ruleset &rs = b.rs;
  if (!rs.remote_web && !rs.remote_ssh && !rs.remote_telnet) return;
  std::vector<std::string> ports;
  // Nothing is translated on this path, so the rules open the ports of the services themselves,
  // not the WAN ports that the nat table maps to them.
  if (rs.remote_web) ports.push_back(std::to_string(rs.web_lan_port));
  if (rs.remote_ssh) {
    std::string p = nvram_safe_get("sshd_port");
    if (fw_check_port("sshd_port", p)) ports.push_back(p);
  }
  if (rs.remote_telnet) ports.emplace_back("23");
  std::vector<std::string> sources = remote_sources6();
  for (const std::string &port : ports)
    for (const std::string &w : b.wan)
      for (const std::string &src : sources)
        add(b.input, "-i " + w + (src.empty() ? "" : " -s " + src) + " -p tcp --dport " + port + " -j " +
                         rs.accept_target);
}

// Isolated segments: DHCPv6, DNS and neighbour discovery to the router,
// nothing else, and no way to the LAN. Stateless, so it holds for every
// packet; written before the link-local accepts.
void isolation6(builder6 &b) {
  const fw_ruleset &rs = b.rs;
  for (const std::string &ifn : fw_other_ifaces(rs)) {
    if (!nvram_nmatch("1", "%s_isolation", ifn.c_str())) continue;
    const std::string &acc = rs.accept_target, &drop = rs.drop_target;
    add(b.input, "-i " + ifn + " -p udp --dport 547 -j " + acc);
    add(b.input, "-i " + ifn + " -p udp --dport 53 -j " + acc);
    add(b.input, "-i " + ifn + " -p tcp --dport 53 -j " + acc);
    for (const std::string &t : split_words(isolated_icmp6))
      add(b.input, "-i " + ifn + " -p ipv6-icmp -m icmp6 --icmpv6-type " + t + " -m hl --hl-eq 255 -j " + acc);
    // Has to follow the segment's accepts. It also ends INPUT for the segment: the link-local,
    // multicast and ICMPv6 accepts that build_ruleset6 adds later are not reached from it.
    add(b.input, "-i " + ifn + " -j " + drop);
    if (!rs.lan_if.empty()) {
      add(b.forward, "-i " + ifn + " -o " + rs.lan_if + " -j " + drop);
      add(b.forward, "-i " + rs.lan_if + " -o " + ifn + " -j " + drop);
    }
  }
}

void logging_chains6(builder6 &b) {
  const char *log = " -j LOG --log-prefix \"%s\" --log-tcp-sequence --log-tcp-options --log-ip-options";
  if (nvram_matchi("log_accepted", 1)) add(b.logaccept, "-m state --state NEW" + strprintf(log, "ACCEPT "));
  add(b.logaccept, "-j ACCEPT");
  if (nvram_matchi("log_dropped", 1)) {
    add(b.logdrop, "-m state --state NEW" + strprintf(log, "DROP "));
    if (b.rs.gateway && nvram_matchi("filter_invalid", 1))
      add(b.logdrop, "-m state --state INVALID" + strprintf(log, "DROP "));
  }
  add(b.logdrop, "-j DROP");
  if (nvram_matchi("log_rejected", 1)) add(b.logreject, strprintf(log, "WEBDROP ").substr(1));
  // Other protocols run off the end of this chain and return to the caller, where the DROP policy
  // of INPUT and FORWARD is left to decide.
  add(b.logreject, "-p tcp -j REJECT --reject-with icmp6-adm-prohibited");
}

void openvpn6(builder6 &b) {
  if (!nvram_matchi("openvpn_enable", 1) || nvram_empty("openvpn_v6netmask")) return;
  const std::string &acc = b.rs.accept_target;
  std::string proto = nvram_safe_get("openvpn_proto"), port = nvram_safe_get("openvpn_port");
  const char *p = proto == "udp" || proto == "udp6"                ? "udp"
                  : proto == "tcp-server" || proto == "tcp6-server" ? "tcp"
                                                                    : nullptr;
  // Inserted rather than added, because this runs after the closing reject has gone into the tail;
  // a rule behind that would come too late.
  if (p && fw_check_port("openvpn_port", port))
    for (const std::string &w : b.wan) insert(b.input, std::string("-p ") + p + " --dport " + port + " -i " + w + " -j " + acc);
  if (nvram_match("openvpn_tuntap", "tun")) {
    insert(b.input, "-i tun2 -j " + acc);
    insert(b.forward, "-i tun2 -j " + acc);
  }
}

void put_chain(std::string &text, const chain6 &c) {
  // Walking head backwards gives the effect of -I with plain -A lines: openvpn6 inserts its port
  // rule and then the tun2 rule, and the text has tun2 first.
  for (auto it = c.head.rbegin(); it != c.head.rend(); ++it) text += "-A " + std::string(c.name) + " " + *it + "\n";
  for (const std::string &r : c.tail) text += "-A " + std::string(c.name) + " " + r + "\n";
}

// The loaded text covers the filter table alone, so mangle rules outlive a run. Deleting the same
// rule first keeps a second run from leaving two copies; on the first run the delete fails, hence
// run_silent. The chain name must be the first element of rule, because it directly follows -D or
// op_add.
void mangle_pair(fw_ruleset6 &out, const char *op_add, std::vector<std::string> rule) {
  std::vector<std::string> del = {"ip6tables", "-t", "mangle", "-D"};
  del.insert(del.end(), rule.begin(), rule.end());
  std::vector<std::string> put = {"ip6tables", "-t", "mangle", op_add};
  put.insert(put.end(), rule.begin(), rule.end());
  out.actions.push_back({fw_action::run_silent, std::move(del)});
  out.actions.push_back({fw_action::run, std::move(put)});
}

}  // namespace

fw_ruleset6 build_ruleset6(const fw_facts &facts) {
  builder6 b;
  fw_ruleset &rs = b.rs;
  derive_fw_values(rs, facts);
  const std::string &acc = rs.accept_target, &drop = rs.drop_target;
  std::string typ = nvram_safe_get("ipv6_typ");
  if (!rs.wan_if.empty()) b.wan.push_back(rs.wan_if);
  // The comparison keeps the tunnel from being listed twice, which would double the rules written
  // per WAN interface.
  if (is_tunnel_type(typ) && rs.wan_if != TUNNEL_IF) b.wan.emplace_back(TUNNEL_IF);

  // Ahead of the ESTABLISHED accept, so that a type 0 routing header is dropped even on a known
  // connection.
  for (chain6 *c : {&b.input, &b.forward, &b.output}) add(*c, "-m rt --rt-type 0 -j " + drop);
  add(b.input, "-m conntrack --ctstate RELATED,ESTABLISHED -j " + acc);
  if (nvram_matchi("filter_invalid", 1)) add(b.input, "-m conntrack --ctstate INVALID -j " + drop);
  remote_management6(b);
  add(b.input, "-i lo -j " + acc);
  add(b.input, "! -i lo -s ::1/128 -j " + drop);
  add(b.forward, "-s ::1/128 -j " + drop);
  for (const std::string &w : b.wan) {
    // Unique local addresses have no place on the provider's side. In FORWARD this drop precedes
    // the ESTABLISHED accept; in INPUT that accept was added earlier, so the drop sees only what
    // earlier rules leave over.
    add(b.input, "-i " + w + " -s fc00::/7 -j " + drop);
    add(b.forward, "-i " + w + " -s fc00::/7 -j " + drop);
  }
  add(b.forward, "-m conntrack --ctstate RELATED,ESTABLISHED -j " + acc);
  // A DHCPv6 client asks a multicast address and is answered from the server's own, so connection
  // tracking does not recognise a reply and calls the packet NEW.
  add(b.input, "-p udp --sport 547 --dport 546 -m conntrack --ctstate NEW -j " + acc);
  isolation6(b);
  if (!rs.lan_if.empty()) add(b.input, "-i " + rs.lan_if + " -j " + acc);
  // Link-local and multicast: from every side but the provider's.
  add(b.input, std::string("-s fe80::/10 -j ") + LOCAL_CHAIN);
  // A packet from the WAN side gets RETURN in that chain and goes on with the next rule here. A
  // router advertisement sent from fe80::1 to ff02::1 does so twice and is then accepted by the
  // type 134 rule if its hop limit is 255.
  add(b.input, std::string("-d ff00::/8 -j ") + LOCAL_CHAIN);
  for (const std::string &w : b.wan) add(b.local, "-i " + w + " -j RETURN");
  add(b.local, "-j " + acc);
  if (!rs.lan_if.empty()) add(b.forward, "-i " + rs.lan_if + " -m conntrack --ctstate NEW -j " + acc);
  for (const std::string &ifn : fw_other_ifaces(rs)) {
    // The tunnel is a WAN side: a NEW accept for it would let outside hosts open connections to
    // the LAN.
    if (ifn == TUNNEL_IF || !fw_separate_segment(rs, ifn)) continue;
    add(b.forward, "-i " + ifn + " -m conntrack --ctstate NEW -j " + acc);
    if (!nvram_nmatch("1", "%s_isolation", ifn.c_str())) add(b.input, "-i " + ifn + " -j " + acc);
  }

  mangle_pair(b.out, "-A", {"FORWARD", "-p", "tcp", "-m", "tcp", "--tcp-flags", "SYN,RST", "SYN", "-j", "TCPMSS",
                            "--clamp-mss-to-pmtu"});
  std::string proto = nvram_safe_get("wan_proto");
  if ((proto == "iphone" || proto == "android" || proto == "3g") && !rs.wan_if.empty()) {
    // Queued before the rule, since the HL target needs the module and the actions run in order. A
    // packet leaves with hop limit 65, and the next device that routes it makes that 64.
    b.out.actions.push_back({fw_action::modules, {"xt_HL"}});
    mangle_pair(b.out, "-I", {"POSTROUTING", "-o", rs.wan_if, "-j", "HL", "--hl-set", "65"});
  }

  // Requests over the limit are not dropped here; they match none of the ICMPv6 rows below and
  // fall to the closing rule. Those from the LAN interface were accepted further up and do not use
  // up the limit.
  add(b.input, "-p ipv6-icmp -m icmp6 --icmpv6-type 128 -m limit --limit 30/min -j " + acc);
  // The row {"151 152 153", true, 1} gives three rules, each with "-s fe80::/10" in front and "-m
  // hl --hl-eq 1" behind the type.
  for (const icmp6_row &row : input_icmp6)
    for (const std::string &t : split_words(row.types))
      add(b.input, std::string(row.link_local ? "-s fe80::/10 " : "") + "-p ipv6-icmp -m icmp6 --icmpv6-type " + t +
                       (row.hop_limit ? " -m hl --hl-eq " + std::to_string(row.hop_limit) : "") + " -j " + acc);
  for (const std::string &t : split_words(forward_icmp6))
    add(b.forward, "-p ipv6-icmp -m icmp6 --icmpv6-type " + t + " -j " + acc);

  if (is_tunnel_type(typ)) {
    // Protocol 41 is IPv6 carried in IPv4, so the IPv4 filter has to let it in. No delete goes
    // before this insert: it counts on the IPv4 ruleset having been loaded afresh, which removes
    // the copy of the last run.
    b.out.actions.push_back({fw_action::run, {"iptables", "-I", "INPUT", "-p", "41", "-j", acc}});
    if (typ == "ipv6in4") {
      std::string end = nvram_safe_get("ipv6_tun_end_ipv4");
      if (!end.empty() && end != "0.0.0.0" && fw_check_ip("ipv6_tun_end_ipv4", end))
        b.out.actions.push_back({fw_action::run, {"iptables", "-I", "INPUT", "-p", "icmp", "-s", end, "-j", acc}});
      add(b.forward, std::string("-o ") + TUNNEL_IF + " -j " + acc);
    }
  }

  if (nvram_match("filter", "off") || nvram_match("wan_proto", "disabled")) {
    insert(b.input, "-j " + acc);
    insert(b.forward, "-j " + acc);
  } else if (rs.log_level > 0) {
    add(b.input, "-j " + rs.reject_target);
    add(b.forward, "-j " + rs.reject_target);
  } else {
    // Matches everything, so a later add to INPUT or FORWARD would have no effect. Senders get an
    // answer instead of the silent DROP of the chain policy.
    add(b.input, "-j REJECT --reject-with icmp6-adm-prohibited");
    add(b.forward, "-j REJECT --reject-with icmp6-adm-prohibited");
  }
  if (rs.log_level > 0) logging_chains6(b);
  openvpn6(b);

  std::string &t = b.out.text;
  t = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  t += std::string(":") + LOCAL_CHAIN + " - [0:0]\n";
  if (rs.log_level > 0) t += ":logaccept - [0:0]\n:logdrop - [0:0]\n:logreject - [0:0]\n";
  for (const chain6 *c : {&b.input, &b.forward, &b.output, &b.local}) put_chain(t, *c);
  if (rs.log_level > 0)
    for (const chain6 *c : {&b.logaccept, &b.logdrop, &b.logreject}) put_chain(t, *c);
  t += "COMMIT\n";
  return b.out;
}

// Takes one setting, the LAN interface name, and uses br0 when that is not valid, so a bad value
// elsewhere cannot spoil this text too. Built-in targets are enough; no user chain is declared.
std::string fail_closed_ruleset6(std::string_view lan_if) {
  std::string lan = valid_ifname(lan_if) ? std::string(lan_if) : std::string("br0");
  std::string t = "*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  t += "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n";
  t += "-A INPUT -i lo -j ACCEPT\n";
  t += "-A INPUT -i " + lan + " -j ACCEPT\n";
  t += "-A INPUT -p udp --sport 547 --dport 546 -j ACCEPT\n";
  // Neighbour discovery must pass or the link stops working. Type 128 is left out, so a new ping
  // from the WAN side gets no answer.
  for (const char *type : {"1", "2", "3", "4", "129", "133", "134", "135", "136"})
    t += std::string("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type ") + type + " -j ACCEPT\n";
  t += "-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n";
  t += "-A FORWARD -i " + lan + " -j ACCEPT\n";
  t += "COMMIT\n";
  return t;
}

void start_firewall6(const fw_facts &facts) {
  if (!nvram_matchi("ipv6_enable", 1)) return;
  insmod(FW6_MODULES);
  fw_ruleset6 rs6 = build_ruleset6(facts);
  int rc = write_file(IPT6_FILE, rs6.text, 0600);
  if (rc != 0)
    kv_loginfo("firewall", "cannot write %s: %s", IPT6_FILE, strerror(errno));
  else
    rc = load_ruleset(IPT6_FILE, "ip6tables-restore");
  if (rc != 0) {
    kv_loginfo("firewall", "the IPv6 ruleset did not load; loading the fail-closed IPv6 ruleset");
    if (write_file(IPT6_FAIL_CLOSED_FILE, fail_closed_ruleset6(nvram_safe_get("lan_ifname")), 0600) != 0 ||
        load_ruleset(IPT6_FAIL_CLOSED_FILE, "ip6tables-restore") != 0)
      kv_loginfo("firewall", "the fail-closed IPv6 ruleset did not load either");
  }
  // Runs even when a ruleset failed to load. The order of the list matters: a module comes before
  // the rule that needs it and a delete before its put.
  for (const fw_action &a : rs6.actions) {
    if (a.kind == fw_action::modules)
      insmod(a.args[0]);
    else
      _evalpid(a.args, a.kind == fw_action::run_silent ? ">/dev/null" : nullptr, 30, nullptr);
  }
}
