// The built-in service table: its rows, their order and the operations each
// row offers. Nothing here runs a handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "network/wan/wan.h"
#include "service/service.h"
#include "services/misc/misc.h"
#include "system/system.h"

namespace {

// Position matters here, since the order test compares row by row. The list also supplies the
// names for the group that has no names of its own, so a new row changes this list, one group size
// and the totals in the usage test.
const std::vector<std::string_view> expected_names = {
    "3g", "addpppoeconnected", "addpppoetime", "beep", "bonding", "bridgesif", "bridging",
    "check_bootfails", "check_sierradirectip", "check_sierrappp", "checkhostapd",
    "checkwanip", "chilli", "config_vlan", "configurewifi", "confirm_rollback", "conntrack", "crashtest",
    "cron", "ddns_success", "ddns", "deconfigurewifi", "defaults", "delpppoeconnected",
    "detectdrivers", "devinit", "devinit_arch", "dhcp6c_state", "dhcp6c", "dhcp6s", "dhcpc",
    "dhcpc_tv", "dhcpfwd", "disconnected_pppoe", "dns_clear_resolv", "restart_dns",
    "dnsmasq", "drivers", "drivers_net", "duallink", "filter", "filtersync", "firewall",
    "force_to_dial", "freeradius", "ftpsrv", "gen_radius_cert", "get_nfmark", "get_wanface",
    "get_wanip", "getbridge", "getipmask", "getmask", "gpio", "hb_connect", "hb_disconnect",
    "heartbeat_boot", "heartbeat_redial", "heartbeat", "hostapdwan", "hostname",
    "hotplug_block", "hotplug_net", "hotplug_usb", "httpd", "hwmon", "igmprt",
    "init_restart", "init_start", "init_stop", "ipdown", "ipfmt", "iptqueue", "ipup",
    "ipv6", "jffs2", "l2tp_boot", "l2tp_redial", "l2tp", "lan", "ledtracking",
    "loadfwmodules", "mesh_params", "mkfiles", "modules", "modules_wait", "notifier",
    "nstxd", "ntpc", "nvram", "olsrd", "openvpn", "openvpnserver", "openvpnserversys",
    "openvpnserverwan", "openvpn_wandone", "overclocking", "post_sysinit", "pppmodules",
    "pppoerelay", "pppoeserver", "pppoe", "pppoe_dual", "pptpd", "pptp", "process_monitor",
    "qos", "quagga_writememory", "radio_off", "radio_off_0", "radio_off_1", "radio_off_2",
    "radio_on", "radio_on_0", "radio_on_1", "radio_on_2", "radio_timer", "radvd", "redial",
    "reset_bootfails", "resetbutton", "restarthostapd", "restarthostapd_ifneeded",
    "restore_defaults", "run_rc_shutdown", "run_rc_startup", "run_rc_usb", "samba3",
    "ses_led_control", "set_routes", "setpasswd", "setportprio", "setup_vlans",
    "setuserpasswd", "sfe", "site_survey", "snmp", "splashd", "sshd", "stabridge",
    "supplicant", "sysctl_cleanup", "sysctl_config", "sysinit", "syslog", "telnetd",
    "ttraff", "upnp", "vhtcaps", "vifs", "vlantagging", "vncrepeater", "vpn_modules",
    "wan_boot", "wan_redial", "wan_service", "wanup", "wan", "watchdog", "wifi_drivers",
    "wifidog", "wland", "wlconf", "wol", "zebra"
};

// Which operations a row carries.
struct ops {
  // The field order is part of the contract: ops_of and the group patterns fill this struct by
  // position, so swapping two fields here would silently change what every pattern means.
  bool start, deps, proc, stop, main, restart;
};

// A null pointer in a row means the operation is not offered, so only presence is recorded and no
// handler is called.
ops ops_of(const service_entry &e) {
  return {e.start != nullptr, e.deps != nullptr, e.proc != nullptr,
          e.stop != nullptr,  e.main != nullptr, e.restart != nullptr};
}

// Turns the flags into words so that a mismatch prints as readable text. A row with stop and main
// gives "stop main ", with the trailing space on both sides of the comparison.
std::string describe(const ops &o) {
  std::string s;
  if (o.start) s += "start ";
  if (o.deps) s += "deps ";
  if (o.proc) s += "proc ";
  if (o.stop) s += "stop ";
  if (o.main) s += "main ";
  if (o.restart) s += "restart ";
  return s;
}

// The size is written down separately from the names, so an accidental addition or removal is
// caught even where the names are computed. Only one group may leave names empty, because two
// would both claim the same leftover rows.
struct group {
  const char *title;
  ops pattern;
  std::size_t size;
  std::vector<std::string_view> names;  // empty: every row not in another group
};

// start, deps, proc, stop, main, restart
const std::vector<group> groups = {
    {"start and stop",
     {true, false, false, true, false, false},
     62,
     {
         "bonding", "bridgesif", "bridging", "conntrack", "cron", "ddns", "dhcp6c",
         "dhcp6s", "dhcpfwd", "dns_clear_resolv", "drivers", "firewall", "force_to_dial",
         "gen_radius_cert", "heartbeat_boot", "heartbeat_redial", "hotplug_net",
         "hotplug_usb", "httpd", "hwmon", "igmprt", "iptqueue", "ipv6", "jffs2", "lan",
         "modules", "nstxd", "olsrd", "openvpn", "openvpnserver", "openvpnserversys",
         "openvpnserverwan", "pppmodules", "pppoerelay", "pppoeserver", "process_monitor",
         "qos", "radio_off", "radio_off_0", "radio_off_1", "radio_off_2", "radio_on",
         "radio_on_0", "radio_on_1", "radio_on_2", "radio_timer", "redial", "resetbutton",
         "run_rc_shutdown", "run_rc_startup", "run_rc_usb", "sfe", "splashd", "stabridge",
         "upnp", "vifs", "vlantagging", "watchdog", "wifidog", "wland", "wlconf", "zebra"
     }},
    {"start, stop and native restart",
     {true, false, false, true, false, true},
     4,
     {
         "dnsmasq", "freeradius", "radvd", "samba3"
     }},
    // The hotspot's tunnel hooks call back through its main.
    {"start, stop, main and native restart",
     {true, false, false, true, true, true},
     1,
     {
         "chilli"
     }},
    {"start, deps, proc and stop",
     {true, true, true, true, false, false},
     7,
     {
         "notifier", "sshd", "syslog", "telnetd", "ttraff", "vncrepeater", "wol"
     }},
    {"start, deps, proc, stop and native restart",
     {true, true, true, true, false, true},
     2,
     {
         "ftpsrv", "snmp"
     }},
    {"start, deps and stop",
     {true, true, false, true, false, false},
     1,
     {
         "vpn_modules"
     }},
    {"start, stop and main",
     {true, false, false, true, true, false},
     1,
     {
         "pptpd"
     }},
    {"stop and main",
     {false, false, false, true, true, false},
     1,
     {
         "dhcpc"
     }},
    {"stop only",
     {false, false, false, true, false, false},
     9,
     {
         "3g", "heartbeat", "l2tp", "ntpc", "openvpn_wandone", "pppoe", "pppoe_dual",
         "pptp", "wan"
     }},
    {"main only",
     {false, false, false, false, true, false},
     33,
     {
         "addpppoeconnected", "addpppoetime", "beep", "checkwanip", "confirm_rollback", "ddns_success",
         "delpppoeconnected", "dhcp6c_state", "dhcpc_tv", "disconnected_pppoe",
         "restart_dns", "filter", "filtersync", "get_nfmark", "get_wanface", "get_wanip",
         "getbridge", "getipmask", "getmask", "gpio", "hb_connect", "hb_disconnect",
         "ipdown", "ipfmt", "ipup", "ledtracking", "mesh_params", "setpasswd",
         "setportprio", "setuserpasswd", "site_survey", "supplicant", "vhtcaps"
     }},
    {"start only", {true, false, false, false, false, false}, 44, {}},
};

// The size check is fatal because the loop indexes both lists with the same i, and a shorter
// expected list would be read past its end.
TEST(ServiceTable, HasTheRowsInTheirOrder) {
  auto table = service_table();
  ASSERT_EQ(table.size(), expected_names.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].name, expected_names[i]) << "row " << i;
}

// A second row with the same name would fail the insert. Comparing addresses also shows that the
// lookup returns the table's own row and not a copy.
TEST(ServiceTable, NamesAreUniqueAndFoundExactly) {
  std::set<std::string_view> seen;
  for (const service_entry &e : service_table()) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    EXPECT_EQ(find_service(e.name), &e) << e.name;
  }
  // Near misses of "lan" must not match: different case, a trailing space and a mere prefix. The
  // empty name finds nothing either.
  EXPECT_EQ(find_service("LAN"), nullptr);
  EXPECT_EQ(find_service("lan "), nullptr);
  EXPECT_EQ(find_service("la"), nullptr);
  EXPECT_EQ(find_service(""), nullptr);
}

// Works in two passes. The first gathers every explicitly listed name and rejects overlaps; the
// second needs that complete set to work out the leftover group before checking each member's
// operations.
TEST(ServiceTable, EachRowCarriesTheOperationsOfItsGroup) {
  std::set<std::string_view> grouped;
  for (const group &g : groups)
    for (std::string_view n : g.names) EXPECT_TRUE(grouped.insert(n).second) << n << " is in two groups";

  for (const group &g : groups) {
    // A copy, because the leftover group is filled in here while the shared groups stay constant.
    std::vector<std::string_view> members = g.names;
    // The explicit groups hold 121 names, so 165 expected names leave 44 for the start-only group.
    // A new row that is not listed in a group lands here and breaks that size.
    if (members.empty())
      for (std::string_view n : expected_names)
        if (!grouped.count(n)) members.push_back(n);
    EXPECT_EQ(members.size(), g.size) << g.title;
    for (std::string_view n : members) {
      const service_entry *e = find_service(n);
      // Fatal, since the row is dereferenced next. It also catches a group name that the table
      // does not have.
      ASSERT_NE(e, nullptr) << n;
      EXPECT_EQ(describe(ops_of(*e)), describe(g.pattern)) << n << " (" << g.title << ")";
    }
  }
}

// Both columns are functions that return text, so the test calls them and compares the contents.
// The process name can differ from the service name, as with sshd and dropbear, which is why it is
// spelled out for each row.
TEST(ServiceTable, DepsListsAndProcNames) {
  struct row {
    const char *name;
    const char *deps;
    const char *proc;  // nullptr: the row has none
  };
  // The dependency strings are compared exactly, so the order of the keys and the single spaces
  // between them count. String pieces on adjacent lines join without a separator, so each piece
  // but the last must end in a space.
  const row rows[] = {
      {"ftpsrv",
       "proftpd_acctserverport proftpd_authserverip proftpd_enable proftpd_anon_subdir "
       "proftpd_authserverport proftpd_anon proftpd_port proftpd_anon_dir proftpd_rad proftpd_wan "
       "proftpd_sharedkey samba3_users samba3_shares",
       "proftpd"},
      {"notifier", "warn_enabled", "notifier"},
      {"snmp",
       "snmpd_enable snmpd_syslocation snmpd_syscontact snmpd_sysname snmpd_rocommunity "
       "snmpd_rwcommunity",
       "snmpd"},
      {"sshd",
       "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys sshd_port "
       "sshd_rw sshd_passwd_auth sshd_forwarding",
       "dropbear"},
      {"syslog", "syslogd_enable syslogd_rem_ip klogd_enable syslogd_jffs2", "syslogd"},
      {"telnetd", "telnetd_enable http_username http_passwd", "telnetd"},
      {"ttraff", "ttraff_enable ttraff_iface wan_proto", "ttraff"},
      {"vncrepeater", "vncr_enable", "repeater"},
      {"vpn_modules", "pptp_pass", nullptr},
      {"wol", "wol_enable", "wol"},
  };
  // Counts the rows of the real table that have a dependency list. Matching this against the ten
  // rows above ensures that a new list cannot be added without being checked here.
  std::size_t with_deps = 0;
  for (const service_entry &e : service_table()) with_deps += e.deps != nullptr;
  EXPECT_EQ(with_deps, std::size(rows));

  for (const row &r : rows) {
    const service_entry *e = find_service(r.name);
    ASSERT_NE(e, nullptr) << r.name;
    ASSERT_NE(e->deps, nullptr) << r.name;
    EXPECT_STREQ(e->deps(), r.deps) << r.name;
    // Only vpn_modules takes this branch: it has dependencies but no process name, and the pointer
    // itself must be null.
    if (r.proc == nullptr) {
      EXPECT_EQ(e->proc, nullptr) << r.name;
    } else {
      // The pointer is checked fatally before the call, as calling a null function pointer would
      // crash the test program.
      ASSERT_NE(e->proc, nullptr) << r.name;
      EXPECT_STREQ(e->proc(), r.proc) << r.name;
    }
  }
  // The named accessors are the table's own texts.
  EXPECT_EQ(find_service("syslog")->deps, &syslog_deps);
  // Compares function addresses, not returned text, so a separate function returning the same
  // string would fail.
  EXPECT_EQ(find_service("sshd")->proc, &sshd_proc);
}

// The plain heartbeat row offers only stop, while the boot and redial rows also have their own
// start. All three must point to one function, so any of the names ends the same client.
TEST(ServiceTable, HeartbeatRowsShareTheLoginClientsStop) {
  EXPECT_EQ(find_service("heartbeat")->stop, &stop_heartbeat);
  EXPECT_EQ(find_service("heartbeat_boot")->stop, &stop_heartbeat);
  EXPECT_EQ(find_service("heartbeat_redial")->stop, &stop_heartbeat);
}

// Splits text into lines that keep their newline, so a blank line comes back as "\n" and expected
// lines must include it. Empty text gives an empty list.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a newline is kept too. For "a\nb" the second round starts at 2, nl
    // becomes 2, "b" is stored and start reaches 3, which ends the loop.
    if (nl == std::string::npos) nl = text.size() - 1;
    out.push_back(text.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return out;
}

// The output is captured and checked as two sections, so a row with both kinds of operation
// appears once in each. The capture must end before any line can be examined.
TEST(ServiceTable, UsageListsEveryRowOnce) {
  testing::internal::CaptureStdout();
  print_usage("service");
  std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());

  // Headings are matched as full lines, and both must be found before their distance is used
  // below.
  auto services = std::find(lines.begin(), lines.end(), "List of services:\n");
  auto mains = std::find(lines.begin(), lines.end(), "List of main routines:\n");
  ASSERT_NE(services, lines.end());
  ASSERT_NE(mains, lines.end());
  // 165 rows less the 33 with only a main routine; 33 main-only plus dhcpc, pptpd and chilli.
  EXPECT_EQ(mains - services - 2, 132);  // the blank line before the second heading
  // The main routines run to the end of the output, so only the heading itself is subtracted. Any
  // text printed after the list would raise this count.
  EXPECT_EQ(lines.end() - mains - 1, 36);

  // Counts exact lines, so a result of 1 rules out both a missing and a repeated entry.
  auto has = [&](const std::string &line) { return std::count(lines.begin(), lines.end(), line); };
  // Service lines end with a space after the last operation, main lines do not. The number of tabs
  // shrinks as names grow so that the operations line up: with tab stops every eight columns, both
  // 3g with three tabs and check_sierradirectip with one reach column 32.
  EXPECT_EQ(has("\t3g\t\t\t[stop] \n"), 1);
  EXPECT_EQ(has("\tdnsmasq\t\t\t[start] [stop] [restart] (native) \n"), 1);
  // Restart is shown as emulated when a row has start and stop but no restart function; dnsmasq
  // above has its own and is shown as native.
  EXPECT_EQ(has("\tcron\t\t\t[start] [stop] [restart] (emulated) \n"), 1);
  EXPECT_EQ(has("\tsyslog\t\t\t[start] [stop] [restart] (emulated) \n"), 1);
  EXPECT_EQ(has("\tcheck_sierradirectip\t[start] \n"), 1);
  EXPECT_EQ(has("\trestarthostapd_ifneeded\t[start] \n"), 1);
  EXPECT_EQ(has("\tfreeradius\t\t[start] [stop] [restart] (native) \n"), 1);
  // A row with stop and main is split: the service line shows only stop, and the main routine is
  // listed in the second section.
  EXPECT_EQ(has("\tdhcpc\t\t\t[stop] \n"), 1);
  EXPECT_EQ(has("\tdhcpc\t\t\t[main]\n"), 1);
  EXPECT_EQ(has("\tpptpd\t\t\t[start] [stop] [restart] (emulated) \n"), 1);
  EXPECT_EQ(has("\trestart_dns\t\t[main]\n"), 1);
  EXPECT_EQ(has("\tdisconnected_pppoe\t[main]\n"), 1);
}

}  // namespace

