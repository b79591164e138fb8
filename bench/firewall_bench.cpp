// Figures for the firewall: the time to generate the IPv4 ruleset against
// the time iptables-restore needs to load it, for typical settings and for
// large ones (500 port forwards, 50 UPnP mappings, 200 static leases, ten
// separate segments). Prints medians; judges nothing.
//
//   firewall_bench          generation only (safe anywhere)
//   firewall_bench --load [SERVICE]
//                           also loads each ruleset and, given the service
//                           program, times a whole "service firewall start -f"
//                           against iptables-restore of the /tmp/.ipt it
//                           wrote, alternating, in the same run. Only inside
//                           the test sandbox, where the network namespace is
//                           its own:
//                           tests/sandbox/sandbox -- build/bench/firewall_bench --load build/service
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// Microseconds on the monotonic clock. Only the difference of two readings means anything, and a
// change of the wall clock between them does not disturb it.
double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Takes a copy, so the caller's samples keep their order. v must hold at least one sample. For an
// even count it gives the upper of the two middle values: with 30 samples that is v[15], the 16th
// smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Overwrites only the keys it names; whatever else is in the store stays. That is why main unsets
// the extra keys of set_large before it goes back to the typical case.
void set_typical() {
  for (const auto &[k, v] : std::vector<std::pair<const char *, const char *>>{
           {"wk_mode", "gateway"}, {"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"},
           {"lan_netmask", "255.255.255.0"}, {"wan_proto", "dhcp"}, {"wan_ifname", "eth1"},
           {"wan_ipaddr", "10.0.0.2"}, {"filter", "on"}, {"log_enable", "1"}, {"log_level", "1"},
           {"log_dropped", "1"}, {"block_loopback", "0"}, {"dnsmasq_enable", "1"}, {"dns_redirect", "1"},
           {"sshd_port", "22"}, {"http_wanport", "8080"}, {"sfe", "1"}, {"upnp_enable", "1"},
           {"forward_spec", "web:on:tcp:8080>192.168.1.20:80 ssh:on:tcp:2222>192.168.1.21:22"},
           {"forward_port", "games:on:both:6000:6010>30"}, {"limit_ssh", "1"}})
    nvram_set(k, v);
}

// Gives 14 names: lo, br0, eth0, eth1 and the ten separate segments eth2 to eth11. run_case uses
// them for both cases, so there the two rulesets differ through the settings alone.
std::vector<std::string> large_ifaces() {
  std::vector<std::string> out = {"lo", "br0", "eth0", "eth1"};
  for (int i = 2; i < 12; i++) out.push_back("eth" + std::to_string(i));
  return out;
}

// Builds on set_typical and then replaces its forward_spec and forward_port. Every key added here
// must also be in the unset loops of main, or it leaks into the typical start.
void set_large() {
  set_typical();
  std::string forwards, port, leases;
  for (int i = 0; i < 500; i++) {
    forwards += strprintf("%sfw%d:on:both:%d>192.168.1.%d:%d", i ? " " : "", i, 10000 + i, 2 + i % 250, 80 + i);
    if (i < 200)
      leases += strprintf("aa:bb:cc:00:%02x:%02x=host%d=192.168.1.%d=1440 ", i / 256, i % 256, i, 2 + i % 250);
  }
  for (int i = 0; i < 50; i++) {
    // Ranges of ten ports that do not overlap: i = 1 gives 20010:20019 to host 3, i = 49 gives
    // 20490:20499 to host 51.
    port += strprintf("%sr%d:on:tcp:%d:%d>%d", i ? " " : "", i, 20000 + i * 10, 20009 + i * 10, 2 + i);
    // These mappings take one numbered key each, not one long list as the forwards above.
    nvram_set(strprintf("forward_port%d", i), strprintf("%d>192.168.1.%d:%d:tcp:on", 30000 + i, 2 + i, 30000 + i));
  }
  nvram_set("forward_spec", forwards);
  nvram_set("forward_port", port);
  nvram_set("static_leases", leases);
  nvram_set("static_leasenum", "200");
  nvram_set("port_trigger", "irc:on:tcp:6660:6669:113:113 voip:on:udp:5060:5060:10000:10100");
  for (int i = 2; i < 12; i++) {
    std::string ifn = "eth" + std::to_string(i);
    nvram_set(ifn + "_bridged", "0");
    nvram_set(ifn + "_ipaddr", strprintf("192.168.%d.1", i));
    nvram_set(ifn + "_netmask", "255.255.255.0");
    // Odd numbers are isolated, so five of the ten segments (eth3, eth5 up to eth11) also get the
    // isolation rules.
    nvram_set(ifn + "_isolation", i % 2 ? "1" : "0");
    nvram_set(ifn + "_nat", "1");
  }
}

void run_case(const char *name, bool load) {
  // The facts are filled in by hand, so generation can be timed without these interfaces being
  // there.
  fw_facts facts;
  facts.ifaces = large_ifaces();
  facts.bridges = {"br0"};
  facts.wan_face = "eth1";
  facts.wan_ipaddr = "10.0.0.2";
  // All the optional extensions count as missing, so the ruleset does not depend on what this
  // kernel offers.
  facts.ext_missing = EXT_ALL;

  std::vector<double> gen;
  fw_ruleset rs;
  // Each round builds the whole ruleset anew; the last one stays in rs and is the one counted and
  // loaded below.
  for (int i = 0; i < 30; i++) {
    double t0 = now_us();
    rs = build_ruleset(facts);
    gen.push_back(now_us() - t0);
  }
  size_t rules = 0;
  // Counts the lines that begin with "-", which are the rules; table, chain and COMMIT lines begin
  // otherwise. at++ steps past the newline just found, or find would return the same place for
  // ever.
  for (size_t at = 0; (at = rs.text.find("\n-", at)) != std::string::npos; at++) rules++;
  printf("%-8s %6zu rules %8zu bytes   generate %9.0f us", name, rules, rs.text.size(), median(gen));
  if (!load) {
    printf("\n");
    return;
  }
  const std::string path = "/tmp/.ipt_bench";
  write_file(path, rs.text, 0600);
  std::vector<double> ld;
  for (int i = 0; i < 10; i++) {
    double t0 = now_us();
    // Without --noflush each load replaces the tables in the file, so the ten rounds do the same
    // work and rules do not pile up. The time includes starting iptables-restore.
    int rc = _evalpid({"iptables-restore", path}, nullptr, 60, nullptr);
    ld.push_back(now_us() - t0);
    // One failed load ends the case, and its message completes the row begun above.
    if (rc != 0) {
      printf("   load failed (%d)\n", rc);
      return;
    }
  }
  printf("   load %9.0f us   generation is %.1f%% of the load\n", median(ld), 100.0 * median(gen) / median(ld));
}

int run_quiet(const std::vector<std::string> &argv) { return _evalpid(argv, ">/dev/null", 120, nullptr); }

// The interfaces the settings name, so the start sees a router's facts.
void make_links() {
  run_quiet({"ip", "link", "add", "br0", "type", "bridge"});
  run_quiet({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
  run_quiet({"ip", "link", "set", "br0", "up"});
  for (const std::string &ifn : large_ifaces()) {
    // lo is there in any network namespace, and br0 was made above.
    if (ifn == "lo" || ifn == "br0") continue;
    run_quiet({"ip", "link", "add", ifn, "type", "veth", "peer", "name", "p" + ifn});
    run_quiet({"ip", "link", "set", ifn, "up"});
  }
  // Has to follow the loop that creates eth0 and eth1. eth0 becomes a port of the LAN bridge, and
  // eth1 gets the address that set_typical stores as wan_ipaddr.
  run_quiet({"ip", "link", "set", "eth0", "master", "br0"});
  run_quiet({"ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"});
}

// A whole start as the router runs it, against loading the file it wrote.
void start_case(const char *name, const std::string &service) {
  // An untimed first start: it shows that the service works with these settings and spares the
  // first sample the cold caches.
  if (run_quiet({service, "firewall", "start", "-f"}) != 0) {
    printf("%-8s start failed\n", name);
    return;
  }
  std::vector<double> start, restore;
  for (int i = 0; i < 15; i++) {
    double t0 = now_us();
    run_quiet({service, "firewall", "start", "-f"});
    double t1 = now_us();
    // Loads the file the start just before it has written, so both times of a round belong to the
    // same rules.
    int rc = run_quiet({"iptables-restore", IPT_FILE});
    double t2 = now_us();
    if (rc != 0) {
      printf("%-8s iptables-restore %s failed (%d)\n", name, IPT_FILE, rc);
      return;
    }
    start.push_back(t1 - t0);
    restore.push_back(t2 - t1);
  }
  printf("%-8s service firewall start -f %9.0f us   iptables-restore alone %9.0f us   ratio %.2f\n", name,
         median(start), median(restore), median(start) / median(restore));
}

}  // namespace

int main(int argc, char **argv) {
  // A service program is taken from the arguments only after --load, so the start cases cannot run
  // without the sandbox check below.
  bool load = argc > 1 && strcmp(argv[1], "--load") == 0;
  std::string service = load && argc > 2 ? argv[2] : "";
  if (load && access("/.router-sandbox", F_OK) != 0) {
    fprintf(stderr, "firewall_bench: --load replaces the firewall; run it inside tests/sandbox/sandbox\n");
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "fw-bench-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX in dir's own buffer, so dir is the real path
  // from here on.
  if (!mkdtemp(dir.data())) return 1;
  for (const char *sub : {"/work", "/flash"}) std::filesystem::create_directories(dir + sub);
  // Set in the environment, so that the service program started later inherits the same store as
  // this process.
  setenv("NVRAM_WORK_DIR", (dir + "/work").c_str(), 1);
  setenv("NVRAM_FLASH_DIR", (dir + "/flash").c_str(), 1);
  // Rules left out for bad values are not what is measured here.
  nvram_reset_cache_for_tests();
  set_typical();
  run_case("typical", load);
  set_large();
  run_case("large", load);
  if (!service.empty()) {
    make_links();
    nvram_reset_cache_for_tests();
    // The store still holds the large settings from run_case. All that set_large added goes first;
    // set_typical then puts back its own forward_spec and forward_port.
    for (const char *key : {"forward_spec", "forward_port", "static_leases", "static_leasenum", "port_trigger"})
      nvram_unset(key);
    for (int i = 0; i < 50; i++) nvram_unset(strprintf("forward_port%d", i));
    for (int i = 2; i < 12; i++)
      for (const char *what : {"bridged", "ipaddr", "netmask", "isolation", "nat"})
        nvram_unset(strprintf("eth%d_%s", i, what));
    set_typical();
    start_case("typical", service);
    set_large();
    start_case("large", service);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
