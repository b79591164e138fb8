// The boot-time fix-ups and migrations of the store, and the factory reset,
// on a fresh store each time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

using kv = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

// Gives each test an empty store to fill with set_all, run one boot function on, and check with
// expect_all or direct reads. SetUp runs once per test, so tests that loop over unrelated rows
// call fresh_nvram_dirs themselves. No runner hook is set here, unlike in the boot tests, so
// programs can really run.
class Fixups : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
  // Entries without a value are skipped and nothing is removed, so "unset" holds only on a fresh
  // store. A failed write ends the helper, not the test that called it.
  void set_all(const kv &m) {
    for (const auto &[k, v] : m)
      if (v) { ASSERT_EQ(nvram_set(k, *v), 0) << k; }
  }
  void expect_all(const kv &m) {
    // A missing value demands that the key is absent, while "" demands a key that is present and
    // empty, as for wan_get_dns.
    for (const auto &[k, v] : m) { EXPECT_EQ(nvram_get(k), v) << k; }
  }
};

// The second map lists only the keys that matter to the case; keys outside it may change without
// failing the test.
struct migration_case {
  const char *what;
  kv before;
  kv after;
};

// Runs start_nvram on stores of different versions. A store at 4 gains block_multicast and one at
// 5 does not, so that step belongs to the older version only, and both end at 10. Clearing
// run-time state and fixing old value forms also happen at 10, so they do not depend on a
// migration.
TEST_F(Fixups, MigrationsAndValueFixes) {
  // Renaming goes by whole names: ath0.1 becomes wlan0.1, but "ath1.2.3", "athx" and battery1 stay
  // as they are. A bridge port with three fields is filled up to six, so br1>ath0>50 becomes
  // br1>wlan0>50>0>1>100, while one that already has six is kept.
  const migration_case cases[] = {
      {"ath keys renamed, values unchanged",
       {{"nvram_ver", "4"}, {"ath0_ssid", "home"}, {"bat_ath1_x", "y"}, {"battery1", "full"}},
       {{"wlan0_ssid", "home"}, {"ath0_ssid", std::nullopt}, {"bat_wlan1_x", "y"},
        {"battery1", "full"}, {"nvram_ver", "10"}, {"block_multicast", "1"}}},
      {"interface names in values renamed",
       {{"nvram_ver", "4"}, {"wl_ifaces", "ath0 ath1 ath0.1 eth0"}},
       {{"wl_ifaces", "wlan0 wlan1 wlan0.1 eth0"}}},
      {"a passphrase or SSID holding ath1 is left alone",
       {{"nvram_ver", "4"}, {"ath0_wpa_psk", "ath1secret"}, {"wlan1_ssid", "my ath1x net ath"},
        {"odd", "ath1. ath.1 ath1.2.3 athx"}},
       {{"wlan0_wpa_psk", "ath1secret"}, {"wlan1_ssid", "my ath1x net ath"},
        {"odd", "ath1. ath.1 ath1.2.3 athx"}}},
      {"bridge ports get their new fields",
       {{"nvram_ver", "4"}, {"bridgesif", "br1>ath0>50 br2>eth1>10>2>0>20"}},
       {{"bridgesif", "br1>wlan0>50>0>1>100 br2>eth1>10>2>0>20"}}},
      {"interface fields of the other lists",
       {{"nvram_ver", "4"},
        {"vlan_tags", "ath0>5>1"},
        {"static_route", "10.0.0.0:255.0.0.0:1.2.3.4:1:ath1:"},
        {"mdhcpd", "ath0.1>On>100>50>3600"},
        {"olsrd_interfaces", "ath0>1>2>3>4>5>6>7>8>9"}},
       {{"vlan_tags", "wlan0>5>1"},
        {"static_route", "10.0.0.0:255.0.0.0:1.2.3.4:1:wlan1:"},
        {"mdhcpd", "wlan0.1>On>100>50>3600"},
        {"olsrd_interfaces", "wlan0>1>2>3>4>5>6>7>8>9"}}},
      {"port VLAN numbers to 6, then the lists go at 10",
       {{"nvram_ver", "5"}, {"port1vlans", "0 1 18 16"}, {"vlans", "1"}},
       {{"port1vlans", std::nullopt}, {"portvlan_count", "16"},
        {"portvlanlist", "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"}, {"vlans", "0"},
        {"wifi_display", "wlan0"}, {"nvram_ver", "10"}, {"block_multicast", std::nullopt}}},
      {"an unset version runs every migration",
       {{"ath2_mode", "ap"}},
       {{"wlan2_mode", "ap"}, {"nvram_ver", "10"}, {"block_multicast", "1"}, {"vlans", "0"}}},
      {"a store at 10 is not migrated",
       {{"nvram_ver", "10"}, {"ath0_ssid", "x"}, {"port2vlans", "1 2"}, {"vlans", "1"}},
       {{"ath0_ssid", "x"}, {"port2vlans", "1 2"}, {"vlans", "1"}, {"wifi_display", std::nullopt}}},
      {"run-time state cleared",
       {{"nvram_ver", "10"}, {"wl0_hwaddr", "x"}, {"action_service", "lan"}, {"wan_get_dns", "1.1.1.1"},
        {"forward_port0", "a"}, {"forward_port999", "b"}, {"forward_cur", "7"}, {"tod3_enabled", "1"},
        {"filter_services7", "x"}, {"wan_3g_mode", "x"}, {"lasthour", "2"}},
       {{"wl0_hwaddr", std::nullopt}, {"action_service", std::nullopt}, {"wan_get_dns", ""},
        {"forward_port0", std::nullopt}, {"forward_port999", std::nullopt}, {"forward_cur", "0"},
        {"tod3_enabled", std::nullopt}, {"filter_services7", std::nullopt}, {"wan_3g_mode", std::nullopt},
        {"lasthour", std::nullopt}, {"filter_id", "1"}, {"dist_type", "std"}, {"auth_time", "0"},
        {"hopdwell", "1000"}, {"hopseq", "0"}}},
      {"old value forms",
       {{"nvram_ver", "10"}, {"svqos_port2bw", "full"}, {"svqos_port3bw", "1000"},
        {"openvpn_lzo", "0"}, {"openvpncl_lzo", "1"}, {"hopseq", "3"}, {"hopdwell", "50"}},
       {{"svqos_port2bw", "FULL"}, {"svqos_port3bw", "1000"}, {"openvpn_lzo", "no"},
        {"openvpncl_lzo", "adaptive"}, {"hopseq", "3"}, {"hopdwell", "50"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The row before has left nvram_ver at 10, and with that value the migrations of this row
    // would be skipped.
    sandbox::fresh_nvram_dirs();
    set_all(c.before);
    start_nvram();
    expect_all(c.after);
  }
}

// codel, fq_codel, pie and sfq are kept; every other value, the empty one included, becomes sfq.
TEST_F(Fixups, QueueingDisciplineNames) {
  // fq_codel_fast begins with an accepted name and must still become sfq, so a comparison by
  // prefix would be wrong here.
  const std::pair<const char *, const char *> rows[] = {
      {"codel", "codel"}, {"fq_codel", "fq_codel"}, {"pie", "pie"},   {"fq_codel_fast", "sfq"},
      {"cake", "sfq"},    {"sfq", "sfq"},           {"", "sfq"},      {"bogus", "sfq"},
  };
  // At version 10 no migration runs, which shows that this fix is applied on every call. One store
  // is enough for all rows, as each overwrites the same key.
  ASSERT_EQ(nvram_set("nvram_ver", "10"), 0);
  for (const auto &[in, out] : rows) {
    SCOPED_TRACE(in);
    ASSERT_EQ(nvram_set("svqos_aqd", in), 0);
    start_nvram();
    EXPECT_EQ(nvram_safe_get("svqos_aqd"), out);
  }
}

// A full entry has six words in svqos_macs and five in svqos_ips, each closed by "|". Missing
// words at the end are filled with 0, so "a b c d e |" before another entry becomes "a b c d e 0
// |".
TEST_F(Fixups, QosListsRebuilt) {
  struct row {
    const char *key, *in, *out;
  };
  // Four words in svqos_macs are filled up when another entry follows but dropped when they stand
  // alone. Entries naming hostapd or pppd are taken out of svqos_macs, whereas svqos_ips keeps its
  // hostapd entry.
  const row rows[] = {
      {"svqos_macs", "m1 m2 m3 m4 |", ""},
      {"svqos_macs", "a b c d e f |", "a b c d e f |"},
      {"svqos_macs", "a b c d e | g h i j k l |", "a b c d e 0 | g h i j k l |"},
      {"svqos_macs", "a b c d | g h i j k l |", "a b c d 0 0 | g h i j k l |"},
      {"svqos_macs", "a b c hostapd e f | g h i pppd k l | m n o p q r |", "m n o p q r |"},
      // A short entry in the middle ends the rebuild; what came before stays.
      {"svqos_macs", "a b c d e f | x | m n o p q r |", "a b c d e f |"},
      {"svqos_ips", "1.2.3.4 b c d e |", "1.2.3.4 b c d e |"},
      {"svqos_ips", "1.2.3.4 b c | 5.6.7.8 f g h i |", "1.2.3.4 b c 0 0 | 5.6.7.8 f g h i |"},
      {"svqos_ips", "1.2.3.4 b c hostapd |", "1.2.3.4 b c hostapd 0 |"},
      {"svqos_ips", "a b |", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.key) + " = " + r.in);
    sandbox::fresh_nvram_dirs();
    ASSERT_EQ(nvram_set("nvram_ver", "10"), 0);
    ASSERT_EQ(nvram_set(r.key, r.in), 0);
    start_nvram();
    EXPECT_EQ(nvram_safe_get(r.key), r.out);
  }
}

// ---- restore_defaults ----------------------------------------------------------

TEST_F(Fixups, FullResetTriggers) {
  struct row {
    const char *what;
    kv before;
    bool full;
  };
  // Each cause is enough alone: no router_name, sv_restore_defaults at "1", or product_name
  // INSPECTION. The row without a router name shows that a reset flag of "0" does not prevent the
  // reset.
  const row rows[] = {
      {"empty store", {}, true},
      {"kept store", {{"router_name", "r"}, {"sv_restore_defaults", "0"}}, false},
      {"reset asked", {{"router_name", "r"}, {"sv_restore_defaults", "1"}}, true},
      {"inspection", {{"router_name", "r"}, {"product_name", "INSPECTION"}}, true},
      {"no router name", {{"sv_restore_defaults", "0"}, {"lan_ipaddr", "10.1.1.1"}}, true},
      {"other product", {{"router_name", "r"}, {"product_name", "X"}}, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    sandbox::fresh_nvram_dirs();
    set_all(r.before);
    // The factory settings have no such key, so whether it survives tells a full reset from a mere
    // filling of gaps.
    ASSERT_EQ(nvram_set("mine", "kept"), 0);
    start_restore_defaults();
    EXPECT_EQ(nvram_exists("mine"), !r.full);
    EXPECT_TRUE(nvram_exists("router_name"));
    // The value that asks for the reset must not outlast it, or the next boot would reset the
    // store again.
    EXPECT_FALSE(nvram_exists("product_name") && nvram_match("product_name", "INSPECTION"));
    if (r.full) { EXPECT_EQ(nvram_safe_get("lan_ipaddr"), "192.168.1.1"); }
    // Both state flags are back at 0 after every run, whether the store was kept or reset.
    EXPECT_EQ(nvram_safe_get("sysup"), "0");
    EXPECT_EQ(nvram_safe_get("wanup"), "0");
  }
}

// Shows the different treatments on a kept store: present keys keep their values, missing ones get
// the default, and shutdown is removed.
TEST_F(Fixups, KeptStoreOnlyGainsMissingKeysAndOverridesWin) {
  set_all({{"router_name", "mine"}, {"usb_mntpoint", "disk"}, {"lan_ifnames", "eth9"},
           {"shutdown", "1"}, {"clkfreq", "800,400"}});
  start_restore_defaults();
  EXPECT_EQ(nvram_safe_get("router_name"), "mine");
  EXPECT_EQ(nvram_safe_get("usb_mntpoint"), "disk");
  EXPECT_EQ(nvram_safe_get("lan_ifnames"), "eth9") << "an existing key keeps its value";
  EXPECT_EQ(nvram_safe_get("wan_ifname"), "ixp1");
  EXPECT_EQ(nvram_safe_get("tcp_congestion_control"), "westwood") << "a missing key is added";
  EXPECT_FALSE(nvram_exists("shutdown"));
  // Taken from the part of clkfreq before the comma: "800,400" gives 800.
  EXPECT_EQ(nvram_safe_get("overclocking"), "800");
}

// A user name of "admin" or an empty one is replaced together with its password. A name already in
// hashed form leaves the password as it was.
TEST_F(Fixups, AdminUserGetsTheFactoryCredentials) {
  for (const char *user : {"admin", ""}) {
    SCOPED_TRACE(user);
    sandbox::fresh_nvram_dirs();
    set_all({{"router_name", "r"}, {"http_username", user}, {"http_passwd", "$1$x$y"}});
    start_restore_defaults();
    std::string u = nvram_safe_get("http_username");
    // An MD5 crypt string with a full salt has 34 characters: 3 for "$1$", 8 of salt, one "$" and
    // 22 of hash.
    EXPECT_TRUE(u.starts_with("$1$") && u.size() == 34) << u;
    std::string p = nvram_safe_get("http_passwd");
    EXPECT_TRUE(p.starts_with("$1$") && p.size() == 34) << p;
  }
  sandbox::fresh_nvram_dirs();
  // This name has the full 34 characters, and the password is short on purpose: it must come back
  // unchanged, not be replaced for its odd form.
  set_all({{"router_name", "r"}, {"http_username", "$1$abcdefgh$0123456789012345678901"},
           {"http_passwd", "$1$x$y"}});
  start_restore_defaults();
  EXPECT_EQ(nvram_safe_get("http_passwd"), "$1$x$y");
}

TEST_F(Fixups, DhcpStartBecomesAnAddressOnlyForALastOctet) {
  struct row {
    const char *lan, *start, *out;
  };
  // The other rows must pass through unchanged: an empty start, one with a letter in it, a full
  // address, and a number for which the LAN address is empty or not an address.
  const row rows[] = {
      {"192.168.7.1", "100", "192.168.7.100"}, {"192.168.7.1", "5", "192.168.7.5"},
      {"192.168.7.1", "", ""},                 {"192.168.7.1", "1a", "1a"},
      {"192.168.7.1", "192.168.7.50", "192.168.7.50"},
      {"", "100", "100"},                      {"bad", "100", "100"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.lan) + " / " + r.start);
    sandbox::fresh_nvram_dirs();
    set_all({{"router_name", "r"}, {"lan_ipaddr", r.lan}, {"dhcp_start", r.start}});
    start_restore_defaults();
    EXPECT_EQ(nvram_safe_get("dhcp_start"), r.out);
  }
}

// The script is really executed, and its file is read directly after the call without waiting, so
// the call must not return before the script is done.
TEST_F(Fixups, ScriptsOfThePfKindRun) {
  ASSERT_TRUE(sandbox::write_file("/tmp/etc/config/mark.pf", "echo ran > /tmp/pf.ran\n"));
  set_all({{"router_name", "r"}});
  start_restore_defaults();
  EXPECT_EQ(sandbox::read_file("/tmp/pf.ran").value_or(""), "ran\n");
}

TEST_F(Fixups, RadioKeysOfAbsentRadiosAreNotAdded) {
  // No /sys/class/ieee80211 in the sandbox: no radio.
  start_restore_defaults();
  // The store began empty, so the whole set of defaults has just been added and this loop sees
  // each key that was written.
  for (const auto &[k, v] : nvram_getall()) {
    EXPECT_FALSE(k.starts_with("wl1_")) << k;
    EXPECT_FALSE(k.starts_with("wl2_")) << k;
  }
}

// The same store would be kept by start_restore_defaults, as it has a router name and no reset
// request; start_defaults asks no such question and wipes it.
TEST_F(Fixups, FactoryDefaultsReplaceTheWholeStore) {
  set_all({{"mine", "x"}, {"router_name", "r"}});
  start_defaults();
  EXPECT_FALSE(nvram_exists("mine"));
  EXPECT_EQ(nvram_safe_get("router_name"), "korvan");
  // The new store is marked as current, so the next start_nvram runs no migration on it.
  EXPECT_EQ(nvram_safe_get("nvram_ver"), "10");
}

}  // namespace
