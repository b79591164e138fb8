// The traffic-control layer of quality of service: tc argument vectors for
// the disciplines, classes and filters, the class marks, and the ingress
// devices (IMQ where the kernel has it, IFB with mirred where not).
#include "platform/dry_run.h"
#include "platform/qos.h"

#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// Marks of the firewall's services, each in its own bits (see qos.h).
constexpr unsigned FORWARD_SHIFT = 16, FORWARD_MASK = 0x000f0000;
constexpr unsigned HOTSPOT_SHIFT = 24, HOTSPOT_MASK = 0xff000000;

// The fixed classes: flow id minor, priority inside the scheduler and share
// of the parent's rate in percent. 1:100 takes the small control packets
// (acknowledgements, ICMP), 1:40 is bulk; unclassified traffic is 1:30.
struct fixed_class {
  int cls;
  int prio;
  int percent;
};
constexpr fixed_class fixed_classes[] = {
    {100, 0, 20}, {10, 1, 30}, {20, 2, 25}, {30, 3, 15}, {40, 4, 10},
};
constexpr int DEFAULT_CLASS = 30;

// Shares of a client's four leaves, b+1 .. b+4.
constexpr int client_percent[] = {40, 30, 20, 10};

constexpr const char *aqd_words[] = {"sfq", "codel", "fq_codel", "pie", "cake", "fq_codel_fast"};

// Marks that this run made imq0/imq1 out of IFB devices, so that the stop
// takes them and the ingress redirections away again.
constexpr const char *IFB_MARKER = "/tmp/.qos_ifb";
constexpr const char *TC_OUT = "/tmp/.qos_tc_out";
constexpr const char *PROBE_FILE = "/tmp/.qos_probe";

bool usable(const std::string &dev) { return !dev.empty() && dev != "xx" && ifexists(dev); }

std::string kbit(long rate) { return std::to_string(std::max(rate, 1L)) + "kbit"; }

int tc(const argv_t &args, bool quiet = false) {
  argv_t argv{"tc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return _evalpid(argv, quiet ? ">/dev/null" : nullptr, 10, nullptr);
}

// The output of a tc query.
std::string tc_output(const argv_t &args) {
  argv_t argv{"tc"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = std::string(">") + TC_OUT;
  _evalpid(argv, out.c_str(), 10, nullptr);
  std::string text = read_file(TC_OUT).value_or("");
  remove_file(TC_OUT);
  return text;
}

std::string flow(int cls) { return "1:" + std::to_string(cls); }

// The class arguments of the scheduler for a class with a guaranteed rate
// and a ceiling.
argv_t class_args(const qos_devices &devs, long rate, long ceil, int prio) {
  if (devs.type == "hfsc") return {"hfsc", "sc", "rate", kbit(rate), "ul", "rate", kbit(ceil)};
  argv_t a{"htb", "rate", kbit(rate), "ceil", kbit(ceil), "quantum", std::to_string(std::max(devs.mtu, 1500))};
  if (prio >= 0) {
    a.push_back("prio");
    a.push_back(std::to_string(prio));
  }
  return a;
}

void add_class(const qos_devices &devs, const std::string &dev, const std::string &parent, int cls, long rate,
               long ceil, int prio) {
  argv_t a{"class", "replace", "dev", dev, "parent", parent, "classid", flow(cls)};
  argv_t c = class_args(devs, rate, ceil, prio);
  a.insert(a.end(), c.begin(), c.end());
  tc(a);
}

// A leaf discipline of the chosen kind. The kinds this kernel lacks leave
// the class with the kernel's default; said once per run.
void add_leaf(const qos_devices &devs, const std::string &dev, int cls) {
  static std::map<std::string, bool> missing;
  if (missing[devs.aqd]) return;
  if (tc({"qdisc", "replace", "dev", dev, "parent", flow(cls), "handle", std::to_string(cls) + ":", devs.aqd}) != 0) {
    missing[devs.aqd] = true;
    kv_loginfo("qos", "queue discipline %s is not available; the classes keep the kernel's default", devs.aqd.c_str());
  }
}

}  // namespace

namespace {
// -1 not asked yet, 0 the kernel ignores u32's mark key, 1 it matches it.
int u32_mark = -1;
}  // namespace

void qos_mark_filter(const std::string &dev, const char *proto, int prio, int cls) {
  if (u32_mark == 0) return;
  std::string p = std::to_string(prio);
  tc({"filter", "add", "dev", dev, "protocol", proto, "parent", "1:", "prio", p, "u32", "match", "mark",
      get_tcfmark(cls, 1), get_tcfmark(cls, 2), "flowid", flow(cls)});
  if (u32_mark == 1) return;
  // A kernel built without the u32 mark key takes the filter without it,
  // and a filter without keys matches every packet: read it back once.
  std::string shown = tc_output({"filter", "show", "dev", dev, "parent", "1:", "prio", p});
  u32_mark = shown.find(" mark 0x") != std::string::npos ? 1 : 0;
  if (u32_mark == 1) return;
  tc({"filter", "del", "dev", dev, "parent", "1:", "prio", p}, true);
  kv_loginfo("qos", "the kernel's u32 filter cannot match marks; classes are chosen by the CLASSIFY target");
}

bool qos_u32_marks() { return u32_mark != 0; }

namespace {

bool shape_device(const qos_devices &devs, const std::string &dev, long rate) {
  if (!usable(dev)) return true;
  argv_t root{"qdisc", "replace", "dev", dev, "root", "handle", "1:", devs.type, "default",
              std::to_string(DEFAULT_CLASS)};
  // A root of the other scheduler cannot be replaced in place.
  if (tc(root, true) != 0) {
    tc({"qdisc", "del", "dev", dev, "root"}, true);
    if (tc(root) != 0) {
      kv_loginfo("qos", "cannot set up the %s scheduler on %s; it is not shaped", devs.type.c_str(), dev.c_str());
      return false;
    }
  }
  add_class(devs, dev, "1:", 1, rate, rate, -1);
  for (const fixed_class &c : fixed_classes) {
    add_class(devs, dev, "1:1", c.cls, rate * c.percent / 100, rate, c.prio);
    add_leaf(devs, dev, c.cls);
  }
  return true;
}

// A real load of one rule into a chain nobody jumps to, removed at once.
bool mangle_rule_loads(std::string_view rule) {
  std::string text = strprintf("*mangle\n:qos_probe - [0:0]\n-A qos_probe %.*s\nCOMMIT\n",
                               static_cast<int>(rule.size()), rule.data());
  if (write_file(PROBE_FILE, text, 0600) != 0) return false;
  int rc = _evalpid({"iptables-restore", "--noflush", PROBE_FILE}, ">/dev/null", 10, nullptr);
  remove_file(PROBE_FILE);
  _evalpid({"iptables", "-t", "mangle", "-F", "qos_probe"}, ">/dev/null", 10, nullptr);
  _evalpid({"iptables", "-t", "mangle", "-X", "qos_probe"}, ">/dev/null", 10, nullptr);
  return rc == 0;
}

}  // namespace

std::string qos_nfmark(int cls) {
  return strprintf("0x%x/0x%x", static_cast<unsigned>(cls) & QOS_MARK_MASK, QOS_MARK_MASK);
}

std::string get_tcfmark(int cls, int which) {
  if (which == 2) return strprintf("0x%x", QOS_MARK_MASK);
  return strprintf("0x%x", static_cast<unsigned>(cls) & QOS_MARK_MASK);
}

std::string get_NFServiceMark(std::string_view service, long n) {
  if (service == "QOS") return n >= 0 && n <= QOS_MAX_CLASS ? qos_nfmark(static_cast<int>(n)) : "";
  if (service == "FORWARD" && n >= 0 && n <= 15)
    return strprintf("0x%x/0x%x", static_cast<unsigned>(n) << FORWARD_SHIFT, FORWARD_MASK);
  if (service == "HOTSPOT" && n >= 0 && n <= 255)
    return strprintf("0x%x/0x%x", static_cast<unsigned>(n) << HOTSPOT_SHIFT, HOTSPOT_MASK);
  return "";
}

bool valid_qos_aqd(std::string_view v) {
  return std::find(std::begin(aqd_words), std::end(aqd_words), v) != std::end(aqd_words);
}

std::string default_qdisc() {
  std::string aqd = nvram_safe_get("svqos_aqd");
  return aqd == "codel" || aqd == "fq_codel" || aqd == "pie" ? aqd : "sfq";
}

void set_default_qdisc() {
  std::string name = default_qdisc();
  insmod("sch_" + name);
  writeprocsysnet("core/default_qdisc", name);
  if (nvram_match("tcp_congestion_control", "bbr")) writeprocsysnet("core/default_qdisc", "fq_codel");
}

bool qos_have_imq() {
  // Once per run: the answer does not change while this process lives.
  static int have = -1;
  if (have < 0) {
    bool ours = access(IFB_MARKER, F_OK) == 0;
    have = !ours && ifexists("imq0") && mangle_rule_loads("-j IMQ --todev 0");
    if (!have)
      kv_loginfo("qos", "no IMQ target or device: imq0 and imq1 are IFB devices fed by ingress redirection");
  }
  return have == 1;
}

bool qos_mangle_ext(std::string_view name, std::string_view rule) {
  static std::map<std::string, bool, std::less<>> known;
  auto it = known.find(rule);
  if (it != known.end()) return it->second;
  bool ok = mangle_rule_loads(rule);
  known.emplace(std::string(rule), ok);
  if (!ok)
    kv_loginfo("qos", "extension %.*s is not available; its rules are left out", static_cast<int>(name.size()),
               name.data());
  return ok;
}

void qos_ingress_device(std::string_view name) {
  if (qos_have_imq() || ifexists(name)) return;
  if (eval_va("ip", "link", "add", name, "type", "ifb") == 0) write_file(IFB_MARKER, "", 0600);
}

bool init_qos(const qos_devices &devs) {
  bool ok = shape_device(devs, devs.wan, devs.uplink);
  ok = shape_device(devs, devs.imq0, devs.downlink) && ok;
  return shape_device(devs, devs.imq1, devs.downlink) && ok;
}

void deinit_qos(const qos_devices &devs) {
  for (const std::string *dev : {&devs.wan, &devs.imq0, &devs.imq1})
    if (usable(*dev)) tc({"qdisc", "del", "dev", *dev, "root"}, true);
}

void init_ackprio(std::string_view dev) {
  // IPv4 TCP with a 20-byte header, total length under 64 and only ACK set.
  tc({"filter", "add", "dev", std::string(dev), "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
      "protocol", "6", "0xff", "match", "u8", "0x05", "0x0f", "at", "0", "match", "u16", "0x0000", "0xffc0", "at",
      "2", "match", "u8", "0x10", "0xff", "at", "33", "flowid", flow(100)});
}

void qos_redirect(std::string_view dev_in, std::string_view todev_in) {
  if (qos_have_imq()) return;
  std::string dev(dev_in), todev(todev_in);
  if (!usable(dev) || !ifexists(todev)) return;
  // Replaced whole, so a second run leaves one redirection.
  tc({"qdisc", "del", "dev", dev, "ingress"}, true);
  if (tc({"qdisc", "add", "dev", dev, "handle", "ffff:", "ingress"}) != 0) return;
  argv_t filter{"filter", "add", "dev", dev, "parent", "ffff:", "protocol", "all", "prio", "1", "u32", "match", "u32",
                "0", "0"};
  argv_t with_mark = filter;
  for (const char *w : {"action", "connmark", "action", "mirred", "egress", "redirect", "dev"}) with_mark.push_back(w);
  with_mark.push_back(todev);
  static bool no_connmark = false;
  if (!no_connmark && tc(with_mark, true) == 0) return;
  if (!no_connmark)
    kv_loginfo("qos", "no connmark action: downlink packets on %s keep no connection mark and go to the default class",
               todev.c_str());
  no_connmark = true;
  for (const char *w : {"action", "mirred", "egress", "redirect", "dev"}) filter.push_back(w);
  filter.push_back(todev);
  tc(filter);
}

void qos_remove_redirects() {
  // Every ingress discipline whose filters hand packets to imq0 or imq1.
  for (const std::string &line : split_words(tc_output({"qdisc", "show"}), "\n")) {
    std::vector<std::string> w = split_words(line);
    if (w.size() < 5 || w[0] != "qdisc" || w[1] != "ingress" || w[3] != "dev") continue;
    std::string filters = tc_output({"filter", "show", "dev", w[4], "parent", "ffff:"});
    if (filters.find("to device imq") != std::string::npos) tc({"qdisc", "del", "dev", w[4], "ingress"}, true);
  }
  if (access(IFB_MARKER, F_OK) != 0) return;
  for (const char *dev : {"imq0", "imq1"})
    if (ifexists(dev)) eval_va("ip", "link", "del", dev);
  remove_file(IFB_MARKER);
}

int client_class(int base, long service_class) {
  switch (service_class) {
    case 100:
    case 10:
      return base + 1;
    case 20:
      return base + 2;
    case 40:
      return base + 4;
    default:
      return base + 3;
  }
}

void add_client_classes(const qos_devices &devs, int base, long up, long down, long lan, long prio) {
  int own_prio = 3;
  for (const fixed_class &c : fixed_classes)
    if (c.cls == prio) own_prio = c.prio;
  bool v6 = nvram_match("ipv6_enable", "1");
  struct target {
    const std::string &dev;
    long parent_rate, rate;
  } targets[] = {{devs.wan, devs.uplink, up}, {devs.imq0, devs.downlink, down}, {devs.imq1, devs.downlink, lan}};
  for (const target &t : targets) {
    if (!usable(t.dev)) continue;
    long rate = t.rate <= 0 || t.rate > t.parent_rate ? t.parent_rate : t.rate;
    add_class(devs, t.dev, "1:1", base, rate, rate, -1);
    for (int k = 1; k <= 4; ++k) {
      add_class(devs, t.dev, flow(base), base + k, rate * client_percent[k - 1] / 100, rate,
                k == 3 ? own_prio : k - 1);
      add_leaf(devs, t.dev, base + k);
      qos_mark_filter(t.dev, "ip", 20, base + k);
      if (v6) qos_mark_filter(t.dev, "ipv6", 21, base + k);
    }
  }
}

std::vector<qos_filter> get_filters_list() {
  // Well-known services by port; the application matchers of the
  // firmware's kernel are not listed.
  return {
      {"ftp", 1, 20, 21},     {"ssh", 1, 22, 22},      {"telnet", 1, 23, 23},  {"smtp", 1, 25, 25},
      {"dns", 3, 53, 53},     {"http", 1, 80, 80},     {"pop3", 1, 110, 110},  {"ntp", 2, 123, 123},
      {"imap", 1, 143, 143},  {"https", 1, 443, 443},  {"sip", 3, 5060, 5061}, {"rdp", 1, 3389, 3389},
  };
}

const char *qos_filter_protocol(int index) {
  constexpr const char *words[] = {"tcp", "udp", "both", "l7", "dpi", "p2p", "risk"};
  return index >= 1 && index <= 7 ? words[index - 1] : nullptr;
}
