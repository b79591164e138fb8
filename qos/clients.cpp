// Per-client classes: MAC addresses, IPv4 addresses and interfaces, each
// with classes of its own below a class base (210, then 10 more per client)
// and the mangle rules that give its packets its marks.
#include <cstdio>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "qos/qos.h"

namespace {

constexpr int FIRST_BASE = 210;
constexpr const char *AQOS_MACS = "/tmp/aqos_macs";
constexpr const char *AQOS_IPS = "/tmp/aqos_ips";

struct client {
  std::string id;  // MAC, address or interface
  long num[4] = {0, 0, 0, 0};
  std::string filter;  // devices: a named filter, "" for none
};

// The entries of one list up to the first with fewer than `fields` words;
// an entry whose values fail their checks is left out and logged.
std::vector<client> read_clients(const char *key, size_t fields, bool (*id_ok)(std::string_view),
                                 const char *what, const size_t num_at[4]) {
  std::vector<client> out;
  for (const std::string &entry : split_words(nvram_safe_get(key), "|")) {
    std::vector<std::string> w = split_words(entry);
    if (w.size() < fields) break;
    client c;
    bool ok = id_ok(w[0]);
    for (int i = 0; i < 4 && ok; ++i) {
      std::optional<long long> n = int_value(w[num_at[i]], 0, 100000000);
      ok = n.has_value();
      if (ok) c.num[i] = static_cast<long>(*n);
    }
    if (!ok) {
      check_failed(key, entry, what);
      continue;
    }
    c.id = w[0];
    out.push_back(c);
  }
  return out;
}

bool device_ok(std::string_view v) {
  // The chains FILTER_<if>_OUT must fit iptables' 28 characters.
  return valid_ifname(v) && v.size() <= 17;
}

// A client's rules for one service, each setting the mark of the client
// leaf that the service's class maps to, for packets not classified yet.
// match: the client part of the rule, per chain.
struct client_match {
  const char *chain;
  argv_t match;
  bool sport;  // the service port is the source port (replies)
};

void srvfilter(const qos_run &run, const qos_service &s, int base, const std::vector<client_match> &matches,
               bool v6) {
  std::string m = qos_nfmark(client_class(base, s.cls));
  bool both = s.type.find("both") != std::string::npos;
  for (const char *proto : {"udp", "tcp"}) {
    if (!both && s.type.find(proto) == std::string::npos) continue;
    for (const client_match &cm : matches) {
      argv_t r{"-A", cm.chain};
      r.insert(r.end(), cm.match.begin(), cm.match.end());
      for (const char *w : {"-p", proto, "-m", proto}) r.push_back(w);
      r.push_back(cm.sport ? "--sport" : "--dport");
      r.push_back(s.ports);
      for (const std::string &w : {std::string("-m"), std::string("mark"), std::string("--mark"), run.base_mark,
                                   std::string("-j"), std::string("MARK"), std::string("--set-mark"), m})
        r.push_back(w);
      if (v6)
        mangle46(run, r);
      else
        mangle4(r);
    }
  }
}

// The files other programs read, one entry a line.
void client_classes(qos_run &run, int base, const client &c) {
  add_client_classes(run.devs, base, c.num[0], c.num[1], c.num[2], c.num[3]);
  for (int k = 1; k <= 4; ++k) run.client_leaves.push_back(base + k);
}

void write_list(const char *path, const std::vector<client> &clients) {
  std::string text;
  for (const client &c : clients) text += c.id + "\n";
  write_file(path, text, 0644);
}

}  // namespace

void build_client_rules(qos_run &run) {
  constexpr size_t mac_nums[4] = {1, 2, 4, 5}, ip_nums[4] = {1, 2, 3, 4};
  std::vector<client> macs = read_clients("svqos_macs", 6, valid_mac, "client class (MAC and four numbers)", mac_nums);
  std::vector<client> ips = read_clients("svqos_ips", 5, valid_ipv4_cidr, "client class (address and four numbers)",
                                         ip_nums);
  std::vector<client> devs = read_clients("svqos_devs", 5, device_ok, "client class (interface and four numbers)",
                                          ip_nums);
  {
    // The filter name of each device entry that was kept.
    size_t k = 0;
    for (const std::string &entry : split_words(nvram_safe_get("svqos_devs"), "|")) {
      std::vector<std::string> w = split_words(entry);
      if (w.size() < 5) break;
      if (k < devs.size() && devs[k].id == w[0]) {
        if (w.size() > 5 && w[5] != "none" && w[5] != "|") devs[k].filter = w[5];
        ++k;
      }
    }
  }
  write_list(AQOS_MACS, macs);
  write_list(AQOS_IPS, ips);
  const std::vector<qos_service> &services = run.services;
  insmod("xt_physdev");
  int base = FIRST_BASE;

  for (const client &c : macs) {
    client_classes(run, base, c);
    argv_t mac{"-m", "mac", "--mac-source", c.id};
    for (const qos_service &s : services)
      srvfilter(run, s, base, {{"FILTER_IN", mac, false}, {"FILTER_IN", mac, true}}, true);
    argv_t r{"-A", "FILTER_IN"};
    r.insert(r.end(), mac.begin(), mac.end());
    for (const std::string &w : {std::string("-m"), std::string("mark"), std::string("--mark"), run.base_mark,
                                 std::string("-j"), std::string("MARK"), std::string("--set-mark"),
                                 qos_nfmark(base + 3)})
      r.push_back(w);
    mangle46(run, r);
    base += 10;
  }

  for (const client &c : ips) {
    client_classes(run, base, c);
    for (const qos_service &s : services)
      srvfilter(run, s, base,
                {{"FILTER_IN", {"-s", c.id}, false},
                 {"FILTER_IN", {"-d", c.id}, true},
                 {"FILTER_OUT", {"-s", c.id}, false},
                 {"FILTER_OUT", {"-d", c.id}, true}},
                false);
    std::string m = qos_nfmark(base + 3);
    for (const char *chain : {"FILTER_OUT", "FILTER_IN"})
      for (const char *dir : {"-s", "-d"})
        mangle4({"-A", chain, dir, c.id, "-m", "mark", "--mark", run.base_mark, "-j", "MARK", "--set-mark", m});
    base += 10;
  }

  // Devices: their chains and hooks first, then classes and filters, then
  // the mark and RETURN rules.
  std::vector<qos_filter> filters;
  if (!devs.empty()) filters = get_filters_list();
  for (const client &c : devs) {
    std::string in = "FILTER_" + c.id + "_IN", out = "FILTER_" + c.id + "_OUT";
    for (const char *prog : {"iptables", "ip6tables"}) {
      if (std::string_view(prog) == "ip6tables" && !run.v6) break;
      for (const std::string &chain : {in, out}) {
        _evalpid({prog, "-t", "mangle", "-F", chain}, ">/dev/null", 10, nullptr);
        _evalpid({prog, "-t", "mangle", "-X", chain}, ">/dev/null", 10, nullptr);
        _evalpid({prog, "-t", "mangle", "-N", chain}, nullptr, 10, nullptr);
      }
    }
    bool port = nvram_nmatch("1", "%s_bridged", c.id.c_str());
    bool wireless = f_exists("/sys/class/net/" + c.id + "/phy80211");
    if (port) {
      // A bridge port is taken down while its hooks change and brought up
      // again at the end of the run.
      if (!wireless) ifconfig(c.id, 0);
      add_unique(run.bring_up, c.id);
    }
    if (run.shape_dev == "LAN") redirect_to_imq(run, c.id, 0, port);
    if (port) {
      mangle_replace46(run, {"FILTER_IN", "-m", "physdev", "--physdev-in", c.id, "-j", in});
      mangle_replace46(run, {"FILTER_OUT", "-m", "physdev", "--physdev-is-bridged", "--physdev-out", c.id, "-j", out});
    } else {
      mangle_replace46(run, {"FILTER_IN", "-i", c.id, "-j", in});
      mangle_replace46(run, {"FILTER_OUT", "-o", c.id, "-j", out});
    }
  }

  int dev_base = base;
  for (const client &c : devs) {
    std::string in = "FILTER_" + c.id + "_IN", out = "FILTER_" + c.id + "_OUT";
    client_classes(run, dev_base, c);
    if (!c.filter.empty()) {
      bool found = false;
      for (const qos_filter &f : filters) {
        if (f.name != c.filter) continue;
        const char *proto = qos_filter_protocol(f.protocol);
        found = true;
        if (!proto) {
          kv_loginfo("qos", "filter %s has no protocol of its own; %s is left unclassified", f.name.c_str(),
                     c.id.c_str());
          break;
        }
        qos_service s{f.name, proto, strprintf("%d:%d", f.first_port, f.last_port), static_cast<int>(c.num[3])};
        srvfilter(run, s, dev_base, {{in.c_str(), {}, false}, {in.c_str(), {}, true}}, true);
        srvfilter(run, s, dev_base, {{out.c_str(), {}, false}, {out.c_str(), {}, true}}, true);
        break;
      }
      if (!found) check_failed("svqos_devs", c.filter, "filter name; the device keeps no class of its own");
    } else {
      for (const qos_service &s : services) {
        srvfilter(run, s, dev_base, {{in.c_str(), {}, false}, {in.c_str(), {}, true}}, true);
        srvfilter(run, s, dev_base, {{out.c_str(), {}, false}, {out.c_str(), {}, true}}, true);
      }
    }
    dev_base += 10;
  }

  dev_base = base;
  for (const client &c : devs) {
    std::string in = "FILTER_" + c.id + "_IN", out = "FILTER_" + c.id + "_OUT";
    if (c.filter.empty()) {
      std::string m = qos_nfmark(dev_base + 3);
      for (const std::string &chain : {in, out})
        mangle_replace46(run, {chain, "-m", "mark", "--mark", run.base_mark, "-j", "MARK", "--set-mark", m});
    }
    for (const std::string &chain : {in, out}) mangle_replace46(run, {chain, "-j", "RETURN"});
    dev_base += 10;
  }
}
