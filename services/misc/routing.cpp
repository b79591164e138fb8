// The routing suite (zebra with ospfd, ospf6d, bgpd and ripd under the
// watchquagga supervisor), writing its edited files back into the store,
// and the mesh routing daemon olsrd.
//
// Every value but the administrator's own stored files passes its check:
// a newline in one would add a directive ("log file" makes a root daemon
// write anywhere, olsrd's "LoadPlugin" loads code).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/misc/misc.h"
#include "system/system.h"

namespace {

// Turns stored settings into the configuration files of the routing daemons under /tmp and starts
// those that wk_mode asks for. start_zebra walks the words of that setting, has a writer build
// each daemon's text and hands the daemons whose files were written to one supervisor. Each writer
// prefers text kept in the store and otherwise generates it from checked settings, so a value that
// fails its check drops its line or block, or the whole daemon. start_quagga_writememory goes the
// other way, from the files to the store, after which the next start uses that text unchanged.
// olsrd runs apart from the supervisor, with its own file and its own start and stop.
constexpr const char *routing_daemons[] = {"zebra", "ospfd", "ospf6d", "bgpd", "ripd"};

// The writers and start_quagga_writememory both take the path from here, so that what is saved is
// the file that was written: "ospfd" gives /tmp/ospfd.conf.
std::string conf_path(std::string_view daemon) { return "/tmp/" + std::string(daemon) + ".conf"; }

// An address that is set and not 0.0.0.0.
std::optional<std::string> usable_addr(const std::string &key) {
  auto a = setting_checked(key, valid_ipv4, "IPv4 address");
  if (a && *a == "0.0.0.0") return std::nullopt;
  return a;
}

// "a.b.c.d/n" of an address and netmask key pair; with network, the host
// bits cleared.
std::optional<std::string> prefix_of(const std::string &addr_key, const std::string &mask_key,
                                     bool network = false) {
  auto a = usable_addr(addr_key);
  auto m = setting_checked(mask_key, valid_ipv4_netmask, "netmask");
  if (!a || !m) return std::nullopt;
  int len = getmask(*m);
  if (!network) return *a + "/" + std::to_string(len);
  return inet_addr_to_cidr(inet_netaddr_of(*inet_parse(*a), prefix_to_mask(len)), prefix_to_mask(len));
}

// The WAN interface, "" when there is none: without an uplink the WAN
// face is the LAN's bridge, which has lines of its own.
std::string wan_face() {
  if (nvram_match("wan_proto", "disabled")) return {};
  std::string w = safe_get_wan_face();
  // A WAN that shares the LAN's name also counts as none, so callers need only test for an empty
  // string to avoid describing one interface twice.
  return valid_ifname(w) && !nvram_match("lan_ifname", w) ? w : std::string();
}

// The kernel creates this sysfs directory for bridge devices only, so its presence settles the
// question without a tool call.
bool is_bridge(const std::string &ifname) { return f_exists("/sys/class/net/" + ifname + "/bridge"); }

// The kernel's interfaces split in two: plain ones (ppp and tun links
// among them) and bridges (br0 among them), each once.
void interface_lists(std::vector<std::string> &plain, std::vector<std::string> &bridges) {
  for (const std::string &w : split_words(getIfLists())) {
    if (!valid_ifname(w)) continue;
    (is_bridge(w) ? bridges : plain).push_back(w);
  }
}

// The text of a <daemon>_conf setting when <daemon>_copt is 1.
std::optional<std::string> stored_conf(std::string_view daemon) {
  // Nullopt tells the writer to generate its text. With _copt at 1 an empty _conf is still
  // returned as text, and the daemon then gets an empty file rather than a generated one.
  if (!nvram_matchi(std::string(daemon) + "_copt", 1)) return std::nullopt;
  return nvram_safe_get(std::string(daemon) + "_conf");
}

// The -1 matters to start_zebra: it leaves out a daemon whose file could not be written.
int write_conf(std::string_view daemon, const std::string &text) {
  std::string path = conf_path(daemon);
  if (write_file(path, text) != 0) {
    perror(path.c_str());
    return -1;
  }
  return 0;
}

int write_zebra_conf() {
  std::string text;
  // The log line is put in front only for stored text. Without zebra_copt the file is just
  // zebra_conf, which may be empty, and zebra_log then affects the other daemons' generated files
  // but not this one.
  if (nvram_matchi("zebra_copt", 1) && nvram_matchi("zebra_log", 1)) text += "log file /var/log/zebra.log\n";
  text += nvram_safe_get("zebra_conf");
  return write_conf("zebra", text);
}

// Builds the text in the order interface blocks, router block, trailer. The network lines must
// follow "router ospf", which is why the interface lists are walked twice.
int write_ospfd_conf() {
  if (auto stored = stored_conf("ospfd")) return write_conf("ospfd", *stored);
  std::vector<std::string> plain, bridges;
  interface_lists(plain, bridges);
  std::string wan = wan_face();
  bool wan_up = usable_addr("wan_ipaddr").has_value();
  auto own = [](const std::string &ifname) { return usable_addr(ifname + "_ipaddr").has_value(); };
  auto unbridged = [](const std::string &ifname) { return nvram_match(ifname + "_bridged", "0"); };

  std::string c;
  for (const std::string &i : plain) {
    if (i == "etherip0") continue;
    // A plain interface is named when it is set as unbridged and has an address of its own, or
    // when it is the WAN and the WAN has an address. A member of a bridge is covered by the bridge
    // in the next loop.
    if ((unbridged(i) && own(i)) || (i == wan && wan_up)) c += "interface " + i + "\n";
  }
  for (const std::string &i : bridges) {
    // br0 takes its address from lan_ipaddr, not from a br0_ipaddr key. Any other bridge needs its
    // own address or must be the WAN.
    bool up = i == "br0" ? usable_addr("lan_ipaddr").has_value() : own(i) || (i == wan && wan_up);
    if (up) c += "interface " + i + "\n";
  }
  // Passive interfaces send no hellos, so no neighbours form on them, though their networks can
  // still be announced.
  c += "router ospf\n passive-interface lo\n passive-interface br0:0\n";
  if (auto id = usable_addr("lan_ipaddr")) c += " ospf router-id " + *id + "\n";
  c += " redistribute kernel metric-type 1\n redistribute connected metric-type 1\n"
       " redistribute static metric-type 1\n";
  // An absent prefix adds nothing, so the loops below can pass the result of prefix_of straight
  // in.
  auto network = [&c](std::optional<std::string> p) {
    if (p) c += " network " + *p + " area 0.0.0.0\n";
  };
  for (const std::string &i : plain) {
    if (i == wan)
      network(prefix_of("wan_ipaddr", "wan_netmask"));
    else if (unbridged(i))
      network(prefix_of(i + "_ipaddr", i + "_netmask"));
  }
  for (const std::string &i : bridges) {
    // The WAN test comes first because the WAN can itself be a bridge, whose address lies under
    // the wan_ keys and not under its interface name. br0 is left to the LAN branch.
    if (i == wan && wan != "br0")
      network(prefix_of("wan_ipaddr", "wan_netmask"));
    else if (i == "br0")
      network(prefix_of("lan_ipaddr", "lan_netmask"));
    else
      network(prefix_of(i + "_ipaddr", i + "_netmask"));
  }
  c += nvram_match("ospfd_default_route", "1") ? " default-information originate\n"
                                               : " no default-information originate\n";
  if (auto name = setting_checked("router_name", valid_hostname, "host name")) c += "hostname " + *name + "\n";
  if (nvram_matchi("zebra_log", 1)) c += "!\nlog file /var/log/ospf.log\n";
  c += "!\nline vty\n!\n";
  return write_conf("ospfd", c);
}

// Negative values pass on purpose: the sign marks a passive link, which write_ospf6d_conf turns
// into a passive line instead of a cost.
bool valid_cost(std::string_view v) { return valid_int(v, -65535, 65535); }

// OSPFv3 in its own syntax: the cost is "ipv6 ospf6 cost", and each
// interface is put in the backbone area, without which ospf6d runs on no
// link.
int write_ospf6d_conf() {
  // Interface blocks come first while areas collects the same names, because the area lines can
  // only be written once "router ospf6" has opened its block at the end.
  if (auto stored = stored_conf("ospf6d")) return write_conf("ospf6d", *stored);
  std::vector<std::string> areas;
  std::string c = "!\n!\n!\n!\n";
  if (auto lan = setting_checked("lan_ifname", valid_ifname, "interface name")) {
    c += "interface " + *lan + "\n!\n";
    areas.push_back(*lan);
  }
  std::string wan = wan_face();
  // areas holds at most the LAN here, so comparing with its first entry is enough to keep the WAN
  // from being listed twice.
  if (!wan.empty() && (areas.empty() || wan != areas[0])) {
    c += "interface " + wan + "\n";
    areas.push_back(wan);
  }
  int radios = system_radio_count();
  for (int i = 0; i < radios; ++i) {
    std::string w = "wlan" + std::to_string(i);
    if (nvram_match(w + "_br1_enable", "1")) {
      c += "!\n! 'Subnet' WDS bridge\ninterface br1\n";
      areas.push_back("br1");
    }
    // The WDS links are only looked at for a radio in ap mode, while the br1 block above is
    // written in whatever mode the radio is.
    if (!nvram_match(w + "_mode", "ap")) continue;
    for (int j = 1; j <= 10; ++j) {
      std::string link = w + "_wds" + std::to_string(j);
      if (!nvram_match(link + "_enable", "1")) continue;
      auto ifname = setting_checked(link + "_if", valid_ifname, "interface name");
      if (!ifname) continue;
      c += "!\n! WDS: " + setting_checked(link + "_desc", valid_text, "text of one line").value_or("") + "\n";
      c += "interface " + *ifname + "\n";
      auto cost = setting_checked(link + "_ospf", valid_cost, "OSPF cost");
      // A cost of 10 gives " ipv6 ospf6 cost 10". Zero and negative values give no line, so the
      // daemon's own cost applies, but the interface still joins the area.
      if (cost && !cost->starts_with('-') && *cost != "0") c += " ipv6 ospf6 cost " + *cost + "\n";
      areas.push_back(*ifname);
    }
    c += "!\n";
  }
  // A negative cost makes that link passive.
  for (int j = 1; j <= 10; ++j) {
    std::string n = std::to_string(j);
    auto cost = setting_checked("wl_wds" + n + "_ospf", valid_cost, "OSPF cost");
    if (!cost || !cost->starts_with('-')) continue;
    auto ifname = setting_checked("wl_wds" + n + "_if", valid_ifname, "interface name");
    if (!ifname) continue;
    c += "interface " + *ifname + "\n ipv6 ospf6 passive\n!\n";
    // In the area, so that its prefix is still announced.
    if (std::find(areas.begin(), areas.end(), *ifname) == areas.end()) areas.push_back(*ifname);
  }
  c += "router ospf6\n redistribute kernel\n redistribute connected\n redistribute static\n";
  for (const std::string &i : areas) c += " interface " + i + " area 0.0.0.0\n";
  if (nvram_matchi("zebra_log", 1)) c += "!\nlog file /var/log/ospf6.log\n";
  c += "!\nline vty\n!\n";
  return write_conf("ospf6d", c);
}

// AS numbers are 32 bits wide, with 0 excluded. The upper bound does not fit a signed 32-bit int,
// hence the LL suffix.
bool valid_as(std::string_view v) { return valid_int(v, 1, 4294967295LL); }

// The own networks by their network addresses, and the neighbour's
// remote-as before anything else about it.
int write_bgpd_conf() {
  if (auto stored = stored_conf("bgpd")) return write_conf("bgpd", *stored);
  auto as = setting_checked("routing_bgp_as", valid_as, "AS number");
  // bgpd cannot be configured without an own AS. start_zebra may still get here without one when
  // zebra_copt is 1, and this -1 then keeps bgpd off its list.
  if (!as) return -1;
  std::string c = "router bgp " + *as + "\n";
  if (auto lan = prefix_of("lan_ipaddr", "lan_netmask", true)) c += "  network " + *lan + "\n";
  if (!wan_face().empty())
    if (auto wan = prefix_of("wan_ipaddr", "wan_netmask", true)) c += "  network " + *wan + "\n";
  auto ip = setting_checked("routing_bgp_neighbor_ip", valid_ipv4, "IPv4 address");
  auto remote = setting_checked("routing_bgp_neighbor_as", valid_as, "AS number");
  // A neighbour needs both address and AS; with either missing or invalid the line is dropped and
  // bgpd still runs.
  if (ip && remote) c += "  neighbor " + *ip + " remote-as " + *remote + "\n";
  c += "access-list all permit any\n";
  return write_conf("bgpd", c);
}

bool valid_rip_version(std::string_view v) { return v == "0" || v == "1" || v == "2" || v == "1 2"; }

std::string rip_version(const char *key) {
  // An unset or rejected version reads as "0", which the callers take as off for that direction.
  return setting_checked(key, valid_rip_version, "RIP version (0, 1, 2 or \"1 2\")").value_or("0");
}

// True only when LAN and WAN are off in both directions; start_zebra then skips ripd unless
// zebra_copt is 1.
bool rip_off() {
  for (const char *k : {"dr_lan_tx", "dr_lan_rx", "dr_wan_tx", "dr_wan_rx"})
    if (rip_version(k) != "0") return false;
  return true;
}

// The WAN's lines only with a WAN interface: without one they would land
// under the LAN's interface and override its versions.
int write_ripd_conf() {
  if (auto stored = stored_conf("ripd")) return write_conf("ripd", *stored);
  auto lan = setting_checked("lan_ifname", valid_ifname, "interface name");
  std::string wan = wan_face();
  std::string c = "router rip\n";
  if (lan) c += "  network " + *lan + "\n";
  if (!wan.empty()) c += "  network " + wan + "\n";
  c += "redistribute connected\n";
  // Version "1 2" becomes "ip rip send version 1 2". A "0" writes no version line, since that
  // alone would not silence the interface; the filters below do that.
  auto versions = [&c](const std::string &ifname, const char *tx, const char *rx) {
    c += "interface " + ifname + "\n";
    if (std::string v = rip_version(tx); v != "0") c += "  ip rip send version " + v + "\n";
    if (std::string v = rip_version(rx); v != "0") c += "  ip rip receive version " + v + "\n";
  };
  if (lan) versions(*lan, "dr_lan_tx", "dr_lan_rx");
  if (!wan.empty()) versions(wan, "dr_wan_tx", "dr_wan_rx");
  // The interface blocks above left the router context, and distribute-list belongs to it, so the
  // block is opened a second time.
  c += "router rip\n";
  auto filters = [&c](const std::string &ifname, const char *tx, const char *rx) {
    // The list "private", defined at the end, denies everything. Naming it for a direction stops
    // routes from being sent or accepted there while the interface remains part of RIP.
    if (rip_version(tx) == "0") c += "  distribute-list private out " + ifname + "\n";
    if (rip_version(rx) == "0") c += "  distribute-list private in  " + ifname + "\n";
  };
  if (lan) filters(*lan, "dr_lan_tx", "dr_lan_rx");
  if (!wan.empty()) filters(wan, "dr_wan_tx", "dr_wan_rx");
  c += "access-list private deny any\n";
  return write_conf("ripd", c);
}

// olsrd's numbers: plain decimals, with at most one point.
bool valid_decimal(std::string_view v) {
  // "5" and "0.5" pass; ".5", "5.", "1.2.3" and "-1" do not, nor does anything over 16 characters.
  if (v.empty() || v.size() > 16) return false;
  bool point = false;
  for (char ch : v) {
    if (ch == '.' && !point) {
      point = true;
      continue;
    }
    if (ch < '0' || ch > '9') return false;
  }
  return v.front() != '.' && v.back() != '.';
}

std::string olsr_value(const char *key) {
  return setting_checked(key, valid_decimal, "decimal number").value_or("");
}

// One line "ADDRESS NETMASK" of the announced networks.
bool valid_hna_line(std::string_view v) {
  size_t sp = v.find(' ');
  return sp != std::string_view::npos && valid_ipv4(v.substr(0, sp)) && valid_ipv4_netmask(v.substr(sp + 1));
}

// Building the text has a side effect: with the smart gateway on it sets ipv6_enable and starts
// that service. start_olsrd calls it only when no text is stored, so stored text brings neither.
std::string olsrd_conf() {
  std::string c = "DebugLevel\t0\nIpVersion\t4\nAllowNoInt\tyes\n";
  auto put = [&c](const char *word, const char *key) {
    std::string v = olsr_value(key);
    // A value that is unset or fails its check leaves its line out, and olsrd falls back to its
    // built-in default.
    if (!v.empty()) c += std::string(word) + "\t" + v + "\n";
  };
  put("Pollrate", "olsrd_pollsize");
  put("TcRedundancy", "olsrd_redundancy");
  put("MprCoverage", "olsrd_coverage");
  auto lan = usable_addr("lan_ipaddr");
  if (lan) c += "MainIp " + *lan + "\n";
  if (nvram_matchi("olsrd_smartgw", 1)) {
    // The smart gateway needs IPv6, a service of a higher room.
    nvram_set("ipv6_enable", "1");
    call_service("start", "ipv6");
    c += "RtTable auto\nRtTableDefault auto\nRtTableTunnel auto\nRtTablePriority auto\n"
         "RtTableDefaultOlsrPriority auto\nRtTableTunnelPriority auto\nRtTableDefaultPriority auto\n"
         "SmartGateway yes\nSmartGatewayAllowNAT yes\nSmartGatewayUplink \"both\"\n"
         "SmartGatewayUplinkNAT yes\nSmartGatewaySpeed 128 1024\n";
  } else {
    c += "SmartGateway no\n";
  }
  put("LinkQualityFishEye", "olsrd_lqfisheye");
  put("LinkQualityAging", "olsrd_lqaging");
  c += "LinkQualityAlgorithm    \"etx_ff\"\n";
  // olsrd treats hysteresis and link quality as alternatives, so turning hysteresis on forces the
  // level to 0 and olsrd_lqlevel is ignored.
  bool hysteresis = nvram_matchi("olsrd_hysteresis", 1);
  c += std::string("UseHysteresis\t") + (hysteresis ? "yes" : "no") + "\n";
  if (hysteresis)
    c += "LinkQualityLevel\t0\n";
  else
    put("LinkQualityLevel", "olsrd_lqlevel");
  // The three pings share one line with the closing brace.
  c += "LoadPlugin \"olsrd_dyn_gw.so\"\n{\n\tPlParam \"ping\"\t\"8.8.8.8\"\tPlParam \"ping\"\t\"8.8.4.4\""
       "\tPlParam \"ping\"\t\"141.1.1.1\"}\n";
  std::string net = lan ? lan->substr(0, lan->rfind('.')) + ".0" : std::string();
  c += "LoadPlugin \"olsrd_httpinfo.so\"\n{\n\tPlParam \"port\"\t\"8080\"\n\tPlParam \"Host\"\t\"127.0.0.1\"\n";
  if (lan) c += "\tPlParam \"Net\"\t\"" + net + " 255.255.255.0\"\n";
  c += "}\n";
  c += "IpcConnect\n{\n\tMaxConnections\t1\n\tHost\t127.0.0.1\n";
  if (lan) c += "\tNet\t" + net + " 255.255.255.0\n";
  c += "}\n";

  static constexpr const char *fields[] = {"HelloInterval", "HelloValidityTime", "TcInterval",
                                           "TcValidityTime", "MidInterval",      "MidValidityTime",
                                           "HnaInterval",   "HnaValidityTime"};
  for (const std::string &entry : split_words(nvram_safe_get("olsrd_interfaces"))) {
    auto ifname = getentrybyidx(entry, 0);
    bool ok = ifname && valid_ifname(*ifname);
    std::string block = "Interface \"" + ifname.value_or("") + "\"\n{\n";
    // Field 0 is the name, so value f sits at index f + 1. Values 0 to 7 pair with the names in
    // fields, and value 8 becomes the LinkQualityMult line, which needs the extra word "default".
    for (int f = 0; ok && f < 9; ++f) {
      auto v = getentrybyidx(entry, f + 1);
      ok = v && valid_decimal(*v);
      if (!ok) break;
      block += f < 8 ? "\t" + std::string(fields[f]) + "\t" + *v + "\n" : "\tLinkQualityMult\tdefault\t" + *v + "\n";
    }
    // The block is collected apart from c, so an entry with a missing or bad field vanishes whole
    // instead of leaving an open brace; the other entries are kept.
    if (!ok) {
      check_failed("olsrd_interfaces", entry, "interface entry of a name and nine numbers");
      continue;
    }
    c += block + "}\n";
  }
  std::string hna = nvram_safe_get("olsrd_hna");
  if (!hna.empty()) {
    c += "Hna4{\n";
    for (const std::string &l : split_words(hna, "\n")) {
      // Text with CR LF line ends leaves a carriage return after the split at line feeds, which
      // would make the netmask fail its check.
      std::string line = l.ends_with('\r') ? l.substr(0, l.size() - 1) : l;
      if (valid_hna_line(line))
        c += line + "\n";
      else
        check_failed("olsrd_hna", line, "line of an IPv4 address and netmask");
    }
    c += "}\n";
  }
  return c;
}

}  // namespace

// Returns 0 whatever happens; failures show up in the log or on stderr. The old daemons are
// stopped before the modes are read, so a mode taken out of wk_mode does not stay running.
int start_zebra() {
  stop_zebra();
  // %s stays for the supervisor: it puts a daemon's name there when it
  // restarts one.
  argv_t argv = {"watchquagga", "-dz", "-r", "%s -d", "zebra"};
  // wk_mode may repeat a word, but the supervisor should be given each daemon once.
  auto add = [&argv](const char *daemon) {
    for (const std::string &a : argv)
      if (a == daemon) return;
    argv.push_back(daemon);
  };
  bool bgp_set = setting_checked("routing_bgp_as", valid_as, "AS number").has_value();
  bool stored = nvram_matchi("zebra_copt", 1);
  for (const std::string &mode : split_words(nvram_safe_get("wk_mode"))) {
    if (mode == "ospf") {
      // zebra's file is rewritten for each mode with the same text. The daemon joins the list only
      // when both files were written.
      if (write_zebra_conf() == 0 && write_ospfd_conf() == 0) add("ospfd");
    } else if (mode == "ospf6") {
      if (write_zebra_conf() == 0 && write_ospf6d_conf() == 0) add("ospf6d");
    } else if (mode == "bgp") {
      // Here and for "router" it is zebra_copt that overrides the missing settings, not the
      // daemon's own _copt, which is consulted later in stored_conf.
      if (!bgp_set && !stored) continue;
      if (write_zebra_conf() == 0 && write_bgpd_conf() == 0) add("bgpd");
    } else if (mode == "router") {
      if (rip_off() && !stored) {
        std::fputs("zebra disabled.\n", stderr);
        continue;
      }
      if (write_zebra_conf() == 0 && write_ripd_conf() == 0) add("ripd");
    }
  }
  // The initial list has five entries, ending in "zebra". A size still at five means no routing
  // daemon was added, and zebra is not started by itself.
  if (argv.size() == 5) return 0;
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
  int status = _log_evalpid(argv, nullptr, 0, nullptr);
  if (status == 0)
    kv_loginfo("zebra", "(%s) successfully initiated", line.c_str());
  else
    kv_logstart("zebra", status);
  return 0;
}

int stop_zebra() {
  // The supervisor goes first, since it would restart the daemons stopped after it.
  for (const char *d : {"watchquagga", "zebra", "ripd", "ospfd", "ospf6d", "bgpd"}) stop_process(d, "daemon");
  return 0;
}

// Takes over the files as they are now, edits made by the daemons included. A daemon with a file
// gets _copt 1 and its text; one without gets _copt 0 and loses its stored text, so its next start
// generates again.
int start_quagga_writememory() {
  for (const char *d : routing_daemons) {
    std::string copt = std::string(d) + "_copt", conf = std::string(d) + "_conf";
    if (auto text = read_file(conf_path(d))) {
      nvram_set(copt, "1");
      nvram_set(conf, *text);
    } else {
      nvram_set(copt, "0");
      nvram_unset(conf);
    }
  }
  nvram_async_commit();
  return 0;
}

int start_olsrd() {
  if (!nvram_match("wk_mode", "olsr")) return 0;
  stop_olsrd();
  // olsrd's smart gateway builds IPIP tunnels, so the module is loaded before the daemon starts.
  insmod("ipip");
  std::string stored = nvram_safe_get("olsrd_conf");
  // Stored text replaces the generated file entirely; the two are not merged.
  if (write_file("/tmp/olsrd.conf", stored.empty() ? olsrd_conf() : stored) != 0) {
    perror("/tmp/olsrd.conf");
    return 0;
  }
  kv_logstart("olsrd", log_eval_va("olsrd"));
  return 0;
}

int stop_olsrd() {
  stop_process("olsrd", "daemon");
  return 0;
}
