// start_qos and stop_qos: when shaping is on, the devices it works on, the
// traffic-control filters from marks to classes and the mangle chains that
// give packets their marks.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/fw_lock.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "qos/qos.h"
#include "system/system.h"

namespace {

constexpr const char *RC_FIREWALL = "/tmp/.rc_firewall";
// These switches make bridged frames pass the iptables chains as routed ones do. They are turned
// on only when shaping is on the LAN side, and stop_qos always writes 0 again.
constexpr const char *BRIDGE_NF[] = {"bridge/bridge-nf-call-arptables", "bridge/bridge-nf-call-ip6tables",
                                     "bridge/bridge-nf-call-iptables"};

// The fixed classes' u32 filter priorities, in the order they are added.
struct class_filter {
  // All ten priorities in the table differ, because the IPv4 and IPv6 filters sit on the same
  // device and tc ties one priority to one protocol. A new class needs two unused numbers.
  int cls, prio4, prio6;
};
constexpr class_filter class_filters[] = {
    {100, 15, 16}, {10, 13, 14}, {20, 11, 12}, {30, 9, 10}, {40, 3, 4},
};

// P2P service names and the ipp2p match's word for each.
struct p2p_word {
  // The word becomes the match option with "--" in front, so bittorrent gives --bit. Two names may
  // share a word, as bearshare and gnutella do.
  const char *name, *word;
};
constexpr p2p_word p2p_words[] = {
    {"applejuice", "apple"}, {"ares", "ares"}, {"bearshare", "gnu"}, {"bittorrent", "bit"},
    {"directconnect", "dc"}, {"edonkey", "edk"}, {"gnutella", "gnu"}, {"kazaa", "kazaa"},
    {"mute", "mute"},        {"soulseek", "soul"}, {"waste", "waste"}, {"winmx", "winmx"},
    {"xdcc", "xdcc"},
};

// TCP flags a packet class may name.
constexpr const char *tcp_flags[] = {"SYN", "ACK", "FIN", "RST", "URG", "PSH"};

constexpr const char *QOS_MODULES = "imq ipt_IMQ xt_IMQ sch_red sch_hfsc sch_htb sch_sfq sch_tbf sch_cbq";
constexpr const char *QOS_UNLOAD =
    "xt_IMQ ipt_IMQ imq sch_codel sch_fq_codel sch_fq_codel_fast sch_cake sch_red sch_hfsc sch_htb sch_sfq "
    "sch_tbf sch_cbq";
// Prefixes may overlap: wlan0 matches both "wlan" and "wl", and add_unique in stop_qos keeps it
// from being handled twice.
constexpr const char *IF_PREFIXES[] = {"ixp", "eth", "imq", "ppp", "tun", "tap", "vlan", "wlan", "wl", "ra", "rb"};

argv_t mangle_args(const char *prog, const argv_t &rule) {
  argv_t a{prog, "-t", "mangle"};
  a.insert(a.end(), rule.begin(), rule.end());
  return a;
}

// The exit status is dropped, so one refused rule does not stop the run. quiet is for the commands
// that normally fail on a first run, such as deleting a rule or chain that is not there yet.
void run_rule(const char *prog, const argv_t &rule, bool quiet) {
  _evalpid(mangle_args(prog, rule), quiet ? ">/dev/null" : nullptr, 10, nullptr);
}

// Building "-D" and "-A" from the same words matters: iptables deletes by exact match, so any
// difference would leave the old rule behind.
argv_t with_op(const char *op, const argv_t &rule) {
  argv_t a{op};
  a.insert(a.end(), rule.begin(), rule.end());
  return a;
}

bool word_ok(std::string_view v) {
  // These words end up as iptables arguments. A leading '-' is refused because it could be read as
  // an option, and a word has 1 to 31 characters.
  if (v.empty() || v.size() > 31 || v[0] == '-') return false;
  for (char c : v)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// A port list for --dport/--sport: a port or a range, "-" written as ":".
std::optional<std::string> ports_word(std::string_view v) {
  if (!valid_port_range(v)) return std::nullopt;
  std::string p(v);
  // iptables separates the ends of a range with a colon: 6881-6889 becomes 6881:6889, and a single
  // port passes through unchanged.
  for (char &c : p)
    if (c == '-') c = ':';
  return p;
}

// Only WAN shaping can be refused: with the WAN disabled, or with any interface whose mode is
// "wet". LAN shaping meets the same two conditions in redirections, where they select the whole
// LAN side instead.
bool shaping_precondition_fails(const std::string &shape_dev) {
  if (shape_dev != "WAN") return false;
  if (nvram_match("wan_proto", "disabled")) return true;
  for (const std::string &ifname : split_words(getIfLists()))
    if (nvram_nmatch("wet", "%s_mode", ifname.c_str())) return true;
  return false;
}

// wshaper_dev: "WAN" or "LAN"; unset or another value is WAN, logged.
std::string read_shape_dev() {
  std::string v = nvram_safe_get("wshaper_dev");
  if (v == "WAN" || v == "LAN") return v;
  if (v.empty())
    kv_loginfo("qos", "wshaper_dev is not set; shaping on the WAN side");
  else
    check_failed("wshaper_dev", v, "shaping side (WAN or LAN); shaping on the WAN side");
  return "WAN";
}

// The device is taken down before its MTU and queue length are set and comes up only afterwards,
// so it carries no traffic with the old values.
void ingress_device_up(const char *name) {
  qos_ingress_device(name);
  ifconfig(name, 0);
  eval_va("ip", "link", "set", name, "mtu", "1500", "txqueuelen", "30");
  ifconfig(name, IFUP);
}

void class_filters_on(const qos_run &run, const std::string &dev) {
  // A device that does not exist is skipped silently, so callers need not check for it first.
  if (!ifexists(dev)) return;
  for (const class_filter &f : class_filters) qos_mark_filter(dev, "ip", f.prio4, f.cls);
  if (run.v6)
    for (const class_filter &f : class_filters) qos_mark_filter(dev, "ipv6", f.prio6, f.cls);
}

void make_chains(const qos_run &run) {
  for (const char *prog : {"iptables", "ip6tables"}) {
    // Leaving the loop here is enough because ip6tables is the last entry; a program added after
    // it would be skipped too.
    if (std::string_view(prog) == "ip6tables" && !run.v6) break;
    for (const char *chain : {"SVQOS_SVCS", "FILTER_OUT", "FILTER_IN"}) {
      // The flush comes first because iptables refuses to delete a chain that still holds rules.
      run_rule(prog, {"-F", chain}, true);
      run_rule(prog, {"-X", chain}, true);
      // Still there when a hook refers to it: then it was flushed.
      run_rule(prog, {"-N", chain}, true);
    }
    // This must be the first rule of the chain. It gives a packet the mark saved for its
    // connection, so one already classified no longer carries base_mark and passes by the
    // SVQOS_SVCS jump that build_qos_rules adds further down.
    run_rule(prog, {"-A", "FILTER_OUT", "-j", "CONNMARK", "--restore-mark"}, false);
    run_rule(prog, {"-A", "FILTER_IN", "-j", "CONNMARK", "--restore-mark"}, false);
    // Delete and insert together keep a single jump at the head of PREROUTING when the run is
    // repeated.
    run_rule(prog, {"-D", "PREROUTING", "-j", "FILTER_IN"}, true);
    run_rule(prog, {"-I", "PREROUTING", "-j", "FILTER_IN"}, false);
    run_rule(prog, {"-D", "POSTROUTING", "-j", "FILTER_OUT"}, true);
    run_rule(prog, {"-I", "POSTROUTING", "-j", "FILTER_OUT"}, false);
  }
}

void redirections(qos_run &run) {
  bool lan = run.shape_dev == "LAN";
  // For WAN shaping only the incoming side needs a redirection, to imq0. Outgoing traffic is
  // classified on the WAN device itself, which got its filters in build_qos_rules.
  if (!lan) {
    if (!run.wan.empty()) redirect_to_imq(run, run.wan, 0, false);
    return;
  }
  bool whole = nvram_match("wan_proto", "disabled");
  for (const std::string &ifname : split_words(getIfLists()))
    if (nvram_nmatch("wet", "%s_mode", ifname.c_str())) whole = true;
  // With the WAN disabled or an interface in "wet" mode, no WAN traffic is told apart: everything
  // goes to imq1 and imq0 gets no redirection.
  if (whole) {
    if (run.imq) {
      mangle_replace46(run, {"INPUT", "-j", "IMQ", "--todev", "1"});
      mangle_replace46(run, {"FORWARD", "-j", "IMQ", "--todev", "1"});
    } else if (!run.lan_if.empty()) {
      qos_redirect(run.lan_if, "imq1");
    }
    return;
  }
  if (run.wan.empty()) return;
  // From here both devices are in use: what arrives from the WAN goes to imq0, the rest to imq1.
  // The "!" matches below keep WAN traffic from being sent to a second device.
  redirect_to_imq(run, run.wan, 0, false);
  if (run.imq) {
    // Traffic to the router and between LAN interfaces.
    mangle_replace46(run, {"INPUT", "!", "-i", run.wan, "-j", "IMQ", "--todev", "1"});
    mangle_replace46(run, {"FORWARD", "!", "-i", run.wan, "!", "-o", run.wan, "-j", "IMQ", "--todev", "1"});
  } else if (!run.lan_if.empty()) {
    // An ingress redirection cannot see the way out: the whole LAN side.
    qos_redirect(run.lan_if, "imq1");
  }
}

void loopback_marking(const qos_run &run) {
  if (run.wan.empty() || run.wan == "wwan0") return;
  std::string addr = get_wan_ipaddr();
  bool up = !nvram_match("wan_proto", "disabled") && valid_ipv4(addr) && addr != "0.0.0.0";
  if (!up || !(nvram_match("block_loopback", "0") || nvram_match("filter", "off"))) return;
  // This matches packets from the inside addressed to the router's own WAN address. The rule is
  // appended, so it runs after the FILTER_IN jump at the head of PREROUTING has returned.
  mangle_replace4({"PREROUTING", "!", "-i", run.wan, "-d", addr, "-j", "MARK", "--set-mark",
                   get_NFServiceMark("FORWARD", 1)});
  mangle_replace4({"PREROUTING", "-j", "CONNMARK", "--save-mark"});
  if (run.v6) {
    run_rule("ip6tables", {"-D", "PREROUTING", "-j", "CONNMARK", "--save-mark"}, true);
    run_rule("ip6tables", {"-A", "PREROUTING", "-j", "CONNMARK", "--save-mark"}, false);
  }
}

// MARK does not end the walk through a chain, so if two entries match the same packet, the later
// one in svqos_svcs decides its class.
void service_rules(const qos_run &run, const std::vector<qos_service> &services) {
  for (const qos_service &s : services) {
    std::string m = qos_nfmark(s.cls);
    // The type is searched for substrings. Type "both" with port 5060 gives four rules per
    // program: udp and tcp, each as destination and as source port. With IPv6 on that makes eight.
    bool both = s.type.find("both") != std::string::npos;
    for (const char *proto : {"udp", "tcp"}) {
      if (!both && s.type.find(proto) == std::string::npos) continue;
      for (const char *dir : {"--dport", "--sport"})
        mangle46(run, {"-A", "SVQOS_SVCS", "-p", proto, "-m", proto, dir, s.ports, "-j", "MARK", "--set-mark", m});
    }
    // These three names get port rules only, whatever else their type contains.
    if (s.name == "windows-telemetry" || s.name == "ubnt-telemetry" || s.name == "ad-telemetry") continue;
    if (s.type.find("l7") != std::string::npos) {
      insmod("ipt_layer7 xt_layer7");
      if (qos_mangle_ext("layer7", "-m layer7 --l7proto http -j RETURN"))
        mangle46(run, {"-A", "SVQOS_SVCS", "-m", "layer7", "--l7proto", s.name, "-j", "MARK", "--set-mark", m});
    }
    if (s.type.find("p2p") != std::string::npos) {
      const char *word = nullptr;
      for (const p2p_word &p : p2p_words)
        if (strcasecmp(p.name, s.name.c_str()) == 0) word = p.word;
      // A p2p name missing from the table gets no p2p rule; any port or layer7 rules made above
      // for the entry stay.
      if (!word) continue;
      insmod("ipt_ipp2p xt_ipp2p");
      if (qos_mangle_ext("ipp2p", "-p tcp -m ipp2p --edk -j RETURN"))
        mangle46(run, {"-A", "SVQOS_SVCS", "-p", "tcp", "-m", "ipp2p", std::string("--") + word, "-j", "MARK",
                       "--set-mark", m});
      // BitTorrent also gets two layer7 matches, independent of the ipp2p result. The "bt" one is
      // limited to packets of up to 550 bytes, the "bt2" one is not.
      if (std::string_view(word) == "bit" && qos_mangle_ext("layer7", "-m layer7 --l7proto http -j RETURN")) {
        mangle46(run, {"-A", "SVQOS_SVCS", "-m", "length", "--length", "0:550", "-m", "layer7", "--l7proto", "bt",
                       "-j", "MARK", "--set-mark", m});
        mangle46(run, {"-A", "SVQOS_SVCS", "-m", "layer7", "--l7proto", "bt2", "-j", "MARK", "--set-mark", m});
      }
    }
  }
}

void packet_classes(const qos_run &run) {
  std::string list = nvram_safe_get("svqos_pkts");
  for (const std::string &entry : split_words(list, "|")) {
    std::vector<std::string> w = split_words(entry);
    if (w.empty()) continue;
    const std::string &word = w[0];
    if (word == "ICMP") {
      mangle4({"-A", "FILTER_OUT", "-p", "icmp", "-j", "CLASSIFY", "--set-class", "1:100"});
      if (run.v6) mangle6({"-A", "FILTER_OUT", "-p", "ipv6-icmp", "-j", "CLASSIFY", "--set-class", "1:100"});
      continue;
    }
    // The comparison is exact, so a lower-case "syn" is logged and left out. Only the first word
    // of an entry is looked at.
    if (std::find(std::begin(tcp_flags), std::end(tcp_flags), word) == std::end(tcp_flags)) {
      check_failed("svqos_pkts", word, "packet class (ICMP or a TCP flag)");
      continue;
    }
    // Mask and expected value are the same flag, so the other flags are ignored: "ACK" also
    // matches a SYN-ACK. The length limit of 64 bytes keeps data packets out of class 100.
    mangle46(run, {"-A", "FILTER_OUT", "-p", "tcp", "-m", "tcp", "--tcp-flags", word, word, "-m", "length",
                   "--length", "0:64", "-j", "CLASSIFY", "--set-class", "1:100"});
  }
}

void build_qos_rules(qos_run &run) {
  run.services = read_services();
  const std::vector<qos_service> &services = run.services;
  insmod("ipt_mark xt_mark ipt_CONNMARK xt_CONNMARK ipt_mac xt_mac");
  if (run.shape_dev == "LAN") {
    for (const char *f : BRIDGE_NF) writeprocsysnet(f, "1");
    insmod("ebtables");
  }
  // Filters of an earlier run are removed before new ones are added, or a repeated start would
  // pile them up. Devices that do not exist yet are passed over.
  for (const std::string &dev : {run.wan, std::string("imq0"), std::string("imq1")})
    if (!dev.empty() && ifexists(dev)) _evalpid({"tc", "filter", "del", "dev", dev}, ">/dev/null", 10, nullptr);

  if (!run.wan.empty() && run.shape_dev == "WAN") {
    class_filters_on(run, run.wan);
    init_ackprio(run.wan);
  }
  class_filters_on(run, "imq0");
  if (run.shape_dev == "LAN") class_filters_on(run, "imq1");

  // The chains are emptied and recreated before anything is appended to them; every later step
  // here relies on that.
  make_chains(run);
  redirections(run);
  build_client_rules(run);
  loopback_marking(run);
  if (nvram_match("wk_mode", "ospf"))
    mangle46(run, {"-A", "FILTER_OUT", "-p", "ospf", "-j", "MARK", "--set-mark", run.base_mark});
  service_rules(run, services);
  // Only packets still carrying base_mark are looked up in the services. The resulting mark is
  // then saved to the connection, so its later packets get it back from the restore rule at the
  // top.
  mangle46(run, {"-A", "FILTER_IN", "-m", "mark", "--mark", run.base_mark, "-j", "SVQOS_SVCS"});
  mangle46(run, {"-A", "FILTER_IN", "-j", "CONNMARK", "--save-mark"});
  mangle46(run, {"-A", "FILTER_IN", "-j", "RETURN"});
  mangle46(run, {"-A", "FILTER_OUT", "-m", "mark", "--mark", run.base_mark, "-j", "SVQOS_SVCS"});
  if (!qos_u32_marks()) {
    // The marks cannot choose the class in tc here: the rules do it.
    std::vector<int> all;
    // For class 10 the rule sends packets marked qos_nfmark(10) to 1:10. The client classes are
    // included, so build_client_rules must have filled client_leaves by now.
    for (const class_filter &f : class_filters) all.push_back(f.cls);
    all.insert(all.end(), run.client_leaves.begin(), run.client_leaves.end());
    for (int cls : all)
      mangle46(run, {"-A", "FILTER_OUT", "-m", "mark", "--mark", qos_nfmark(cls), "-j", "CLASSIFY", "--set-class",
                     "1:" + std::to_string(cls)});
  }
  // CLASSIFY does not end the chain either, so the last match wins. Coming after the mark rules,
  // class 100 for small TCP and ICMP packets overrides the class chosen by mark.
  packet_classes(run);
  for (const char *prog : {"iptables", "ip6tables"}) {
    if (std::string_view(prog) == "ip6tables" && !run.v6) break;
    // These closing rules must stay last: a rule appended after a RETURN is never reached.
    run_rule(prog, {"-A", "FILTER_OUT", "-j", "CONNMARK", "--save-mark"}, false);
    run_rule(prog, {"-A", "FILTER_OUT", "-j", "RETURN"}, false);
    run_rule(prog, {"-A", "SVQOS_SVCS", "-j", "RETURN"}, false);
  }
}

void bring_up_qos_interfaces(const qos_run &run) {
  for (const std::string &ifname : run.bring_up)
    if (!f_exists("/sys/class/net/" + ifname + "/phy80211")) ifconfig(ifname, IFUP);
  // Linux drops the routes of an interface that goes down, so they are set again once the
  // interfaces are back up.
  start_set_routes();
}

std::string wan_face_or_none() {
  std::string w = safe_get_wan_face();
  return valid_ifname(w) ? w : "";
}

// The caller must hold the firewall lock. Every path returns 0, including those that leave without
// shaping; qos_done tells whether shaping took effect.
int start_qos_locked() {
  std::string face = wan_face_or_none();
  set_default_qdisc();
  if (!nvram_match("wshaper_enable", "1")) {
    call_service("start", "sfe");
    return 0;
  }
  call_service("stop", "sfe");
  std::string shape_dev = read_shape_dev();
  if (shaping_precondition_fails(shape_dev)) return 0;
  if (f_exists("/sys/fast_classifier/skip_to_bridge_ingress"))
    writestr("/sys/fast_classifier/skip_to_bridge_ingress", "1");
  if (nvram_safe_get("wshaper_downlink").empty() || nvram_safe_get("wshaper_uplink").empty()) return 0;
  // The fallback 0 lies outside the accepted range of 1 to 100000000, so a zero result can only
  // mean a refused value.
  long down = setting_int("wshaper_downlink", 1, 100000000, 0);
  long up = setting_int("wshaper_uplink", 1, 100000000, 0);
  if (down == 0 || up == 0) return 0;  // refused and logged

  qos_run run;
  run.shape_dev = shape_dev;
  // When the WAN face is br0 there is no separate WAN device. The empty name makes the later steps
  // skip their WAN rules, while qos_devices gets "xx" as a name instead.
  run.wan = face == "br0" ? "" : face;
  run.lan_if = setting_checked("lan_ifname", valid_ifname, "interface name").value_or("br0");
  run.v6 = nvram_match("ipv6_enable", "1");
  run.base_mark = qos_nfmark(0);
  qos_devices &d = run.devs;
  d.wan = run.wan.empty() ? "xx" : run.wan;
  d.type = nvram_match("qos_type", "0") ? "htb" : "hfsc";
  d.uplink = up;
  d.downlink = down;
  // The fallback is the WAN device's own MTU, or 1500 when there is no WAN device.
  d.mtu = static_cast<int>(setting_int("wan_mtu", 68, 65535, run.wan.empty() ? 1500 : atoi(getMTU(run.wan).c_str())));
  std::string aqd = nvram_safe_get("svqos_aqd");
  if (aqd.empty() || valid_qos_aqd(aqd)) {
    d.aqd = aqd.empty() ? "sfq" : aqd;
  } else {
    check_failed("svqos_aqd", aqd, "queue discipline; using sfq");
  }

  insmod(QOS_MODULES);
  if (d.aqd == "codel" || d.aqd == "fq_codel" || d.aqd == "pie") insmod("sch_" + d.aqd);
  // This is asked only after the modules are loaded; the answer decides between IMQ rules and
  // ingress redirection in every later step.
  run.imq = qos_have_imq();
  ingress_device_up("imq0");
  d.imq0 = "imq0";
  if (shape_dev != "WAN") {
    ingress_device_up("imq1");
    d.imq1 = "imq1";
  } else if (ifexists("imq1")) {
    // An imq1 left from an earlier LAN-side run is taken down, as WAN shaping does not use it.
    ifconfig("imq1", 0);
  }
  // The classes have to be set up before build_qos_rules adds the filters that point to them.
  bool shaped = init_qos(d);
  build_qos_rules(run);
  bring_up_qos_interfaces(run);
  // Only what is really shaped says so.
  nvram_set("qos_done", shaped ? "1" : "0");
  // The user's scripts run last, so they find the finished chains and can change them.
  run_firewall_scripts();
  return 0;
}

}  // namespace

void mangle4(const argv_t &rule) { run_rule("iptables", rule, false); }
void mangle6(const argv_t &rule) { run_rule("ip6tables", rule, false); }
void mangle46(const qos_run &run, const argv_t &rule) {
  mangle4(rule);
  if (run.v6) mangle6(rule);
}
void mangle_replace4(const argv_t &rule) {
  // The delete is quiet because on a first run there is nothing to remove. The rule also moves to
  // the end of its chain each time.
  run_rule("iptables", with_op("-D", rule), true);
  run_rule("iptables", with_op("-A", rule), false);
}
void mangle_replace46(const qos_run &run, const argv_t &rule) {
  mangle_replace4(rule);
  if (!run.v6) return;
  run_rule("ip6tables", with_op("-D", rule), true);
  run_rule("ip6tables", with_op("-A", rule), false);
}

void redirect_to_imq(const qos_run &run, const std::string &dev, int n, bool bridge_port) {
  std::string todev = "imq" + std::to_string(n);
  if (!run.imq) {
    qos_redirect(dev, todev);
    return;
  }
  for (const char *chain : {"INPUT", "FORWARD"}) {
    // For a bridged packet "-i" sees the bridge, not the port it came in by, so a port has to be
    // matched with physdev.
    if (bridge_port)
      mangle_replace46(run, {chain, "-m", "physdev", "--physdev-in", dev, "-j", "IMQ", "--todev", std::to_string(n)});
    else
      mangle_replace46(run, {chain, "-i", dev, "-j", "IMQ", "--todev", std::to_string(n)});
  }
}

void add_unique(std::vector<std::string> &list, const std::string &word) {
  if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
}

std::vector<qos_service> read_services() {
  std::vector<qos_service> out;
  for (const std::string &entry : split_words(nvram_safe_get("svqos_svcs"), "|")) {
    std::vector<std::string> w = split_words(entry);
    if (w.size() < 4) break;
    qos_service s;
    // Only the port types use the ports; the others write "0".
    bool port_type = w[1].find("udp") != std::string::npos || w[1].find("tcp") != std::string::npos ||
                     w[1].find("both") != std::string::npos;
    // An l7 or p2p entry needs no valid ports: "x l7 0 20" is accepted, and its port field is not
    // even checked. With a port type, a bad port field drops the entry.
    std::optional<std::string> ports = port_type ? ports_word(w[2]) : std::optional<std::string>("0");
    std::optional<long long> cls = int_value(w[3], 0, QOS_MAX_CLASS);
    // One bad field drops only this entry and reading goes on, unlike an entry with too few
    // fields, which ends the list.
    if (!word_ok(w[0]) || !word_ok(w[1]) || !ports || !cls) {
      check_failed("svqos_svcs", entry, "service class (name, type, ports, class)");
      continue;
    }
    s.name = w[0];
    s.type = w[1];
    s.ports = *ports;
    s.cls = static_cast<int>(*cls);
    out.push_back(s);
  }
  return out;
}

void run_firewall_scripts() {
  run_user_scripts(".firewall");
  std::string script = nvram_safe_get("rc_firewall");
  if (script.empty()) {
    // An emptied setting must not leave the old script running.
    remove_file(RC_FIREWALL);
    return;
  }
  // The setting may lack a final newline; one is added so that the script's last line is complete.
  if (script.back() != '\n') script += '\n';
  if (write_file(RC_FIREWALL, script, 0700) != 0) {
    kv_loginfo("firewall", "cannot write %s: %s", RC_FIREWALL, strerror(errno));
    return;
  }
  // The script gets a fixed search path, whatever environment this process was started with. The
  // change stays in force for the rest of the process.
  setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  kv_system(RC_FIREWALL);
}

int start_qos() {
  // Entered on its own (`service qos start`) it must not interleave with a
  // firewall run; from start_firewall the lock is already this process's.
  fw_lock lock;
  // Without the lock nothing is done, yet the result is still 0.
  if (!take_firewall_lock(lock)) return 0;
  return start_qos_locked();
}

int stop_qos() {
  fw_lock lock;
  if (!take_firewall_lock(lock)) return 0;
  std::string face = wan_face_or_none();
  nvram_set("qos_done", "0");
  qos_devices d;
  // All the devices are named, whichever side was shaped, since the settings may have changed
  // since the start.
  d.wan = face.empty() ? "xx" : face;
  d.imq0 = "imq0";
  d.imq1 = "imq1";
  deinit_qos(d);
  std::vector<std::string> all = split_words(getIfLists()), shaped;
  for (const char *prefix : IF_PREFIXES)
    for (const std::string &ifname : all)
      if (ifname.starts_with(prefix)) add_unique(shaped, ifname);
  // Deleting the root queue discipline also removes its classes and filters. Interfaces without
  // one make tc fail, which is ignored.
  for (const std::string &ifname : shaped)
    _evalpid({"tc", "qdisc", "del", "dev", ifname, "root"}, ">/dev/null", 10, nullptr);
  qos_remove_redirects();
  for (const char *f : BRIDGE_NF) writeprocsysnet(f, "0");
  // Unloading comes last because the kernel will not remove a module that a queue discipline or
  // rule still uses.
  rmmod(QOS_UNLOAD);
  return 0;
}
