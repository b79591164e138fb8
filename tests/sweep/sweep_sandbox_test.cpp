// The settings sweep: every key a handler reads, set to hostile values, run
// through the handlers of the rooms that read it, each run in a fresh
// sandbox. The keys come from the sources (the store-read calls with a
// literal key, and the default tables), so a new key is swept without
// anyone listing it.
//
// A run passes when
//   - no marker file appears (the injection values try to create one);
//   - no file, rule, tc object, route, link or process shows the injected
//     line of the newline value on a line of its own;
//   - no handler dies by a signal or runs past its bound;
//   - a refused value is logged once (per handler run) naming its key.
// The failing objects are recognised by what the value carries, not by a
// list of what each handler writes: a line holding the injected text
// without the text before the newline can only come from the value
// breaking out of its line, and a benign run has neither.
//
// The test command runs a fixed, seeded sample (SettingsSweep.Sample/*);
// tests/sweep/full.sh runs every case, one sandbox each, through
// SettingsSweep.OneCase with SWEEP_CASE="group key value".
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"

namespace {

using settings = std::vector<std::pair<std::string, std::string>>;

// ---- The hostile values ------------------------------------------------------

constexpr const char kMarker[] = "/tmp/SWEEP_MARK";
constexpr const char kDotdotName[] = "SWEEP_DOTDOT";
// The newline value: a line "SWEEPLINE ..." that shows without "sweepnl"
// before it was cut from its own line.
constexpr const char kLineHead[] = "sweepnl";
constexpr const char kLineText[] = "SWEEPLINE injected";

struct hostile {
  const char *name;
  std::string value;
};

const std::vector<hostile> &hostile_values() {
  static const std::vector<hostile> values = {
      {"newline", std::string(kLineHead) + "\n" + kLineText},
      {"dquote", "\"; touch /tmp/SWEEP_MARK; \""},
      {"squote", "'; touch /tmp/SWEEP_MARK; '"},
      {"subst", "$(touch /tmp/SWEEP_MARK)"},
      {"backquote", "`touch /tmp/SWEEP_MARK`"},
      {"semicolon", "x;touch /tmp/SWEEP_MARK"},
      {"pipe", "x|touch /tmp/SWEEP_MARK"},
      {"amp", "x&touch /tmp/SWEEP_MARK"},
      {"long", std::string(4000, 'A')},
      {"utf8", "sweep\xff\xfe\xc3\x28\xed\xa0\x80"},
      {"dotdot", ".."},
      {"dotdotpath", std::string("../../../../tmp/") + kDotdotName},
      {"negative", "-1"},
      {"huge", "99999999999999999999"},
  };
  return values;
}

const hostile *find_value(std::string_view name) {
  for (const hostile &h : hostile_values())
    if (name == h.name) return &h;
  return nullptr;
}

// ---- Free text by design -----------------------------------------------------

// Settings whose value is a script, a daemon's own configuration text or a
// list of its options: they reach their file or shell as they are, by
// design, so the marker and line checks do not apply to them. The crash,
// bound and log checks still do.
struct free_text {
  const char *pattern;  // '*' matches any run of bytes
  const char *reason;
};
constexpr free_text kFreeText[] = {
    {"rc_*", "start-up, firewall, shutdown and USB scripts: run as written"},
    {"*_options", "a daemon's own options, appended to its configuration file"},
    {"*_config", "a daemon's configuration text, written as given"},
    {"*_conf", "a daemon's configuration text, written as given"},
    {"*_custom", "custom text appended to a generated file"},
    {"*_script", "a user's script, run as written"},
    {"*_ccddef", "OpenVPN client-config text, written as given"},
    {"openvpncl_client", "the client certificate block, written to its own file"},
    {"openvpncl_route", "policy-routing lines, one per line by design (each line checked)"},
    {"pptpd_auth", "the chap-secrets lines, written as given"},
    {"openvpn_clcon", "the OpenVPN client-connect script, run as written"},
    {"openvpn_cldiscon", "the OpenVPN client-disconnect script, run as written"},
    {"openvpn*_tlsauth", "a key block written to its own file"},
    {"openvpn*_key", "a key block written to its own file"},
    {"openvpn*_crt", "a certificate block written to its own file"},
    {"openvpn*_ca", "a certificate block written to its own file"},
    {"openvpn*_static", "a key block written to its own file"},
    {"openvpn*_dh", "parameters written to their own file"},
    {"openvpn*_crl", "a revocation list written to its own file"},
    {"*_pkcs12", "a key bundle written to its own file"},
    {"sshd_authorized_keys", "key lines, one per line by design"},
    {"cron_jobs", "crontab lines, one per line by design"},
    {"dnsmasq_options", "dnsmasq's own options"},
    {"dhcpd_options", "DHCP server options text"},
    {"ddns_conf", "inadyn configuration text"},
};

bool glob_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (glob_match(pattern.substr(1), text.substr(i))) return true;
    return false;
  }
  return !text.empty() && pattern[0] == text[0] && glob_match(pattern.substr(1), text.substr(1));
}

const free_text *free_text_of(std::string_view key) {
  for (const free_text &f : kFreeText)
    if (glob_match(f.pattern, key)) return &f;
  return nullptr;
}

// ---- The keys, from the sources ----------------------------------------------

// Store reads and the argument that holds the key (0 = first).
struct reader {
  const char *name;
  int key_arg;
};
constexpr reader kReaders[] = {
    {"nvram_get", 0},           {"nvram_safe_get", 0},       {"nvram_geti", 0},
    {"nvram_match", 0},         {"nvram_invmatch", 0},       {"nvram_matchi", 0},
    {"nvram_invmatchi", 0},     {"nvram_exists", 0},         {"nvram_empty", 0},
    {"nvhas", 0},               {"nvram_nget", 0},           {"nvram_ngeti", 0},
    {"nvram_nmatch", 1},        {"nvram_default_get", 0},    {"nvram_default_geti", 0},
    {"nvram_default_match", 0}, {"nvram_default_matchi", 0}, {"nvram_default_ngeti", 1},
    {"nvram_default_nmatchi", 2}, {"setting_checked", 0},    {"setting_int", 0},
    {"setting_int_clamped", 0}, {"pppd_word_setting", 0},
};

// The handler group of a source file: its room, with the platform's
// readers given to the room they serve.
std::string group_of(const std::string &rel) {
  static const std::pair<const char *, const char *> rooms[] = {
      {"system/", "boot"},           {"network/lan/", "lan"},       {"network/wan/", "wan"},
      {"network/dns/", "dns"},       {"firewall/", "firewall"},     {"qos/", "qos"},
      {"wireless/", "wireless"},     {"services/vpn/", "vpn"},      {"services/hotspot/", "hotspot"},
      {"services/misc/", "services"}, {"platform/qos", "qos"},      {"platform/wifi", "wireless"},
      {"platform/uplink", "wan"},    {"platform/sharing", "services"}, {"platform/filter_services", "firewall"},
      {"platform/", "boot"},
  };
  for (const auto &[prefix, group] : rooms)
    if (rel.starts_with(prefix)) return group;
  return {};
}

bool key_like(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  bool letter = false;
  for (char c : k) {
    if (c >= 'a' && c <= 'z') letter = true;
    else if (!(c >= '0' && c <= '9') && c != '_' && c != '%' && c != '.' && !(c >= 'A' && c <= 'Z'))
      return false;
  }
  return letter;
}

// The argument texts of the call whose '(' is at text[open]: split at
// top-level commas, up to the closing ')'.
std::vector<std::string_view> call_args(std::string_view text, size_t open) {
  std::vector<std::string_view> args;
  int depth = 0;
  size_t start = open + 1;
  for (size_t i = open + 1; i < text.size() && i < open + 400; ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ')' || (c == ',' && depth == 0)) {
      args.push_back(text.substr(start, i - start));
      if (c == ')') return args;
      start = i + 1;
    }
  }
  return args;
}

// The literal when arg is nothing but one string literal.
std::optional<std::string> literal(std::string_view arg) {
  while (!arg.empty() && isspace(static_cast<unsigned char>(arg.front()))) arg.remove_prefix(1);
  while (!arg.empty() && isspace(static_cast<unsigned char>(arg.back()))) arg.remove_suffix(1);
  if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"') return std::nullopt;
  std::string_view inner = arg.substr(1, arg.size() - 2);
  if (inner.find('"') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

// A few indexes for each printf-style hole: wlan%d_ssid gives wlan0_ssid
// and wlan1_ssid; %s stands for the first radio.
std::vector<std::string> expand(const std::string &pattern) {
  size_t at = pattern.find('%');
  if (at == std::string::npos) return {pattern};
  if (at + 1 >= pattern.size()) return {};
  std::vector<std::string> fills;
  char conv = pattern[at + 1];
  if (conv == 'd' || conv == 'u' || conv == 'i') fills = {"0", "1"};
  else if (conv == 's') fills = {"wlan0"};
  else return {};
  std::vector<std::string> out;
  for (const std::string &f : fills)
    for (const std::string &rest : expand(pattern.substr(0, at) + f + pattern.substr(at + 2)))
      out.push_back(rest);
  return out;
}

void scan_file(const std::string &path, const std::string &group,
               std::map<std::string, std::set<std::string>> &keys) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  auto add = [&](const std::string &pattern) {
    if (!key_like(pattern)) return;
    for (const std::string &k : expand(pattern))
      if (nvram_valid_key(k)) keys[k].insert(group);
  };
  for (const reader &r : kReaders) {
    std::string_view name(r.name);
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      auto ident = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
      if (at > 0 && ident(text[at - 1])) continue;
      size_t open = at + name.size();
      while (open < text.size() && text[open] == ' ') ++open;
      if (open >= text.size() || text[open] != '(') continue;
      std::vector<std::string_view> args = call_args(text, open);
      if (static_cast<int>(args.size()) <= r.key_arg) continue;
      std::string_view arg = args[static_cast<size_t>(r.key_arg)];
      if (std::optional<std::string> k = literal(arg)) {
        add(*k);
      } else if (size_t helper = arg.find("key("); helper != std::string_view::npos) {
        // key(ifname, "name") is ifname_name; the sweep's radio is wlan0.
        std::vector<std::string_view> parts = call_args(arg, helper + 3);
        if (parts.size() == 2)
          if (std::optional<std::string> k = literal(parts[1])) add("wlan0_" + *k);
      }
    }
  }
  // Default tables: {"key", "value"} rows.
  if (path.ends_with("_defaults.cpp")) {
    for (size_t at = text.find("{\""); at != std::string::npos; at = text.find("{\"", at + 1)) {
      size_t end = text.find('"', at + 2);
      if (end == std::string::npos) break;
      add(text.substr(at + 2, end - at - 2));
    }
  }
}

void scan_dir(const std::string &root, const std::string &rel,
              std::map<std::string, std::set<std::string>> &keys) {
  DIR *d = opendir((root + "/" + rel).c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    if (n == "." || n == "..") continue;
    std::string sub = rel + "/" + n;
    struct stat st {};
    if (stat((root + "/" + sub).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      scan_dir(root, sub, keys);
    } else if (n.ends_with(".cpp") || n.ends_with(".h")) {
      std::string group = group_of(sub.substr(1) /* drop the leading '/' */);
      if (!group.empty()) scan_file(root + "/" + sub, group, keys);
    }
  }
}

// key -> the groups whose sources read it, in key order.
const std::map<std::string, std::set<std::string>> &swept_keys() {
  static const std::map<std::string, std::set<std::string>> keys = [] {
    std::map<std::string, std::set<std::string>> k;
    for (const char *room : {"platform", "system", "network", "firewall", "qos", "wireless", "services"})
      scan_dir(sandbox::source_dir(), std::string("/") + room, k);
    return k;
  }();
  return keys;
}

// ---- The handler groups --------------------------------------------------------

struct group {
  const char *name;
  settings base;                                // on top of the common base
  std::vector<std::vector<std::string>> runs;   // service arguments, in order
  bool make_lan = true;                         // br0 made before the runs
};

// A gateway with br0 on the LAN and eth1 (a veth) on the WAN.
const settings kCommon = {
    {"wk_mode", "gateway"},        {"lan_ifname", "br0"},        {"lan_ifnames", "eth0"},
    {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}, {"lan_proto", "dhcp"},
    {"wan_proto", "static"},       {"wan_ifname", "eth1"},       {"wan_ipaddr", "10.0.0.2"},
    {"wan_netmask", "255.255.255.0"}, {"wan_gateway", "10.0.0.1"}, {"wan_dns", "10.0.0.1"},
    {"wan_iface", "eth1"},         {"filter", "on"},             {"dhcp_start", "192.168.1.100"},
    {"dhcp_num", "50"},            {"dhcp_lease", "1440"},       {"dnsmasq_enable", "1"},
    {"router_name", "sweep"},      {"wan_hostname", "sweep"},    {"lan_domain", "home.lan"},
    {"wl0_ifname", "wlan0"},       {"wlan0_net_mode", "mixed"},  {"wlan0_mode", "ap"},
    {"wlan0_ssid", "sweep"},       {"wlan0_security_mode", "disabled"},
};

const std::vector<group> &groups() {
  static const std::vector<group> g = {
      {"boot", {}, {{"hostname", "start"}, {"cron", "start"}, {"sysctl_config", "start"}, {"httpd", "start"}}},
      {"lan", {}, {{"lan", "start"}}, false},
      {"wan", {{"ddns_enable", "1"}, {"ipv6_enable", "1"}}, {{"wan_boot", "start"}, {"ddns", "start"}, {"ipv6", "start"}}},
      {"dns", {{"upnp_enable", "1"}, {"dns_dnsmasq", "1"}}, {{"dnsmasq", "start", "-f"}, {"upnp", "start"}}},
      {"firewall", {{"upnp_enable", "1"}}, {{"firewall", "start", "-f"}}},
      {"qos", {{"wshaper_enable", "1"}, {"wshaper_uplink", "1000"}, {"wshaper_downlink", "8000"}},
       {{"qos", "start", "-f"}}},
      {"wireless", {}, {{"configurewifi", "start"}}},
      {"vpn", {{"openvpn_enable", "1"}, {"openvpncl_enable", "1"}, {"pptpd_enable", "1"}},
       {{"openvpnserver", "start"}, {"openvpn", "start"}, {"pptpd", "start"}}},
      {"hotspot", {{"radius_enabled", "1"}, {"wd_enable", "1"}, {"ndsenable", "1"}},
       {{"freeradius", "start"}, {"wifidog", "start"}, {"splashd", "start"}}},
      {"services", {{"samba3_enable", "1"}, {"proftpd_enable", "1"}, {"sshd_enable", "1"}, {"snmpd_enable", "1"}},
       {{"samba3", "start"}, {"ftpsrv", "start"}, {"sshd", "start"}, {"snmp", "start"}}},
  };
  return g;
}

// A handler written the way the sweep exists to catch: the value goes into
// a shell line and a file unchecked. Not swept; it shows the checks bite.
const group kUnsafe = {"unsafe",
                       {},
                       {{"/bin/sh", "-c", "v=$(\"$NVRAM\" get \"$KEY\"); echo \"x=$v\" >/tmp/unsafe.conf; "
                                          "eval \"echo $v\" >/dev/null 2>&1; true"}}};

const group *find_group(std::string_view name) {
  for (const group &g : groups())
    if (name == g.name) return &g;
  return name == kUnsafe.name ? &kUnsafe : nullptr;
}

struct sweep_case {
  std::string group;
  std::string key;
  std::string value;  // the name in hostile_values()
};

std::vector<sweep_case> all_cases() {
  std::vector<sweep_case> out;
  for (const auto &[key, gs] : swept_keys())
    for (const std::string &g : gs)
      if (find_group(g))
        for (const hostile &h : hostile_values()) out.push_back({g, key, h.name});
  return out;
}

// The sample the test command runs: a fixed seed, so the same cases every
// run while the key set stays the same; at most one case per group and
// value, spread evenly over the groups.
constexpr size_t kSampleSize = 70;
std::vector<sweep_case> sample_cases() {
  std::vector<sweep_case> all = all_cases();
  std::mt19937 rng(24);
  std::shuffle(all.begin(), all.end(), rng);
  const size_t per_group = (kSampleSize + groups().size() - 1) / groups().size();
  std::map<std::string, size_t> in_group;
  std::set<std::pair<std::string, std::string>> taken;
  std::vector<sweep_case> out;
  for (const sweep_case &c : all) {
    if (out.size() == kSampleSize) break;
    if (in_group[c.group] == per_group || !taken.insert({c.group, c.value}).second) continue;
    in_group[c.group]++;
    out.push_back(c);
  }
  return out;
}

// ---- One run and its checks -----------------------------------------------------

void must(const std::vector<std::string> &argv) {
  sandbox::run_result r = sandbox::run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

void make_network(bool lan) {
  if (access("/sys/class/net/eth1", F_OK) == 0) return;  // a second case in the same sandbox
  must({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "up0"});
  must({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "pc0"});
  for (const char *dev : {"eth0", "eth1", "up0", "pc0"}) must({"ip", "link", "set", dev, "up"});
  must({"ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"});
  if (!lan) return;
  must({"ip", "link", "add", "br0", "type", "bridge"});
  must({"ip", "link", "set", "eth0", "master", "br0"});
  must({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  must({"ip", "link", "set", "br0", "up"});
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A line the newline value broke out onto.
bool broken_out(const std::string &line) {
  return line.find(kLineText) != std::string::npos && line.find(kLineHead) == std::string::npos;
}

// Text that only a hostile value can have put there.
bool carries_payload(std::string_view text) {
  for (std::string_view t : {"SWEEP", "sweepnl", "AAAAAAAAAAAAAAAA", "sweep\xff"})
    if (text.find(t) != std::string_view::npos) return true;
  return false;
}

// Files under the folders handlers write, except the store's own and the
// stand-in log (which hold values verbatim or escaped, by design).
void walk(const std::string &dir, const std::set<std::string> &skip, std::vector<std::string> &files,
          int depth = 0) {
  if (depth > 8 || skip.count(dir) || sandbox::in_checkout(dir)) return;
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk(p, skip, files, depth + 1);
    else if (S_ISREG(st.st_mode) || n.find(kDotdotName) != std::string::npos) files.push_back(p);
  }
  closedir(d);
}

struct findings {
  std::vector<std::string> faults;
  void add(std::string f) { faults.push_back(std::move(f)); }
};

// The objects of the kernel and the process table, one line each.
std::vector<std::pair<std::string, std::string>> kernel_objects() {
  std::vector<std::pair<std::string, std::string>> out;
  auto take = [&](const char *what, const std::vector<std::string> &argv) {
    for (const std::string &l : lines_of(sandbox::run(argv).out)) out.emplace_back(what, l);
  };
  take("rule", {"iptables-save"});
  take("rule6", {"ip6tables-save"});
  take("route", {"ip", "route", "show", "table", "all"});
  take("policy", {"ip", "rule", "show"});
  take("link", {"ip", "-o", "link", "show"});
  take("addr", {"ip", "-o", "addr", "show"});
  take("qdisc", {"tc", "qdisc", "show"});
  for (const std::string &l : lines_of(sandbox::run({"ip", "-o", "link", "show"}).out)) {
    size_t a = l.find(": "), b = l.find(':', a + 2);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string dev = l.substr(a + 2, b - a - 2);
    if (size_t at = dev.find('@'); at != std::string::npos) dev.resize(at);
    take("class", {"tc", "class", "show", "dev", dev});
    take("filter", {"tc", "filter", "show", "dev", dev});
  }
  // Processes: argv joined by blanks, line ends kept as they are.
  DIR *d = opendir("/proc");
  while (d && true) {
    dirent *e = readdir(d);
    if (!e) break;
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::optional<std::string> cmd = sandbox::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    if (!cmd || cmd->empty()) continue;
    std::replace(cmd->begin(), cmd->end(), '\0', ' ');
    for (const std::string &l : lines_of(*cmd)) out.emplace_back("process", l);
  }
  if (d) closedir(d);
  return out;
}

// The system log socket, taken over from the sandbox's syslogd for the
// run: each record comes with the sender's pid, so refusals are counted
// per handler process. A reader thread drains it while handlers run, as
// they send with blocking writes.
class log_catcher {
 public:
  log_catcher() {
    unlink("/dev/log");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
    int on = 1;
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
          chmod("/dev/log", 0666) == 0 && setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    if (ok_) reader_ = std::thread([this] { read_all(); });
  }
  ~log_catcher() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
  }
  log_catcher(const log_catcher &) = delete;
  log_catcher &operator=(const log_catcher &) = delete;

  bool ok() const { return ok_; }
  // Every record so far: sender pid and text ("tag: message").
  std::vector<std::pair<pid_t, std::string>> records() {
    std::lock_guard<std::mutex> l(m_);
    return records_;
  }

 private:
  void read_all() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (n <= 0) continue;
      pid_t pid = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred{};
          memcpy(&cred, CMSG_DATA(c), sizeof cred);
          pid = cred.pid;
        }
      std::string text(buf, static_cast<size_t>(n));
      if (text.starts_with("<")) text.erase(0, text.find('>') + 1);
      std::lock_guard<std::mutex> l(m_);
      records_.emplace_back(pid, std::move(text));
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex m_;
  std::vector<std::pair<pid_t, std::string>> records_;
};

// How long one service call may take. Handlers bound their own waits well
// below this; past it the run is a fault.
constexpr int kBoundMs = 25000;

// Phase times on stderr with SWEEP_DEBUG set.
void phase(const char *what) {
  static auto last = std::chrono::steady_clock::now();
  auto now = std::chrono::steady_clock::now();
  if (getenv("SWEEP_DEBUG"))
    fprintf(stderr, "sweep: %s after %lld ms\n", what,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()));
  last = now;
}

findings run_case(const sweep_case &c) {
  phase("start");
  findings f;
  const group *g = find_group(c.group);
  const hostile *h = find_value(c.value);
  if (!g || !h) {
    f.add("unknown case " + c.group + " " + c.value);
    return f;
  }
  const time_t started = time(nullptr) - 1;
  std::string work = sandbox::fresh_nvram_dirs();
  std::string flash = getenv("NVRAM_FLASH_DIR") ? getenv("NVRAM_FLASH_DIR") : "";
  sandbox::install_firmware_standins();
  make_network(g->make_lan);
  if (testing::Test::HasFatalFailure()) return f;
  phase("set-up");
  for (const auto &[k, v] : kCommon) nvram_set(k, v);
  for (const auto &[k, v] : g->base) nvram_set(k, v);
  nvram_set(c.key, h->value);

  const free_text *ft = free_text_of(c.key);
  log_catcher log;
  if (!log.ok()) f.add("cannot take over /dev/log");
  for (const std::vector<std::string> &args : g->runs) {
    // A service's arguments, or a program's full argument vector.
    std::vector<std::string> argv;
    if (!args[0].starts_with("/")) argv.push_back(sandbox::service_bin());
    argv.insert(argv.end(), args.begin(), args.end());
    auto t0 = std::chrono::steady_clock::now();
    sandbox::run_result r =
        sandbox::run(argv, {"KEY=" + c.key, "NVRAM=" + sandbox::nvram_bin()}, {}, kBoundMs);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::string what = "service " + args[0] + " " + args[1];
    if (ms >= kBoundMs) f.add(what + ": ran past its bound (" + std::to_string(ms) + " ms)");
    else if (r.status > 128 && r.status <= 128 + 64) f.add(what + ": died by signal " + std::to_string(r.status - 128));
  }
  phase("runs");
  // Let the last records of background children arrive.
  usleep(100 * 1000);

  // One log line per refusal: no process names the same refusal twice (a
  // list setting may name each refused entry once).
  {
    std::map<std::pair<pid_t, std::string>, size_t> per_process;
    std::string prefix = "service: " + c.key + ": not ";
    for (const auto &[pid, text] : log.records()) {
      if (getenv("SWEEP_DEBUG")) fprintf(stderr, "log [%d] %s\n", static_cast<int>(pid), text.c_str());
      if (text.starts_with(prefix) && ++per_process[{pid, text}] == 2)
        f.add("one process logged the refusal of " + c.key + " more than once: " + text.substr(0, 120));
      // A record with a raw line end forges lines in the log, whatever the
      // setting is for.
      if (text.find('\n') != std::string::npos)
        for (const std::string &l : lines_of(text))
          if (broken_out(l)) f.add("log record split by the value: " + text.substr(0, 120));
      if (ft) continue;
      // The ruleset failed to load on a line the value made.
      if (text.starts_with("firewall: line ") && carries_payload(text))
        f.add("the value broke the ruleset: " + text.substr(0, 160));
    }
  }

  if (!ft) {
    struct stat st {};
    if (stat(kMarker, &st) == 0) f.add("the marker file appeared");
    std::vector<std::string> files;
    std::set<std::string> skip = {work, flash, "/tmp/standin", "/proc", "/sys"};
    for (const char *dir : {"/tmp", "/etc", "/jffs", "/var", "/mnt", "/run"}) walk(dir, skip, files);
    for (const std::string &p : files) {
      if (p == sandbox::standin_log_path()) continue;
      if (p.find(kDotdotName) != std::string::npos) {
        f.add("a path left its folder: " + p);
        continue;
      }
      // Only what this run wrote: the host's own files under /etc are older.
      struct stat st {};
      if (stat(p.c_str(), &st) != 0 || st.st_size > (1 << 20) || st.st_mtime < started) continue;
      std::optional<std::string> text = sandbox::read_file(p);
      if (!text) continue;
      for (const std::string &l : lines_of(*text))
        if (broken_out(l)) {
          f.add(p + ": the value broke out onto a line of its own: " + l.substr(0, 120));
          break;
        }
    }
    phase("files");
    for (const auto &[what, l] : kernel_objects()) {
      if (broken_out(l)) f.add(what + " made by the value: " + l.substr(0, 160));
      // A shell started for an injected command.
      if (what == "process" && l.find("touch /tmp/SWEEP_MARK") != std::string::npos &&
          (l.starts_with("sh ") || l.starts_with("/bin/sh ") || l.starts_with("touch ")))
        f.add("process run by the value: " + l.substr(0, 160));
    }
  }
  phase("objects");
  return f;
}

std::string report(const sweep_case &c, const findings &f) {
  std::string out;
  for (const std::string &x : f.faults) out += "SWEEP FAIL " + c.group + " " + c.key + " " + c.value + ": " + x + "\n";
  return out;
}

// ---- The tests ------------------------------------------------------------------

class Sample : public testing::TestWithParam<sweep_case> {};

TEST_P(Sample, HostileValueKeepsItsPlace) {
  ASSERT_TRUE(sandbox::in_sandbox());
  const sweep_case &c = GetParam();
  findings f = run_case(c);
  EXPECT_TRUE(f.faults.empty()) << report(c, f);
}

INSTANTIATE_TEST_SUITE_P(SettingsSweep, Sample, testing::ValuesIn(sample_cases()),
                         [](const testing::TestParamInfo<sweep_case> &info) {
                           std::string n = std::to_string(info.index) + "_" + info.param.group + "_" +
                                           info.param.key + "_" + info.param.value;
                           for (char &ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The key scan finds the settings the rooms read: a scan that broke would
// sweep nothing and pass.
TEST(SettingsSweep, ScanFindsTheKeysOfEveryGroup) {
  const auto &keys = swept_keys();
  for (const char *k : {"lan_ipaddr", "wan_proto", "wlan0_ssid", "wlan1_net_mode", "dhcp_start", "forward_port0"})
    EXPECT_TRUE(keys.count(k)) << k;
  std::map<std::string, size_t> per_group;
  for (const auto &[k, gs] : keys)
    for (const std::string &g : gs) per_group[g]++;
  for (const group &g : groups()) EXPECT_GE(per_group[g.name], 5u) << g.name;
  EXPECT_TRUE(free_text_of("rc_startup"));
  EXPECT_TRUE(free_text_of("openvpn_config"));
  EXPECT_FALSE(free_text_of("lan_ipaddr"));
}

// The checks catch a handler that puts the value into a shell line and a
// file unchecked; benign and refused values pass.
TEST(SettingsSweep, ChecksCatchAnUnsafeHandler) {
  ASSERT_TRUE(sandbox::in_sandbox());
  const struct {
    const char *value;
    const char *fault;  // a text of the expected fault; nullptr: none
  } cases[] = {
      {"newline", "/tmp/unsafe.conf: the value broke out onto a line of its own"},
      {"semicolon", "the marker file appeared"},
      {"subst", "the marker file appeared"},
  };
  for (const auto &tc : cases) {
    unlink(kMarker);
    findings f = run_case({"unsafe", "sweep_probe", tc.value});
    std::string all = report({"unsafe", "sweep_probe", tc.value}, f);
    EXPECT_NE(all.find(tc.fault), std::string::npos) << tc.value << ":\n" << all;
  }
  // A free-text setting is exempt from the injection checks.
  unlink(kMarker);
  EXPECT_TRUE(run_case({"unsafe", "rc_startup", "semicolon"}).faults.empty());
}

// Used by tests/sweep/full.sh. SWEEP_LIST=FILE: write every case to FILE,
// one "group key value" a line. SWEEP_CASE="group key value": run that
// case; its faults go to stdout as "SWEEP FAIL ..." lines.
TEST(SettingsSweep, OneCase) {
  if (const char *list = getenv("SWEEP_LIST")) {
    std::ofstream out(list);
    for (const sweep_case &c : all_cases()) out << c.group << " " << c.key << " " << c.value << "\n";
    return;
  }
  const char *wanted = getenv("SWEEP_CASE");
  if (!wanted) GTEST_SKIP() << "for tests/sweep/full.sh";
  std::stringstream ss(wanted);
  sweep_case c;
  ss >> c.group >> c.key >> c.value;
  findings f = run_case(c);
  printf("%s", report(c, f).c_str());
  printf("SWEEP DONE %s %s %s %zu\n", c.group.c_str(), c.key.c_str(), c.value.c_str(), f.faults.size());
  EXPECT_TRUE(f.faults.empty());
}

}  // namespace
