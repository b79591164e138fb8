// The configuration sequence, recorded: for each radio set-up of the table
// the exact iw, iwconfig, hostapd and wpa_supplicant calls (a reviewed
// trace), the lines that set-up must and must not have, and a second run
// that gives the same trace and files. Supervision and the mesh parameters
// run against the same recorders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "platform/wifi.h"
#include "support/check_log.h"
#include "support/sandbox.h"
#include "wireless/wifi_cases.h"
#include "wireless/wireless.h"

namespace {

using wificases::settings;

// The list sits in a function-local static so that the lambdas of install_radios, which capture
// nothing, can still reach it. It outlives a single test, which is why install_radios clears it
// before filling it again.
std::vector<std::string> &fake_phys() {
  static std::vector<std::string> p;
  return p;
}

// Lays three hooks over the plain fake radio, so install_fake_radio runs first. The phy numbers
// are offset by three: with a count of 2 the list is phy3, phy4, so the traces show wlan0 on phy3
// and wlan1 on phy4. Code that built the name from the radio number would ask for phy0, which
// ApBridged forbids by name. A count of 0 leaves no phy at all, as the legacy tests need.
void install_radios(int count) {
  wificases::install_fake_radio({});
  fake_phys().clear();
  // Radio N's phy is looked up, not built from N: after a reload they differ.
  for (int n = 0; n < count; n++) fake_phys().push_back("phy" + std::to_string(n + 3));
  wifi_ops_table &w = wifi_ops();
  w.phys = [] { return fake_phys(); };
  w.antennas = [](std::string_view) { return std::pair<unsigned, unsigned>{3, 3}; };
  w.phy_interfaces = [](std::string_view) { return std::vector<std::string>{}; };
}

const char *const kRecorded[] = {"iw", "iwconfig", "hostapd", "wpa_supplicant"};

std::string trace() {
  std::string out;
  for (const sandbox::standin_record &r : sandbox::standin_calls())
    if (std::find(std::begin(kRecorded), std::end(kRecorded), r.name) != std::end(kRecorded))
      out += r.name + " " + r.args() + "\n";
  return out;
}

// Compares whole lines, not parts of them. A search for a substring would let "iw phy3 interface
// add wlan0 type mp" pass on the open mesh's line, which goes on with "mesh_id home0".
bool has_line(const std::string &text, const std::string &line) {
  for (const std::string &l : wificases::lines_of(text))
    if (l == line) return true;
  return false;
}

// The sandbox check comes first because the steps after it replace programs under /usr/sbin and
// reset the settings. The log is cleared last, so a test starts with no recorded calls.
void prepare() {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  for (const char *n : kRecorded) ASSERT_TRUE(sandbox::install_standin(std::string("/usr/sbin/") + n));
  ASSERT_TRUE(sandbox::install_firmware_standins());
  sandbox::clear_standin_log();
}

// A complete WPA2 set-up for radio n that lacks only the mode. Radio 0 gets 2437 and ng-only, any
// other radio 5180. Callers write these first and a case's own settings after them, so a case
// lists only what differs.
settings radio_base(int n) {
  std::string r = "wlan" + std::to_string(n);
  return {{r + "_net_mode", "ng-only"}, {r + "_channel", n ? "5180" : "2437"}, {r + "_channelbw", "20"},
          {r + "_ssid", "home" + std::to_string(n)}, {r + "_akm", "psk2"},      {r + "_crypto", "aes"},
          {r + "_wpa_psk", "a-passphrase"}};
}

// The name is both the test's name and the stem of its golden file, so it must be unique and use
// only letters, digits and underscores. The radio count decides how many phys exist, how many base
// set-ups are written and how many wlanN_configured markers are expected.
struct setup_case {
  const char *name;
  int radios;
  settings set;
  std::vector<std::string> has;    // whole trace lines
  std::vector<std::string> lacks;  // whole trace lines
};

// The golden file pins the full trace of each case; the lines named here are those the case exists
// for, and they give a readable failure when one is lost. A line under lacks guards against a call
// for the wrong phy, a disabled interface or a daemon that has no work.
std::vector<setup_case> setup_cases() {
  // Transmit power is given in dBm and reaches iw in hundredths: 20 in StationRouted becomes 2000,
  // and a case that sets none expects 1600. In MeshOpen80 the channel 5180 at width 80 lies in the
  // block from 5170 to 5250, so iw also gets the centre 5210. In MeshSae the upper secondary
  // channel turns width 40 into HT40+.
  return {
      {"ApBridged", 1, {{"wlan0_mode", "ap"}},
       {"iw phy3 interface add wlan0 type managed",
        "hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf",
        "iw phy phy3 set txpower fixed 1600"},
       {"iw phy phy0 set txpower fixed 1600"}},
      {"ApThreeBss", 1, {{"wlan0_mode", "ap"}, {"wlan0_vifs", "wlan0.1 wlan0.2"}},
       {"hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"},
       {"iw phy3 interface add wlan0.1 type managed"}},
      {"StationRouted", 1,
       {{"wlan0_mode", "sta"}, {"wlan0_bridged", "0"}, {"wlan0_ipaddr", "10.9.0.2"},
        {"wlan0_netmask", "255.255.255.0"}, {"wlan0_txpwrdbm", "20"}, {"wlan0_distance", "0"}},
       {"wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf",
        "iw phy phy3 set distance auto", "iw dev wlan0 set txpower fixed 2000"},
       {}},
      {"ClientBridge", 1, {{"wlan0_mode", "wet"}, {"wlan0_wpa_debug", "2"}},
       {"wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -Bdds -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"},
       {}},
      {"Repeater", 1,
       {{"wlan0_mode", "sta"}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_mode", "ap"}, {"wlan0.1_ssid", "rep"},
        {"wlan0.1_akm", "psk2"}, {"wlan0.1_crypto", "aes"}, {"wlan0.1_wpa_psk", "another-pass"}},
       {"iw phy3 interface add wlan0.1 type managed",
        "hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf",
        "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 -iwlan0 -H /var/run/hostapd/wlan0.1 -c /tmp/wlan0_wpa_supplicant.conf"},
       {}},
      {"StationDisabledVif", 1, {{"wlan0_mode", "sta"}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_mode", "disabled"}},
       {"wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"},
       {"hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf",
        "iw phy3 interface add wlan0.1 type managed"}},
      {"MeshSae", 1,
       {{"wlan0_mode", "mesh"}, {"wlan0_akm", "psk3"}, {"wlan0_channelbw", "40"}, {"wlan0_nctrlsb", "upper"}},
       {"iw phy3 interface add wlan0 type mp", "iw dev wlan0 set freq 2437 HT40+",
        "wpa_supplicant -P /var/run/wlan0_wpa_supplicant.pid -b br0 -B -Dnl80211 -iwlan0 -c /tmp/wlan0_wpa_supplicant.conf"},
       {}},
      {"MeshOpen80", 1,
       {{"wlan0_mode", "mesh"}, {"wlan0_akm", "disabled"}, {"wlan0_channel", "5180"}, {"wlan0_channelbw", "80"},
        {"wlan0_net_mode", "ac-only"}},
       {"iw phy3 interface add wlan0 type mp mesh_id home0", "iw dev wlan0 set freq 5180 80 5210"},
       {}},
      {"Tdma", 1, {{"wlan0_mode", "tdma"}}, {"iw phy3 interface add wlan0 type ibss"},
       {"hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf"}},
      {"TwoRadiosApAndStation", 2,
       {{"wlan0_mode", "ap"}, {"wlan1_mode", "sta"}, {"wlan1_fc", "3"}, {"wlan1_rts", "1"},
        {"wlan1_rtsvalue", "900"}},
       {"iw phy3 interface add wlan0 type managed", "iw phy4 interface add wlan1 type managed",
        "iw dev wlan1 set compr lz4 512", "iwconfig wlan1 rts 900",
        "hostapd -B -P /var/run/wlan0_hostapd.pid /tmp/wlan0_hostap.conf",
        "wpa_supplicant -P /var/run/wlan1_wpa_supplicant.pid -B -Dnl80211 -iwlan1 -c /tmp/wlan1_wpa_supplicant.conf",
        "iw phy phy4 set txpower fixed 1600"},
       {}},
      {"SecondRadioDisabled", 2, {{"wlan0_mode", "ap"}, {"wlan1_mode", "ap"}, {"wlan1_net_mode", "disabled"}},
       {"iw phy3 interface add wlan0 type managed"},
       {"iw phy4 interface add wlan1 type managed",
        "hostapd -B -P /var/run/wlan1_hostapd.pid /tmp/wlan1_hostap.conf"}},
      // Hostile values: a vif word, an SSID and a country that are no
      // plain values reach no argument vector.
      {"HostileValues", 1,
       {{"wlan0_mode", "mesh"}, {"wlan0_akm", "disabled"}, {"wlan0_ssid", "a\nb"},
        {"wlan0_vifs", "wlan0.1 ../x"}, {"wlan0.1_mode", "ap"}, {"wlan0_regdomain", "NOWHERE;reboot"},
        {"wlan0_txpwrdbm", "16;reboot"}, {"wlan0_fc", "1"}, {"wlan0_fc_th", "1 2"}},
       {"iw reg set DE", "iw phy phy3 set txpower fixed 1600"},
       {"iw phy3 interface add ../x type managed"}},
  };
}

// A fatal failure in SetUp makes the framework skip the test body. The plain TEST of the same
// suite name further down does not use this fixture and so calls prepare itself.
class ConfigureWifi : public testing::TestWithParam<setup_case> {
 protected:
  void SetUp() override { prepare(); }
};

// Settings go in three layers, the later ones winning: the base of each radio, the country, then
// the case. The first run is checked against the table and the golden file, and then serves as the
// reference for the second.
TEST_P(ConfigureWifi, TraceAndRebuild) {
  const setup_case &c = GetParam();
  install_radios(c.radios);
  for (int n = 0; n < c.radios; n++)
    for (const auto &[k, v] : radio_base(n)) nvram_set(k, v);
  // Written before the case's settings so that a case can replace it. HostileValues puts
  // "NOWHERE;reboot" here and must still end with "iw reg set DE".
  nvram_set("wlan0_regdomain", "GERMANY");
  for (const auto &[k, v] : c.set) nvram_set(k, v);
  check_log log;
  ASSERT_EQ(start_configurewifi(), 0);
  std::string first = trace();
  for (const std::string &l : c.has) EXPECT_TRUE(has_line(first, l)) << l << "\n--- trace:\n" << first;
  for (const std::string &l : c.lacks) EXPECT_FALSE(has_line(first, l)) << l << "\n--- trace:\n" << first;
  // Applies to every case, though HostileValues is the one that plants ";reboot", in the country
  // and in the transmit power. A semicolon in a recorded line means that a raw setting got through
  // to a tool.
  for (const std::string &l : wificases::lines_of(first))
    EXPECT_EQ(l.find_first_of(";\n"), std::string::npos) << l;
  // The marker is expected for every radio present, even one whose net mode is disabled, as wlan1
  // is in SecondRadioDisabled.
  for (int n = 0; n < c.radios; n++)
    EXPECT_TRUE(f_exists("/tmp/wlan" + std::to_string(n) + "_configured")) << n;
  // Has to be read before the second run, which may write the file anew. Where a set-up has no
  // access-point file, both reads give an empty string and the comparison still holds.
  std::string ap = read_file("/tmp/wlan0_hostap.conf").value_or("");
  wificases::expect_golden(sandbox::source_dir(), std::string(c.name) + ".trace", first);

  // Torn down and built again from the same settings: the same calls and
  // the same files.
  sandbox::clear_standin_log();
  // The settings are left as the first run leaves them, so a value that run stores and then reads
  // differently the next time would show up here as a changed trace.
  ASSERT_EQ(start_configurewifi(), 0);
  EXPECT_EQ(trace(), first);
  EXPECT_EQ(read_file("/tmp/wlan0_hostap.conf").value_or(""), ap);
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigureWifi, testing::ValuesIn(setup_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A station with a mesh vif gives two supplicant files and no access-point file, which shows that
// the tear-down follows the vifs as well as the radio itself.
TEST(ConfigureWifi, TearDownRemovesWhatTheStartsWrote) {
  prepare();
  install_radios(1);
  for (const auto &[k, v] : radio_base(0)) nvram_set(k, v);
  nvram_set("wlan0_mode", "sta");
  nvram_set("wlan0_vifs", "wlan0.1");
  nvram_set("wlan0.1_mode", "mesh");
  nvram_set("wlan0.1_akm", "psk3");
  nvram_set("wlan0.1_ssid", "m");
  nvram_set("wlan0.1_wpa_psk", "mesh-pass-word");
  start_configurewifi();
  ASSERT_TRUE(f_exists("/tmp/wlan0_wpa_supplicant.conf"));
  ASSERT_TRUE(f_exists("/tmp/wlan0.1_wpa_supplicant.conf"));
  // The mesh vif opened no access-point file, and none was appended to.
  EXPECT_FALSE(f_exists("/tmp/wlan0_hostap.conf"));
  // Planted by hand because this set-up writes no such file. The tear-down must remove it all the
  // same, or an access-point file left from an earlier mode would remain.
  ASSERT_EQ(write_file("/tmp/wlan0_hostap.conf", "stale\n", 0600), 0);
  start_deconfigurewifi();
  for (const char *f : {"/tmp/wlan0_hostap.conf", "/tmp/wlan0_wpa_supplicant.conf",
                        "/tmp/wlan0.1_wpa_supplicant.conf", "/tmp/wlan0_configured"})
    EXPECT_FALSE(f_exists(f)) << f;
}

// Supervision: pid file state and check mode against what is restarted.
struct supervision_case {
  const char *name;
  const char *pidfile;  // "none", "empty", "dead", "live", "other"
  int (*handler)();
  bool restarted;
  const char *logged;  // part of the log line, "" for none
};

// Runs a 30 second sleep whose argv[0] is the given name, so the process shows that name on its
// command line while its executable is still sleep. The caller owns the child and must kill and
// reap it. If the exec fails, _exit ends the child at once, so it never goes on to run the tests a
// second time.
pid_t spawn_named(const char *name) {
  pid_t p = fork();
  if (p == 0) {
    execl("/bin/sleep", name, "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Leaves the child time to reach its exec. Until then it still carries the test program's own
  // command line, and a handler looking at it would see the wrong name.
  usleep(200000);
  return p;
}

// Every log line, whatever its tag, for the length of a scope.
struct any_log {
  // The log hook is a plain function pointer and can carry no object, so the caught lines are
  // static. All instances share them, and a new one empties the list.
  static std::vector<std::string> &lines() {
    static std::vector<std::string> caught;
    return caught;
  }
  // The old hook is saved in the initializer, before the body replaces it; the destructor puts it
  // back even when an assertion leaves the test early.
  any_log() : previous(platform_hooks().log) {
    lines().clear();
    platform_hooks().log = [](const char *tag, const char *text) {
      lines().push_back(std::string(tag) + ": " + text);
    };
  }
  ~any_log() { platform_hooks().log = previous; }
  // A copy would put the saved hook back when it is destroyed, ending the capture while the first
  // object is still in use.
  any_log(const any_log &) = delete;
  any_log &operator=(const any_log &) = delete;
  void (*previous)(const char *, const char *);
};

class Supervision : public testing::TestWithParam<supervision_case> {};

// Nothing is configured first: the test itself writes the access-point file and the pid file, then
// calls one handler. So a recorded hostapd call can only come from that handler.
TEST_P(Supervision, RestartsOnlyWhatDied) {
  const supervision_case &c = GetParam();
  prepare();
  install_radios(1);
  for (const auto &[k, v] : radio_base(0)) nvram_set(k, v);
  nvram_set("wlan0_mode", "ap");
  ASSERT_EQ(write_file("/tmp/wlan0_hostap.conf", "interface=wlan0\n", 0600), 0);
  std::string pf = "/var/run/wlan0_hostapd.pid";
  std::string state = c.pidfile;
  pid_t child = 0;
  if (state == "empty") write_file(pf, "", 0644);
  if (state == "dead") write_file(pf, "999999\n", 0644);
  if (state == "live" || state == "other") {
    // The daemon under its full path name counts as alive.
    child = spawn_named(state == "live" ? "/usr/sbin/hostapd" : "not-hostapd");
    write_file(pf, std::to_string(child) + "\n", 0644);
  }
  any_log log;
  c.handler();
  EXPECT_EQ(!sandbox::standin_calls("hostapd").empty(), c.restarted) << c.name;
  // Checks both directions: a case with expected text needs at least one line about the daemon on
  // wlan0, and each such line must hold the text; a case with an empty text must have no such
  // line.
  bool any = false;
  for (const std::string &l : log.lines())
    if (l.find("daemon on wlan0") != std::string::npos) {
      any = true;
      if (*c.logged) {
        EXPECT_NE(l.find(c.logged), std::string::npos) << l;
      }
    }
  EXPECT_EQ(any, *c.logged != '\0');
  if (child) {
    // Another program under the daemon's pid is never killed.
    int status = 0;
    // With WNOHANG the call returns the pid only if the child has already ended, and 0 while it
    // runs. Only the "other" case judges the result, since a forced restart may well end a live
    // daemon.
    bool gone = waitpid(child, &status, WNOHANG) == child;
    if (state == "other") {
      EXPECT_FALSE(gone);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
}

// The three handlers differ where the pid file is missing or the daemon is alive. Without a file
// the check does nothing, while the ifneeded form starts the daemon and logs pid 0. A live daemon
// is left alone by both, and only the forced restart starts another. A pid that belongs to a
// different program counts as died.
INSTANTIATE_TEST_SUITE_P(
    Table, Supervision,
    testing::Values(supervision_case{"CheckNoFile", "none", start_checkhostapd, false, ""},
                    supervision_case{"IfneededNoFile", "none", start_restarthostapd_ifneeded, true,
                                     "with pid 0 is forced"},
                    supervision_case{"CheckEmpty", "empty", start_checkhostapd, false, ""},
                    supervision_case{"CheckDead", "dead", start_checkhostapd, true, "pid 999999 died"},
                    supervision_case{"CheckLive", "live", start_checkhostapd, false, ""},
                    supervision_case{"IfneededLive", "live", start_restarthostapd_ifneeded, false, ""},
                    supervision_case{"CheckOther", "other", start_checkhostapd, true, "died"},
                    supervision_case{"ForceOther", "other", start_restarthostapd, true, "forced"},
                    supervision_case{"ForceLive", "live", start_restarthostapd, true, "forced"}),
    [](const auto &info) { return std::string(info.param.name); });

// The marker file is the proof that the whole configuration ran again and not just the supplicant:
// the test never creates it, and a bare restart of one daemon would not explain it.
TEST(Supervision, DeadSupplicantRebuildsEverythingAndTheWan) {
  prepare();
  install_radios(1);
  for (const auto &[k, v] : radio_base(0)) nvram_set(k, v);
  nvram_set("wlan0_mode", "wdssta");
  write_file("/var/run/wlan0_wpa_supplicant.pid", "999999\n", 0644);
  start_checkhostapd();
  EXPECT_EQ(sandbox::standin_calls("wpa_supplicant").size(), 1u);
  EXPECT_TRUE(sandbox::standin_calls("hostapd").empty());
  EXPECT_TRUE(f_exists("/tmp/wlan0_configured"));
}

TEST(MeshParams, DefaultsInOrderAndBadValuesLeftOut) {
  prepare();
  install_radios(2);
  nvram_set("wlan0_mode", "mesh");
  nvram_set("wlan1_net_mode", "disabled");
  nvram_set("wlan0_mesh_ttl", "5;reboot");
  nvram_set("wlan0_mesh_power_mode", "deep");
  check_log log;
  // The real sleep is swapped for an empty one so the test does not wait, and is put back right
  // after the call because the hook is shared by the whole program.
  auto *old = platform_hooks().sleep_us;
  platform_hooks().sleep_us = [](unsigned) {};
  mesh_params_main(0, nullptr);
  platform_hooks().sleep_us = old;
  auto calls = sandbox::standin_calls("iw");
  // Counts the calls for both radios together. wlan1 is disabled and the bad ttl is left out, so a
  // parameter added to or dropped from the defaults changes this number.
  ASSERT_EQ(calls.size(), 27u);
  EXPECT_EQ(calls.front().args(), "dev wlan0 set mesh_param mesh_fwding 1");
  EXPECT_EQ(calls.back().args(), "dev wlan0 set mesh_param mesh_connected_to_as 0");
  // The space ends the name, so a longer parameter name that starts with mesh_ttl would not be
  // taken for it.
  for (const auto &r : calls) EXPECT_EQ(r.args().find("mesh_ttl "), std::string::npos) << r.args();
  EXPECT_TRUE(has_line([&] {
    std::string s;
    for (const auto &r : calls) s += r.args() + "\n";
    return s;
  }(), "dev wlan0 set mesh_param mesh_power_mode deep"));
  EXPECT_EQ(log.about("wlan0_mesh_ttl").size(), 1u);
  // The test never sets this key, so the value has to come from a default.
  EXPECT_EQ(nvram_safe_get("wlan0_mesh_rssi_threshold"), "-80");
}

}  // namespace

namespace {

// Each helper is tried next to a neighbour it must not touch: the address of the same link and the
// key of link 4 for the removal, and wlan1's own passphrase for the factory one.
TEST(BoardHelpers, WdsKeysAndFactoryPassphrase) {
  prepare();
  // del_wds_wsec removes the two security keys of one WDS link only.
  nvram_set("wlan1_wds3_wsec", "psk2");
  nvram_set("wlan1_wds3_wpa_psk", "link-secret");
  nvram_set("wlan1_wds3_hwaddr", "00:11:22:33:44:55");
  nvram_set("wlan1_wds4_wsec", "psk2");
  del_wds_wsec(1, 3);
  EXPECT_FALSE(nvram_exists("wlan1_wds3_wsec"));
  EXPECT_FALSE(nvram_exists("wlan1_wds3_wpa_psk"));
  EXPECT_TRUE(nvram_exists("wlan1_wds3_hwaddr"));
  EXPECT_TRUE(nvram_exists("wlan1_wds4_wsec"));

  // The factory passphrase fills only an empty one; a short one is refused.
  nvram_set("wlan0_ssid", "a");
  nvram_set("wlan1_ssid", "b");
  nvram_set("wlan1_wpa_psk", "own-passphrase");
  // Five characters, below the eight that WPA asks of a passphrase. The later "factory-pass" has
  // twelve and is taken.
  nvram_set("def_wpa_psk", "short");
  check_log log;
  EXPECT_FALSE(setWifiPass());
  EXPECT_EQ(log.about("def_wpa_psk").size(), 1u);
  nvram_set("def_wpa_psk", "factory-pass");
  EXPECT_TRUE(setWifiPass());
  EXPECT_EQ(nvram_safe_get("wlan0_wpa_psk"), "factory-pass");
  EXPECT_EQ(nvram_safe_get("wlan1_wpa_psk"), "own-passphrase");
  EXPECT_EQ(check_hw_type(), 0);
  EXPECT_FALSE(check_now_boot());
}

}  // namespace

namespace {

// Legacy radios: the whole trace of the driver's tools and the values
// written under /proc/sys/dev/wifi0, as reviewed golden files.
struct legacy_case {
  const char *name;
  settings set;
  std::vector<std::string> has;
  // What wlan0_minrate must hold after the run. The default also covers a case that sets a valid
  // rate: StationFirstVifs starts with 24 and ends with 0. MalformedRates expects its "."
  // unchanged.
  const char *minrate_after = "0";
};

// The order is that of the "proc" lines in the golden files. A file that nothing writes shows up
// with an empty value, because the test creates each one empty; "-" would mean it could not be
// read.
constexpr const char *kLegacyProc[] = {"pollingmode", "maxvaps",        "distance",      "dynack_count",
                                       "csma",        "intmit",         "noise_immunity", "ofdm_weak_det",
                                       "diversity",   "rxantenna",      "txantenna"};

class LegacyRadio : public testing::TestWithParam<legacy_case> {};

TEST_P(LegacyRadio, Trace) {
  const legacy_case &c = GetParam();
  prepare();
  for (const char *n : {"wlanconfig", "iwpriv"}) ASSERT_TRUE(sandbox::install_standin(std::string("/usr/sbin/") + n));
  // No phy is offered, and one legacy radio is reported instead, so the configuration has only the
  // legacy path to take.
  install_radios(0);
  wifi_ops().legacy_count = [] { return 1; };
  // The directory may be left from an earlier case, so EEXIST counts as success.
  ASSERT_EQ(mkdir("/proc/sys/dev/wifi0", 0755) == 0 || errno == EEXIST, true);
  // The driver's files exist before anything writes them.
  for (const char *f : kLegacyProc) ASSERT_EQ(write_file(std::string("/proc/sys/dev/wifi0/") + f, "", 0644), 0);
  nvram_set("wlan0_ssid", "legacy");
  for (const auto &[k, v] : c.set) nvram_set(k, v);
  ASSERT_EQ(start_configurewifi(), 0);
  // Built here and not by trace, which would drop wlanconfig and iwpriv. The values under /proc
  // follow the calls, so one golden file covers both.
  std::string out;
  for (const sandbox::standin_record &r : sandbox::standin_calls())
    if (r.name == "wlanconfig" || r.name == "iwpriv" || r.name == "iwconfig" || r.name == "hostapd")
      out += r.name + " " + r.args() + "\n";
  for (const char *f : kLegacyProc)
    out += std::string("proc ") + f + " " + read_file(std::string("/proc/sys/dev/wifi0/") + f).value_or("-") + "\n";
  EXPECT_EQ(nvram_safe_get("wlan0_minrate"), c.minrate_after);
  for (const std::string &l : c.has) EXPECT_TRUE(has_line(out, l)) << l << "\n--- trace:\n" << out;
  EXPECT_TRUE(f_exists("/tmp/wlan0_configured"));
  wificases::expect_golden(sandbox::source_dir(), std::string(c.name) + ".legacy.trace", out);
}

// The expected lines show settings that do not pass through as given: a channel shift of -5
// reaches the driver as 1, a shift of 7 at width 5 as 0, and polling mode turns wmm on although
// the setting says 0.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyRadio,
    testing::Values(
        legacy_case{"ApTwoVifs",
                    {{"wlan0_mode", "ap"}, {"wlan0_vifs", "wlan0.1 wlan0.2 wlan0.3"}, {"wlan0.1_mode", "ap"},
                     {"wlan0.2_mode", "sta"}, {"wlan0.3_mode", "disabled"}, {"wlan0_chanshift", "-5"},
                     {"wlan0_channel", "2437"}},
                    {"wlanconfig wlan0 create wlandev wifi0 wlanmode ap",
                     "iwpriv wlan0 channelshift 1", "iwconfig wlan0 freq 2437M"}},
        legacy_case{"StationFirstVifs",
                    {{"wlan0_mode", "sta"}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_mode", "ap"},
                     {"wlan0_chanshift", "7"}, {"wlan0_channelbw", "5"}, {"wlan0_minrate", "24"}},
                    {"wlanconfig wlan0 create wlandev wifi0 wlanmode sta nosbeacon", "iwpriv wlan0 channelshift 0"}},
        // A rate that is no number ("." once threw out of the handler) is
        // refused and left unused; a malformed maxrate reaches no tool.
        legacy_case{"MalformedRates",
                    {{"wlan0_mode", "ap"}, {"wlan0_minrate", "."}, {"wlan0_maxrate", "1..2"}},
                    {"wlanconfig wlan0 create wlandev wifi0 wlanmode ap"},
                    "."},
        legacy_case{"PollingMode",
                    {{"wlan0_mode", "ap"}, {"wlan0_pollingmode", "1"}, {"wlan0_wmm", "0"}},
                    {"iwpriv wlan0 wmm 1", "proc distance 100000"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
