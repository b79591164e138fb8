// start_lan and stop_lan on veth pairs named like the board's ports, read
// back with `ip -d link`, `bridge link`, `ip addr`, `ip route` and sysfs.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "lan/lan_support.h"
#include "network/lan/lan.h"
#include "platform/board.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

using namespace lantest;
namespace fs = std::filesystem;

// Like the rows of the layout table, but members are the ports really found in br0, so the WAN
// port is missing from them.
struct member_case {
  const char *name;
  const char *brand;
  const char *proto;
  const char *wlan0_mode;
  const char *wan_ifname2;
  const char *members;  // in br0 afterwards
  const char *wan;      // wan_ifname
};

class StartLanMembers : public LanSandbox, public ::testing::WithParamInterface<member_case> {};

TEST_P(StartLanMembers, BridgeHoldsTheMembersAndLeavesOutTheWanPort) {
  const member_case &c = GetParam();
  // Just the four wired ports exist. The radios and ofdm are in lan_ifnames too, but without a
  // device they can not join br0.
  for (const char *port : {"ixp0", "ixp1", "eth0", "eth1"}) add_port(port);
  set({{"router_brand", c.brand}, {"wan_proto", c.proto}, {"wlan0_mode", c.wlan0_mode},
       {"wan_ifname2", c.wan_ifname2}, {"lan_ipaddr", "192.168.1.1"},
       {"lan_netmask", "255.255.255.0"}, {"lan_gateway", "0.0.0.0"}});

  auto r = service({"lan", "start"});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(bridge_ports("br0"), words(c.members));
  std::string link = cmd({"ip", "-d", "link", "show", "br0"});
  // ip prints these words for devices of type bridge, so this also proves what kind of device br0
  // is.
  EXPECT_TRUE(has(link, "bridge forward_delay")) << link;
  EXPECT_TRUE(has(link, "state UP") || has(link, ",UP")) << link;
  // An empty name means no WAN port was chosen, and there is no device to look at.
  if (*c.wan) {
    EXPECT_FALSE(has(cmd({"ip", "-d", "link", "show", c.wan}), "master br0"));
  }

  EXPECT_EQ(nvram_safe_get("lan_ifname"), "br0");
  EXPECT_EQ(nvram_safe_get("wan_ifname"), c.wan);
  EXPECT_EQ(nvram_safe_get("wan_ifnames"), c.wan);
  EXPECT_EQ(nvram_safe_get("lan_ifnames"),
            std::string(c.brand ? "ixp0 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"
                                : "ixp0 ixp1 eth0 eth1 wlan0 wlan1 wlan2 wlan3 ofdm"));

  // ead is given every wired port that exists, the WAN port too.
  auto ead = sandbox::standin_calls("ead");
  // One process serves all the ports, with one -d for each.
  ASSERT_EQ(ead.size(), 1u);
  // Built from the stored list. On board 10511 ixp1 exists as a device but is not in the list, so
  // the result is "-d ixp0 -d eth0 -d eth1 -B".
  std::string want_ead;
  for (const char *port : {"ixp0", "ixp1", "eth0", "eth1"})
    if (has(nvram_safe_get("lan_ifnames"), port)) want_ead += std::string("-d ") + port + " ";
  EXPECT_EQ(ead[0].args(), want_ead + "-B");
}

// Where the WAN port is empty, all the board's wired ports end up in the bridge: generic_disabled
// keeps eth1 although wan_ifname2 names it. In the 10511 rows ixp1 stays out because that board's
// list does not have it.
INSTANTIATE_TEST_SUITE_P(
    Table, StartLanMembers,
    ::testing::Values(
        member_case{"generic_dhcp", nullptr, "dhcp", nullptr, nullptr, "ixp0 eth0 eth1", "ixp1"},
        member_case{"b10511_dhcp", "10511", "dhcp", nullptr, nullptr, "eth0 eth1", "ixp0"},
        member_case{"generic_disabled", nullptr, "disabled", nullptr, "eth1",
                    "ixp0 ixp1 eth0 eth1", ""},
        member_case{"b10511_3g", "10511", "3g", nullptr, nullptr, "ixp0 eth0 eth1", ""},
        member_case{"generic_station", nullptr, "dhcp", "sta", nullptr, "ixp0 ixp1 eth0 eth1",
                    ""},
        member_case{"b10511_client_bridge", "10511", "static", "wet", "eth0", "ixp0 eth0 eth1",
                    ""},
        member_case{"generic_wan_ifname2", nullptr, "pppoe", "ap", "eth1", "ixp0 ixp1 eth0",
                    "eth1"},
        member_case{"b10511_wan_ifname2", "10511", "dhcp", nullptr, "eth1", "ixp0 eth0", "eth1"}),
    [](const auto &info) { return std::string(info.param.name); });

// With these ports and no router_brand, ixp1 becomes the WAN port, and br0 holds ixp0 and eth0.
class StartLan : public LanSandbox {
 protected:
  void SetUp() override {
    LanSandbox::SetUp();
    for (const char *port : {"ixp0", "ixp1", "eth0"}) add_port(port);
    set({{"wan_proto", "dhcp"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
         {"wan_hostname", "gw"}, {"lan_domain", "home"}});
  }
  // Gives an empty string when there is no default route, which the tests compare against.
  std::string default_route() { return cmd({"ip", "-4", "route", "show", "default"}); }
};

TEST_F(StartLan, AddressMacLoopbackAndHostTable) {
  set({{"lan_gateway", "0.0.0.0"}, {"lan_hwaddr", "02:11:22:33:44:55"}, {"lan_stp", "1"},
       {"eth0_mtu", "1400"}, {"eth0_txq", "500"}, {"eth0_hwaddr", "02:aa:bb:cc:dd:01"}});
  ASSERT_EQ(service({"lan", "start"}).status, 0);

  std::string addr = cmd({"ip", "-4", "-o", "addr", "show", "dev", "br0"});
  EXPECT_TRUE(has(addr, "inet 192.168.1.1/24")) << addr;
  EXPECT_EQ(lower(sysfs("br0/address")), "02:11:22:33:44:55");
  EXPECT_EQ(sysfs("br0/bridge/stp_state"), "1");
  // There is no bridges entry, so the default times apply: 15 s and 20 s, in hundredths of a
  // second.
  EXPECT_EQ(sysfs("br0/bridge/forward_delay"), "1500");
  EXPECT_EQ(sysfs("br0/bridge/max_age"), "2000");
  EXPECT_EQ(sysfs("eth0/mtu"), "1400");
  EXPECT_EQ(sysfs("eth0/tx_queue_len"), "500");
  EXPECT_EQ(lower(sysfs("eth0/address")), "02:aa:bb:cc:dd:01");
  // ixp0 has no ixp0_mtu key, so the value set for eth0 must not have spread to it.
  EXPECT_EQ(sysfs("ixp0/mtu"), "1500");
  // With 0 here, frames that are merely bridged between LAN ports do not pass through the packet
  // filter tables.
  for (const char *f : {"arptables", "ip6tables", "iptables"})
    EXPECT_EQ(trim(sandbox::read_file(std::string("/proc/sys/net/bridge/bridge-nf-call-") + f)
                       .value_or("<missing>")),
              "0")
        << f;

  std::string lo = cmd({"ip", "-4", "-o", "addr", "show", "dev", "lo"});
  EXPECT_TRUE(has(lo, "inet 127.0.0.1/8")) << lo;
  EXPECT_TRUE(has(cmd({"ip", "link", "show", "lo"}), "UP"));
  EXPECT_EQ(default_route(), "");

  // The router is listed twice, by bare name and with lan_domain added, both with the LAN address.
  EXPECT_EQ(sandbox::read_file("/tmp/hosts").value_or("<none>"),
            "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n192.168.1.1\tgw.home\n");
  // The base address came from ixp0, the bridge's from lan_hwaddr.
  EXPECT_EQ(lower(nvram_safe_get("et0macaddr")), lower(sysfs("ixp0/address")));
  EXPECT_EQ(nvram_safe_get("lan_hwaddr"), "02:11:22:33:44:55");
  auto grat = sandbox::standin_calls("gratarp");
  ASSERT_FALSE(grat.empty());
  // Other devices may have been announced before, so the last call is the one compared.
  EXPECT_EQ(grat.back().args(), "br0");
}

TEST_F(StartLan, AddressToolsReadTheLayout) {
  set({{"wan_ipaddr", "203.0.113.7"}});
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  auto mask = service({"getipmask", "main", "br0"});
  EXPECT_EQ(mask.status, 0);
  EXPECT_EQ(mask.out, "192.168.1.1/24");  // no line end: scripts use $(...)
  // Nothing set a WAN name here: ixp1 is the port that the LAN start chose and stored.
  EXPECT_EQ(service({"get_wanface", "main"}).out, "ixp1");
  EXPECT_EQ(service({"get_wanip", "main"}).out, "203.0.113.7");
  EXPECT_EQ(service({"getmask", "main", "255.255.252.0"}).out, "22");
  // The letter b asks for the broadcast address: /24 keeps 192.168.1 and fills the last byte with
  // ones.
  EXPECT_EQ(service({"ipfmt", "main", "b", "192.168.1.77/24"}).out, "192.168.1.255\n");
  auto bad = service({"ipfmt", "main", "q", "192.168.1.77/24"});
  // An unknown letter prints nothing, so a script can not take an error text for an address.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
}

// With no address stored, the start has to write back the one br0 really has, so that store and
// device agree.
TEST_F(StartLan, UnsetLanHwaddrSettlesToTheBridgeAddress) {
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  std::string mac = nvram_safe_get("lan_hwaddr");
  EXPECT_TRUE(mac_usable(mac)) << mac;
  EXPECT_EQ(lower(mac), lower(sysfs("br0/address")));
}

TEST_F(StartLan, DefaultRouteOnlyForARealGateway) {
  struct c {
    const char *gw;
    const char *want;
  };
  const c cases[] = {{"192.168.1.254", "default via 192.168.1.254 dev br0"},
                     {"0.0.0.0", ""},
                     {"", ""},
                     {"192.168.1.254;reboot", ""}};
  for (const c &k : cases) {
    nvram_set("lan_gateway", k.gw);
    ASSERT_EQ(service({"lan", "start"}).status, 0);
    // ip adds more text after the device name, so just the beginning is compared. For an empty
    // expectation that always matches, hence the exact check that follows.
    EXPECT_EQ(trim(default_route()).substr(0, std::string(k.want).size()), k.want) << k.gw;
    if (!*k.want) {
      EXPECT_EQ(default_route(), "") << k.gw;
    }
    // A route left over from this round would make the next row, which expects none, fail.
    cmd({"ip", "route", "flush", "table", "main", "exact", "0.0.0.0/0"});
    ASSERT_EQ(service({"lan", "stop"}).status, 0);
  }
}

TEST_F(StartLan, StationStoresTheWanAddress) {
  set({{"wlan0_mode", "sta"}, {"et0macaddr", "00:11:22:33:44:ff"}});
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  // One above et0macaddr, with the carry: the last byte ff becomes 00 and 44 becomes 45.
  EXPECT_EQ(nvram_safe_get("wan_hwaddr"), "00:11:22:33:45:00");
  EXPECT_EQ(nvram_safe_get("sta_ifname"), "wlan0");
  // A station reaches the WAN by radio, so no wired port is set aside, although ixp1 would be the
  // default.
  EXPECT_EQ(nvram_safe_get("wan_ifname"), "");
}

TEST_F(StartLan, UnbridgedMemberGetsItsOwnAddress) {
  set({{"eth0_bridged", "0"}, {"eth0_ipaddr", "10.9.0.1"}, {"eth0_netmask", "255.255.0.0"}});
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  // eth0_bridged=0 keeps eth0 out of br0, and the address keys with its name are used instead.
  EXPECT_EQ(bridge_ports("br0"), words("ixp0"));
  EXPECT_TRUE(has(cmd({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}), "inet 10.9.0.1/16"));
  // br0 is announced as well, so all the calls are searched for eth0.
  bool announced = false;
  for (const auto &call : sandbox::standin_calls("gratarp")) announced |= call.args() == "eth0";
  EXPECT_TRUE(announced);
}

// The store snapshot: every file of both store folders with its content.
std::map<std::string, std::string> store_files() {
  std::map<std::string, std::string> out;
  for (const char *env : {"NVRAM_WORK_DIR", "NVRAM_FLASH_DIR"}) {
    const char *dir = getenv(env);
    // A store folder may be unset or not there yet; it then adds nothing to the snapshot.
    if (!dir || !fs::exists(dir)) continue;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      struct stat st;
      stat(e.path().c_str(), &st);
      // The modification time, down to nanoseconds, is part of the value, so rewriting a file with
      // the same content also counts as a change.
      out[e.path()] = std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + ":" +
                      sandbox::read_file(e.path()).value_or("");
    }
  }
  return out;
}

// The first start may store what it worked out, such as the layout and addresses. A second start
// with the same settings finds those values in place and must leave the files untouched.
TEST_F(StartLan, SecondStartWritesNothingToTheStore) {
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  // The first start commits in the background: let that finish.
  ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("service").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(service({"lan", "stop"}).status, 0);
  auto before = store_files();
  // Two empty snapshots would be equal and prove nothing.
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  // Gives a commit running in the background time to reach the files before they are read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(store_files(), before);
}

TEST_F(StartLan, StopTakesItAllDown) {
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  // Makes sure there was something to take down.
  ASSERT_EQ(bridge_ports("br0"), words("ixp0 eth0"));
  ASSERT_EQ(service({"lan", "stop"}).status, 0);
  EXPECT_EQ(sysfs("br0/address"), "<missing>");
  EXPECT_EQ(bridge_ports("br0"), words(""));
  for (const char *port : {"ixp0", "eth0"}) {
    EXPECT_EQ(sysfs(std::string(port) + "/master"), "<missing>") << port;
    // Leaving the bridge is not enough: the ports themselves are set down as well.
    EXPECT_FALSE(has(cmd({"ip", "link", "show", port}), ",UP")) << port;
  }
}

// ---- The host table ------------------------------------------------------

using HostTable = LanSandbox;

// The first line for a name stays. A later one is dropped even with another address, so pc1 keeps
// 192.168.1.20. An entry without a name or an address is dropped too.
TEST_F(HostTable, NoDuplicatesAndNoDomainWhenEmpty) {
  set({{"router_name", "myrouter"}, {"lan_ipaddr", "192.168.1.1"}});
  // wan_hostname is not set, so router_name supplies the name. Without lan_domain there is no
  // second line for the router.
  write_hosts_file();
  EXPECT_EQ(sandbox::read_file("/tmp/hosts").value_or(""),
            "127.0.0.1\tlocalhost\n192.168.1.1\tmyrouter\n");
  append_host_entry("myrouter", "192.168.1.9", false);
  append_host_entry("localhost", "127.0.0.1", true);
  append_host_entry("pc1", "192.168.1.20", true);
  append_host_entry("pc1", "192.168.1.21", true);
  append_host_entry("", "192.168.1.22", true);
  append_host_entry("pc2", "", true);
  EXPECT_EQ(sandbox::read_file("/tmp/hosts").value_or(""),
            "127.0.0.1\tlocalhost\n192.168.1.1\tmyrouter\n192.168.1.20\tpc1\n");
}

// The bad names would break out of a shell command, add a field or line to the table, or look like
// an option. In these cases the whole entry is left out and not repaired.
TEST_F(HostTable, HostileNamesAddNothingAndRunNothing) {
  const char *hostile[] = {"x\";touch /tmp/pwn1;\"", "$(touch /tmp/pwn2)", "`touch /tmp/pwn3`",
                           "a\tb", "a\nb", "a b", "-x", "x;y"};
  for (const char *name : hostile) {
    nvram_set("wan_hostname", name);
    nvram_set("lan_ipaddr", "192.168.1.1");
    write_hosts_file();
    EXPECT_EQ(sandbox::read_file("/tmp/hosts").value_or(""), "127.0.0.1\tlocalhost\n") << name;
    append_host_entry(name, "192.168.1.5", true);
    // Here the name is good and the address is bad: its line break would smuggle in a second
    // entry.
    append_host_entry("ok", "1.2.3.4\n5.6.7.8\tevil", false);
    EXPECT_EQ(sandbox::read_file("/tmp/hosts").value_or(""), "127.0.0.1\tlocalhost\n") << name;
  }
  // The same names through the whole LAN start.
  add_port("eth0");
  nvram_set("router_name", "$(touch /tmp/pwn4)");
  nvram_set("wan_hostname", "");
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  // These files would exist if any of the names had reached a shell.
  for (const char *f : {"/tmp/pwn1", "/tmp/pwn2", "/tmp/pwn3", "/tmp/pwn4"})
    EXPECT_FALSE(fs::exists(f)) << f;
  // lan_ipaddr is still set from the loop, so it is the name that keeps the router out of the
  // table.
  EXPECT_EQ(sandbox::read_file("/tmp/hosts").value_or(""), "127.0.0.1\tlocalhost\n");
}

TEST_F(HostTable, ASymlinkAtThePathIsReplacedNotFollowed) {
  sandbox::write_file("/tmp/target", "keep\n");
  // The link is in place before the first write. Opening the path for writing would follow it and
  // overwrite the target.
  fs::create_symlink("/tmp/target", "/tmp/hosts");
  set({{"router_name", "gw"}, {"lan_ipaddr", "192.168.1.1"}});
  write_hosts_file();
  EXPECT_EQ(sandbox::read_file("/tmp/target").value_or(""), "keep\n");
  // The path now holds a regular file of its own.
  EXPECT_FALSE(fs::is_symlink("/tmp/hosts"));
  EXPECT_EQ(sandbox::read_file("/tmp/hosts").value_or(""),
            "127.0.0.1\tlocalhost\n192.168.1.1\tgw\n");
}

}  // namespace

// The table's reader: Debian's dnsmasq serving it, asked through the C
// library's resolver.
TEST_F(HostTable, DnsmasqServesIt) {
  ASSERT_TRUE(fs::exists("/usr/sbin/dnsmasq")) << "setup.sh installs dnsmasq";
  set({{"wan_hostname", "gw"}, {"lan_domain", "home"}, {"lan_ipaddr", "192.168.1.1"}});
  write_hosts_file();
  append_host_entry("pc1", "192.168.1.20", true);
  // Sends the resolver's questions to the dnsmasq started below.
  sandbox::write_file("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  pid_t pid = 0;
  // -k keeps dnsmasq in the foreground, so the pid stays that of the server and the kill at the
  // end reaches it. --no-hosts shuts out /etc/hosts, leaving /tmp/hosts as the table it serves.
  ASSERT_EQ(_evalpid({"dnsmasq", "-k", "--no-hosts", "--addn-hosts=/tmp/hosts", "--no-resolv",
                      "--listen-address=127.0.0.1", "--bind-interfaces", "-u", "root",
                      "--pid-file=/tmp/dnsmasq-test.pid"},
                     nullptr, 0, &pid),
            0);
  // getent prints the address first, so the text up to the first space is the answer. A name that
  // is not found gives an empty string.
  auto lookup = [](const std::string &name) {
    auto r = sandbox::run({"getent", "hosts", name});
    return r.status == 0 ? r.out.substr(0, r.out.find(' ')) : std::string();
  };
  // Repeated until the server is up; the lookups after it need no waiting.
  EXPECT_TRUE(sandbox::wait_until([&] { return lookup("gw.home") == "192.168.1.1"; }));
  EXPECT_EQ(lookup("gw"), "192.168.1.1");
  EXPECT_EQ(lookup("pc1.home"), "192.168.1.20");
  EXPECT_EQ(lookup("pc1"), "");  // only the full name was added
  kill(pid, SIGTERM);
}

// ---- The base address ------------------------------------------------------

namespace {

using BaseAddress = LanSandbox;

// et0macaddr is read from ixp0 and not borrowed from another port. br0 still has an address, and
// that one is stored as lan_hwaddr.
TEST_F(BaseAddress, NoIxp0LeavesEt0macaddrUnset) {
  add_port("eth0");
  set({{"wan_proto", "dhcp"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"}});
  ASSERT_EQ(service({"lan", "start"}).status, 0);
  EXPECT_EQ(nvram_safe_get("et0macaddr"), "");
  EXPECT_EQ(lower(nvram_safe_get("lan_hwaddr")), lower(sysfs("br0/address")));
}

struct repair_case {
  const char *name;
  const char *et0;
  const char *wl0;
  const char *want_et0;
  // Whether the event program is to be run, which happens just when the address was repaired.
  bool event;
};

// The repaired address is one below the radio's: 00:11:22:33:45:00 becomes 00:11:22:33:44:FF, with
// a borrow from 45. It takes a stored address without colons and a usable, non-zero radio address;
// otherwise et0macaddr stays as it was.
TEST_F(BaseAddress, Board15895RepairOnlyFromARealRadioAddress) {
  const repair_case cases[] = {
      {"repaired", "001122334455", "00:11:22:33:45:00", "00:11:22:33:44:FF", true},
      {"no_radio_address", "001122334455", "", "001122334455", false},
      {"garbage_radio_address", "001122334455", "x;reboot", "001122334455", false},
      {"zero_radio_address", "001122334455", "00:00:00:00:00:00", "001122334455", false},
      {"stored_with_colons", "00:11:22:33:44:55", "00:11:22:33:45:00", "00:11:22:33:44:55", false},
  };
  // set_lan_hwaddr is called directly here, without a LAN start that would have made the bridge.
  cmd({"ip", "link", "add", "br0", "type", "bridge"});
  for (const repair_case &c : cases) {
    // The log is counted below, so the event of the first row must not show up in the others.
    sandbox::clear_standin_log();
    nvram_clear();
    set({{"router_brand", "15895"}, {"et0macaddr", c.et0}, {"wl0_hwaddr", c.wl0},
         {"wan_hwaddr", "02:00:00:00:00:09"}});
    set_lan_hwaddr("br0");
    EXPECT_EQ(nvram_safe_get("et0macaddr"), c.want_et0) << c.name;
    EXPECT_EQ(sandbox::standin_calls("event").size(), c.event ? 1u : 0u) << c.name;
    if (c.event) {
      EXPECT_EQ(sandbox::standin_calls("event")[0].args(), "5 1 15");
      // The stored WAN address goes away together with the wrong base address.
      EXPECT_FALSE(nvram_exists("wan_hwaddr"));
      // The store was cleared and lan_hwaddr not set, so it comes from the repaired value, as does
      // the address of br0.
      EXPECT_EQ(nvram_safe_get("lan_hwaddr"), c.want_et0) << c.name;
      EXPECT_EQ(lower(sysfs("br0/address")), lower(c.want_et0)) << c.name;
    } else {
      // Without a repair the WAN address must survive.
      EXPECT_EQ(nvram_safe_get("wan_hwaddr"), "02:00:00:00:00:09") << c.name;
    }
  }
}

}  // namespace
