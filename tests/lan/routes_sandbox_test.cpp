// start_set_routes for real: default routes, static routes and policy rules
// compared with `ip route show table all` and `ip rule show`, and the route
// scripts that run only when root owns them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "lan/lan_support.h"
#include "network/lan/lan.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

using namespace lantest;
namespace fs = std::filesystem;

std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    l = trim(l);
    // Rules print "PRIO:\tselector"; the priority is the kernel's pick.
    size_t tab = l.find(":\t");
    // Skips the colon and the tab: "0:\tfrom all lookup local" becomes "from all lookup local".
    if (tab != std::string::npos) l = l.substr(tab + 2);
    if (!l.empty()) out.insert(l);
  }
  return out;
}

// Reads all tables because some entries land in table 7 or 100, then drops the local table, which
// the kernel fills by itself from the interface addresses.
std::set<std::string> routes() {
  std::set<std::string> out;
  for (const std::string &l : lines_of(cmd({"ip", "-4", "route", "show", "table", "all"})))
    if (!has(l, "table local")) out.insert(l);
  return out;
}

std::set<std::string> rules() { return lines_of(cmd({"ip", "-4", "rule", "show"})); }

// The difference goes one way: minus(after, before) is what a run added, and the swapped call is
// what it took away.
std::set<std::string> minus(const std::set<std::string> &a, const std::set<std::string> &b) {
  std::set<std::string> out;
  for (const std::string &x : a)
    if (!b.count(x)) out.insert(x);
  return out;
}

class SetRoutes : public LanSandbox {
 protected:
  void SetUp() override {
    LanSandbox::SetUp();
    cmd({"ip", "link", "add", "br0", "type", "bridge"});
    // The connected route this creates is what resolves 192.168.1.254. An entry with device "any"
    // names no device, and its route still reads back as "dev br0" because the kernel finds the
    // gateway there.
    cmd({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"});
    cmd({"ip", "link", "set", "br0", "up"});
    add_port("eth1");
    cmd({"ip", "addr", "add", "10.0.0.2/24", "dev", "eth1"});
    cmd({"ip", "link", "set", "eth1", "up"});
    // A veth end has carrier only while its peer is up as well, so without this the wait below
    // would time out.
    cmd({"ip", "link", "set", "p-eth1", "up"});
    // The carrier follows a moment later; until then eth1's routes read back
    // as "linkdown" and a busy machine would see them change mid-case.
    ASSERT_TRUE(sandbox::wait_until([] {
      return sysfs("eth1/carrier") == "1" &&
             !has(cmd({"ip", "-4", "route", "show", "dev", "eth1"}), "linkdown");
    }));
    set({{"lan_gateway", "0.0.0.0"}, {"wan_proto", "disabled"}});
  }
  // Goes through service(), which drops this process's cached store afterwards, so later reads see
  // what the program stored.
  static void set_routes() {
    auto r = service({"set_routes", "start"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
};

// The added lines must match the text of ip exactly; an empty set means the entry has to leave the
// tables as they were.
struct route_case {
  const char *entry;
  std::set<std::string> added;
};

TEST_F(SetRoutes, StaticRoutesTable) {
  // The 600 digits fill the tenth field, the table, which flag 4 switches on. The string has to
  // outlive the cases because its row holds only the c_str() pointer.
  const std::string long_entry = "10.4.0.0:255.255.0.0:10.0.0.1:0:eth1:0:4:::" +
                                 std::string(600, '1');
  const route_case cases[] = {
      {"10.1.0.0:255.255.0.0:192.168.1.254:0:any", {"10.1.0.0/16 via 192.168.1.254 dev br0"}},
      {"172.16.0.0:255.240.0.0:0.0.0.0:5:eth1", {"172.16.0.0/12 dev eth1 scope link metric 5"}},
      {"10.2.0.0:255.255.0.0:10.0.0.1:20:eth1:0:1F:10.0.0.2:global:7:1400:1360",
       {"10.2.0.0/16 via 10.0.0.1 dev eth1 table 7 src 10.0.0.2 metric 20 mtu 1400 advmss 1360"}},
      // The default route in main is replaced, then added again (it exists).
      {"0.0.0.0:0.0.0.0:192.168.1.254:0:any:0:0", {"default via 192.168.1.254 dev br0"}},
      // With flag 4 only table 100 gets it; main keeps no default route.
      {"0.0.0.0:0.0.0.0:192.168.1.254:0:any:0:4:::100",
       {"default via 192.168.1.254 dev br0 table 100"}},
      {"0.0.0.0:0.0.0.0:0.0.0.0:0:br0", {}},
      // Hostile and over-long entries add nothing, not even a cut-down route.
      {"10.3.0.0:255.255.0.0:192.168.1.254:0:$(touch${IFS}/tmp/pwn)", {}},
      {"10.3.0.0:255.255.0.0:192.168.1.254;touch${IFS}/tmp/pwn:0:any", {}},
      {"10.3.0.0:255.255.0.0:192.168.1.254:0:any:0:4:::100`touch${IFS}/tmp/pwn`", {}},
      {long_entry.c_str(), {}},
      {"10.5.0.0:255.255.0.0:10.0.0.1:0:eth1:0:4:::1000000000000", {}},
  };
  for (const route_case &c : cases) {
    auto before = routes();
    nvram_set("static_route", c.entry);
    set_routes();
    auto after = routes();
    EXPECT_EQ(minus(after, before), c.added) << c.entry;
    // A run may not drop or rewrite a route that was already there, so the reverse difference has
    // to be empty.
    EXPECT_EQ(minus(before, after), std::set<std::string>{}) << c.entry;
    // Hands each added line back to "ip route del" word by word. The line carries its own "table
    // 100" where there is one, so the deletion hits the right table.
    for (const std::string &line : minus(after, before)) {
      std::vector<std::string> argv{"ip", "route", "del"};
      std::istringstream in(line);
      for (std::string w; in >> w;) argv.push_back(w);
      cmd(argv);
    }
  }
  // Had a shell seen one of the hostile fields, this file would exist. They write ${IFS} for the
  // blank because a real space would split the entry in two.
  EXPECT_FALSE(fs::exists("/tmp/pwn"));
}

// The middle entry is refused for its device "eth1;x", and the neighbours on both sides must still
// be installed.
TEST_F(SetRoutes, ManyEntriesOneBad) {
  nvram_set("static_route",
            "10.1.0.0:255.255.0.0:192.168.1.254:0:any 10.2.0.0:255.255.0.0:10.0.0.1:0:eth1;x "
            "10.3.0.0:255.255.0.0:10.0.0.1:0:eth1");
  auto before = routes();
  set_routes();
  EXPECT_EQ(minus(routes(), before),
            (std::set<std::string>{"10.1.0.0/16 via 192.168.1.254 dev br0",
                                   "10.3.0.0/16 via 10.0.0.1 dev eth1"}));
}

struct gateway_case {
  const char *lan_gateway;
  const char *wan_proto;
  const char *wan_gateway;
  const char *pptp_get_ip;
  const char *want;  // the main table's default route afterwards
};

TEST_F(SetRoutes, DefaultRouteFromTheGateways) {
  const gateway_case cases[] = {
      {"192.168.1.254", "dhcp", "10.0.0.1", nullptr, "default via 10.0.0.1 dev eth1"},
      {"192.168.1.254", "disabled", "10.0.0.1", nullptr, "default via 192.168.1.254 dev br0"},
      {"192.168.1.254", "dhcp", "0.0.0.0", nullptr, "default via 192.168.1.254 dev br0"},
      {"0.0.0.0", "pptp", "10.0.0.1", "10.0.0.9", "default via 10.0.0.9 dev eth1"},
      // No gateway: the device route that is there stays.
      {"0.0.0.0", "disabled", "10.0.0.1", nullptr, "default dev eth1 scope link"},
      {"", "dhcp", "", nullptr, "default dev eth1 scope link"},
      {nullptr, "static", nullptr, nullptr, "default dev eth1 scope link"},
      {"192.168.1.254;reboot", "dhcp", "10.0.0.1 ", nullptr, "default dev eth1 scope link"},
  };
  for (const gateway_case &c : cases) {
    // Puts back the device route that the rows without a gateway expect to survive, whatever
    // default the previous row left.
    cmd({"ip", "route", "replace", "default", "dev", "eth1"});
    // set() skips nullptr values, so without this a row would inherit the gateways of the row
    // before it.
    for (const char *k : {"lan_gateway", "wan_gateway", "pptp_get_ip"}) nvram_unset(k);
    set({{"lan_gateway", c.lan_gateway}, {"wan_proto", c.wan_proto},
         {"wan_gateway", c.wan_gateway}, {"pptp_get_ip", c.pptp_get_ip}});
    set_routes();
    EXPECT_EQ(lines_of(cmd({"ip", "-4", "route", "show", "default"})),
              std::set<std::string>{c.want})
        << (c.lan_gateway ? c.lan_gateway : "(unset)") << " " << c.wan_proto;
  }
}

struct rule_case {
  const char *entry;
  std::set<std::string> added;
};

TEST_F(SetRoutes, PolicyRulesTable) {
  const std::string long_entry = "82:10.0.0.0/8::::::" + std::string(600, '1');
  // The first field is a hex mask of the fields in use. 82 is 80 (table) plus 2 (from), and 83
  // adds 1, which negates the rule. 828A is 8000 (oif), 200 (iif), 80, 8 (priority) and 2; its
  // priority field is blank, so nothing is added for it.
  const rule_case cases[] = {
      {"6:10.0.0.0/8:1.2.3.4", {"from 10.0.0.0/8 to 1.2.3.4 lookup main"}},
      {"0:10.0.0.0/8:1.2.3.4", {}},
      {"82:10.0.0.0/8::::::100", {"from 10.0.0.0/8 lookup 100"}},
      {"83:10.0.0.0/8::::::100", {"not from 10.0.0.0/8 lookup 100"}},
      {"828A:all::::::100::br0::::::eth1", {"from all iif br0 oif eth1 lookup 100"}},
      {"A2:all::::0x20/0xff::100", {"from all fwmark 0x20/0xff lookup 100"}},
      {"7082:all::::::100:::::tcp:1000-2000:80",
       {"from all ipproto tcp sport 1000-2000 dport 80 lookup 100"}},
      {"88A:all::50::::::::blackhole", {"from all blackhole"}},
      // Hostile and over-long entries add nothing.
      {"82:$(touch${IFS}/tmp/pwn)::::::100", {}},
      {"82:10.0.0.0/8::::::100;touch${IFS}/tmp/pwn", {}},
      {long_entry.c_str(), {}},
  };
  for (const rule_case &c : cases) {
    auto before = rules();
    nvram_set("pbr_rule", c.entry);
    set_routes();
    set_routes();  // again: a rule is never there twice
    auto after = rules();
    auto added = minus(after, before);
    EXPECT_EQ(added, c.added) << c.entry;
    EXPECT_EQ(after.size(), before.size() + c.added.size()) << c.entry;
    // What the configuration interface does on a change: the old list goes
    // to /tmp/pbr_old and is taken away on the next run.
    sandbox::write_file("/tmp/pbr_old", c.entry);
    // With pbr_rule empty, /tmp/pbr_old is the only thing that tells the run which rule to remove.
    nvram_set("pbr_rule", "");
    set_routes();
    EXPECT_EQ(rules(), before) << c.entry;
    EXPECT_FALSE(fs::exists("/tmp/pbr_old"));
  }
  EXPECT_FALSE(fs::exists("/tmp/pwn"));
}

TEST_F(SetRoutes, RouteScriptsRunOnlyWhenRootOwnsThem) {
  struct c {
    const char *what;
    void (*make)(const char *path);
    bool runs;
  };
  const c cases[] = {
      {"root file", [](const char *p) { sandbox::write_file(p, "touch /tmp/ran\n"); }, true},
      {"group-writable",
       [](const char *p) {
         sandbox::write_file(p, "touch /tmp/ran\n");
         // Content and owner match the accepted row, so the group write bit alone must cause the
         // refusal.
         chmod(p, 0664);
       },
       false},
      {"other owner",
       [](const char *p) {
         sandbox::write_file(p, "touch /tmp/ran\n");
         // ASSERT_EQ returns from the lambda only, so after a failure here the loop still goes on
         // with this case.
         ASSERT_EQ(chown(p, 1000, 1000), 0);
       },
       false},
      {"symlink",
       [](const char *p) {
         // The target is written just like the accepted script, so what gets refused is the link
         // itself.
         sandbox::write_file("/tmp/real-script", "touch /tmp/ran\n");
         fs::create_symlink("/tmp/real-script", p);
       },
       false},
  };
  for (const char *path : {"/tmp/tvrouting", "/tmp/udhcpstaticroutes"}) {
    for (const c &k : cases) {
      // A marker left by an earlier case would look like a script that ran.
      fs::remove("/tmp/ran");
      fs::remove("/tmp/real-script");
      fs::remove(path);
      k.make(path);
      set_routes();
      EXPECT_EQ(fs::exists("/tmp/ran"), k.runs) << path << ": " << k.what;
      fs::remove(path);
    }
  }
}

struct timed_call {
  std::string line;
  int timeout;
};
// Kept outside the test because the hook has no context argument through which to pass results
// back.
std::vector<timed_call> timed_calls;

// Starts nothing and reports success, with pid 0 for a caller that asks for one, so the code under
// test carries on to its next command.
int record_timed(const argv_t &argv, const char *, int timeout, pid_t *ppid) {
  std::string line;
  for (const std::string &a : argv) line += (line.empty() ? "" : " ") + a;
  timed_calls.push_back({line, timeout});
  if (ppid) *ppid = 0;
  return 0;
}

TEST_F(SetRoutes, RouteScriptsRunWithATimeLimit) {
  for (const char *path : {"/tmp/tvrouting", "/tmp/udhcpstaticroutes"})
    ASSERT_TRUE(sandbox::write_file(path, "true\n"));
  timed_calls.clear();
  platform_hooks().run = record_timed;
  // Called directly, since a hook set in this process would not reach a service program run on its
  // own.
  start_set_routes();
  platform_hooks().run = nullptr;
  std::vector<std::string> scripts;
  for (const timed_call &c : timed_calls) {
    // Other recorded commands are passed over; only the scripts handed to sh must carry a limit.
    if (!c.line.starts_with("sh ")) continue;
    scripts.push_back(c.line);
    EXPECT_GT(c.timeout, 0) << c.line;
  }
  EXPECT_EQ(scripts, (std::vector<std::string>{"sh /tmp/tvrouting", "sh /tmp/udhcpstaticroutes"}));
}

}  // namespace
