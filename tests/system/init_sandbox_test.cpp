// The boot and shutdown sequences as they run: every step of the service
// table is a recorder that notes the crash context it was called with, and
// every program goes through the runner hook, so one list holds the whole
// order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

// Drives the boot, shutdown, USB driver and counter reset steps inside the sandbox and compares
// what they leave behind: recorded calls, settings in nvram, mounts, and files in scratch trees
// laid over /sys/class and /proc. The recorders append to two process-wide lists, g_events for
// table steps and chosen programs and g_modules for modprobe calls. The fixture empties both
// before a test; a test that loops over rows and checks a list must empty it again for each row.
// The fixture sets the crash context to "test", so an entry tagged [test] was made before a step
// replaced that context.
std::vector<std::string> g_events;

// One recorder serves start and stop calls alike. It gets no argument, so the entry's name is the
// context set just before the call; a caller that set the context after the call would log the
// name of the previous step.
int record_step() {
  std::string ctx = airbag_getpostinfo();
  // sysup is added to this one step so that the expected list can show the setting changing from 0
  // to 1 between startservices and start_wan_boot.
  if (ctx == "start_wan_boot") ctx += " sysup=" + nvram_safe_get("sysup");
  g_events.push_back(ctx);
  return 0;
}

bool is_module_call(const argv_t &argv) { return !argv.empty() && argv[0] == "modprobe"; }

std::vector<argv_t> g_modules;

// Takes the place of the program runner: nothing is executed and every call reports success. A
// call such as {"startservice_f", "modules_wait"} in the context start_resetbutton is logged as
// "run startservice_f modules_wait [start_resetbutton]".
int record_run(const argv_t &argv, const char *, int, pid_t *ppid) {
  // No process exists, so a caller that asked for a pid gets 0 and not whatever its variable held
  // before.
  if (ppid != nullptr) *ppid = 0;
  if (is_module_call(argv)) {
    g_modules.push_back(argv);
    return 0;
  }
  // Programs outside this list succeed without a trace, which keeps the expected lists short. A
  // name added here appears in every exact comparison whose steps run that program.
  static const std::vector<std::string> ours = {"/etc/preinit", "startservices", "stopservices",
                                                "startservice_f", "stopservice"};
  // The postinit script goes through a shell, so argv[0] is only /bin/sh; the whole command with
  // its trailing & has to match.
  bool postinit = argv.size() == 3 && argv[0] == "/bin/sh" && argv[2] == "/etc/postinit&";
  bool known = false;
  for (const auto &o : ours) known = known || (!argv.empty() && argv[0] == o);
  // Past this line argv has at least one word, because both tests need argv[0]. The read of
  // argv[0] below relies on that.
  if (!known && !postinit) return 0;
  std::string line = "run";
  for (const auto &a : argv) line += " " + a;
  if (argv[0] == "startservices") line += " sysup=" + nvram_safe_get("sysup");
  line += " [" + airbag_getpostinfo() + "]";
  g_events.push_back(line);
  return 0;
}

// The order here is not the order of the sequences: the tests expect some steps twice and some not
// at all, and the stop order differs. The order comes from the code under test.
constexpr const char *step_names[] = {
    "jffs2",   "syslog",    "ipv6",      "resetbutton", "setup_vlans", "bridging",
    "lan",     "bonding",   "stabridge", "vlantagging", "bridgesif",   "wan_boot",
    "ttraff",  "radio_off", "radio_on",  "radio_timer", "chilli",      "wifidog",
    "httpd",   "wan",       "run_rc_shutdown"};

// Both function fields that are filled hold the same recorder, so start and stop calls of a step
// land in the same list. The names point to string literals and outlive each copy of the table.
std::vector<service_entry> recording_table() {
  std::vector<service_entry> t;
  for (const char *n : step_names)
    t.push_back({n, record_step, nullptr, nullptr, record_step, nullptr, nullptr});
  return t;
}

// The board's LEDs as the LED class shows them, on a scratch /sys/class.
const char *const led_dirs[] = {"power", "diag", "wan", "wlan0", "wlan1", "usb1",
                                "usb2",  "wps",  "sec0", "sec1", "usb3",  "usb4"};

// The mount hides the real tree. An ASSERT in a helper like this one returns from the helper only;
// the test that called it goes on with the failure recorded.
void fake_leds() {
  ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr), 0);
  for (const char *d : led_dirs) {
    std::string dir = std::string("/sys/class/leds/") + d;
    // 7 is neither the 0 expected for off nor the 1 expected for on, so a 7 found later means the
    // LED was not written.
    ASSERT_TRUE(sandbox::write_file(dir + "/brightness", "7"));
  }
}

// A missing file reads as "?", which equals none of the values the tests expect.
std::string led(const char *name) {
  return sandbox::read_file(std::string("/sys/class/leds/") + name + "/brightness").value_or("?");
}

class Boot : public testing::Test {
 protected:
  void SetUp() override {
    // The tests mount over system folders and create folders in the root, so this check comes
    // first. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_events.clear();
    g_modules.clear();
    platform_hooks().run = record_run;
    airbag_setpostinfo("test");
  }
  // The hook belongs to the whole process, and tests of other fixtures in the same program would
  // otherwise still go to the recorder.
  void TearDown() override { platform_hooks().run = nullptr; }
  std::vector<service_entry> table = recording_table();
};

// A normal boot with no radio-off settings: radio_on runs and radio_off does not. setup_vlans runs
// twice, before and after bridging and lan, and resetbutton is stopped and started again near the
// end.
TEST_F(Boot, StartRunsEveryStepInOrderWithItsCrashContext) {
  ASSERT_EQ(nvram_set("sysup", "0"), 0);
  ASSERT_EQ(nvram_set("wl_lazy_wds", "1"), 0);
  ASSERT_EQ(nvram_set("boot_fails", "2"), 0);
  start_init_start(table);
  const std::vector<std::string> want = {
      "run /etc/preinit [test]",
      "start_jffs2",
      "start_syslog",
      "start_ipv6",
      "start_resetbutton",
      "start_setup_vlans",
      "start_bridging",
      "start_lan",
      "start_setup_vlans",
      "start_bonding",
      "start_stabridge",
      "start_vlantagging",
      "start_bridgesif",
      "run startservices sysup=0 [start_bridgesif]",
      "start_wan_boot sysup=1",
      "start_ttraff",
      "start_radio_on",
      "start_radio_timer",
      "start_chilli",
      "start_wifidog",
      "run /bin/sh -c /etc/postinit& [start_wifidog]",
      "start_httpd",
      "stop_resetbutton",
      "start_resetbutton",
      // The USB set-up and the counter reset keep the last context.
      "run startservice_f modules_wait [start_resetbutton]",
  };
  // Comparing whole lists catches a step that is missing, added, repeated or moved, as well as a
  // wrong context.
  EXPECT_EQ(g_events, want);
  EXPECT_EQ(nvram_safe_get("wl0_lazy_wds"), "1");
  EXPECT_EQ(nvram_safe_get("sysup"), "1");
  EXPECT_EQ(nvram_safe_get("boot_fails"), "0") << "a boot that reaches the end clears the counter";
  // usb_enable is left unset here, and unset counts as off: no module is loaded or removed.
  EXPECT_TRUE(g_modules.empty()) << "USB is off";
}

// The radio stays off only when both settings are "1". A button setting of "1" with a boot setting
// of "0" still turns it on, and so does an empty pair.
TEST_F(Boot, RadiosAndLedsFollowTheRadioOffButton) {
  struct row {
    const char *button, *boot_off;
    bool off;
  };
  const row rows[] = {{"1", "1", true}, {"1", "0", false}, {"0", "1", false}, {"", "", false}};
  fake_leds();
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("radiooff_button=") + r.button + " radiooff_boot_off=" + r.boot_off);
    // The boot of the previous row has written 0 to some LEDs, so all of them go back to 7 before
    // each row.
    for (const char *d : led_dirs)
      ASSERT_TRUE(sandbox::write_file(std::string("/sys/class/leds/") + d + "/brightness", "7"));
    g_events.clear();
    ASSERT_EQ(nvram_set("radiooff_button", r.button), 0);
    ASSERT_EQ(nvram_set("radiooff_boot_off", r.boot_off), 0);
    start_init_start(table);
    bool ran_off = false, ran_on = false;
    for (const auto &e : g_events) {
      ran_off = ran_off || e == "start_radio_off";
      ran_on = ran_on || e == "start_radio_on";
    }
    EXPECT_EQ(ran_off, r.off);
    EXPECT_EQ(ran_on, !r.off);
    // With the radio off these three are switched off too; with it on they must stay untouched,
    // hence 7 and not 1.
    for (const char *l : {"wps", "sec0", "sec1"}) { EXPECT_EQ(led(l), r.off ? "0" : "7") << l; }
    EXPECT_EQ(led("diag"), "0") << "LED 1 goes off at the end of every boot";
    // The wan LED keeps its 7 in every row, which shows that the boot does not simply clear all
    // LEDs.
    EXPECT_EQ(led("wan"), "7");
  }
}

// The client here is a real process, because the recorder hook only sees programs being started
// and could not show that one was killed.
TEST_F(Boot, StopKillsTheDhcpClientAndEndsWithTheShutdownScripts) {
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  ASSERT_TRUE(sandbox::install_standin("/tmp/sbin/udhcpc", cfg));
  ASSERT_EQ(sandbox::run({"/tmp/sbin/udhcpc"}).status, 0);
  // Without this wait the check after the stop could pass because the client had not appeared yet.
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("udhcpc").empty(); }));

  start_init_stop(table);
  // A process may take a moment to vanish after its signal, so the check polls.
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("udhcpc").empty(); }));
  // stopservices still carries [test] because it runs before the first stop step sets a context.
  // The last entry is a start call: the shutdown scripts are started, not stopped.
  const std::vector<std::string> want = {
      "run stopservices [test]", "stop_radio_timer", "stop_ttraff",   "stop_wan",
      "stop_stabridge",          "stop_bridging",    "stop_bonding",  "stop_bridgesif",
      "stop_vlantagging",        "stop_lan",         "stop_resetbutton", "stop_ipv6",
      "start_run_rc_shutdown",
  };
  EXPECT_EQ(g_events, want);
}

// Unlike start and stop, a restart takes no table, and it must leave the event list empty.
TEST_F(Boot, RestartOnlyCopiesTheLazyWdsSetting) {
  ASSERT_EQ(nvram_set("wl_lazy_wds", "3"), 0);
  start_init_restart();
  EXPECT_EQ(nvram_safe_get("wl0_lazy_wds"), "3");
  EXPECT_TRUE(g_events.empty());
}

// ---- Congestion control --------------------------------------------------------

std::string ipv4(const char *file) {
  return sandbox::read_file(std::string("/proc/sys/net/ipv4/") + file).value_or("<none>");
}

// Covers kernels that take the algorithm by name and kernels with one switch file per algorithm.
// Unset means westwood on both. Among the switches, cubic has no file of its own and the row
// expects vegas to be turned on: westwood 0, vegas 1, bic 0.
TEST_F(Boot, CongestionControlByNameOrBySwitches) {
  struct row {
    bool by_name;
    const char *algo;  // nullptr: unset
    const char *westwood, *vegas, *bic;
  };
  const row rows[] = {
      {true, "westwood", "", "", ""}, {true, "bic", "", "", ""},    {true, "cubic", "", "", ""},
      {true, nullptr, "", "", ""},    {false, "westwood", "1", "0", "0"},
      {false, "bic", "0", "0", "1"},  {false, "cubic", "0", "1", "0"},
      {false, nullptr, "1", "0", "0"},
  };
  // A scratch ipv4 folder lets both kernel kinds be shown.
  ASSERT_EQ(mount("tmpfs", "/proc/sys/net/ipv4", "tmpfs", 0, nullptr), 0);
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.by_name ? "by name, " : "switches, ") + (r.algo ? r.algo : "unset"));
    // Which files exist is what sets the two kernel kinds apart, so files left by the previous row
    // would turn a switch row into a by-name row.
    for (const char *f : {"tcp_available_congestion_control", "tcp_congestion_control",
                          "tcp_westwood", "tcp_vegas_cong_avoid", "tcp_bic", "tcp_vegas_alpha",
                          "tcp_vegas_beta"})
      unlink((std::string("/proc/sys/net/ipv4/") + f).c_str());
    if (r.by_name) {
      // The list offers only reno and cubic, yet the rows expect westwood and bic to be written
      // too: the setting is passed on without a check against this list.
      ASSERT_TRUE(sandbox::write_file("/proc/sys/net/ipv4/tcp_available_congestion_control",
                                      "reno cubic"));
      ASSERT_TRUE(sandbox::write_file("/proc/sys/net/ipv4/tcp_congestion_control", ""));
    } else {
      for (const char *f : {"tcp_westwood", "tcp_vegas_cong_avoid", "tcp_bic", "tcp_vegas_alpha",
                            "tcp_vegas_beta"})
        ASSERT_TRUE(sandbox::write_file(std::string("/proc/sys/net/ipv4/") + f, ""));
    }
    // All rows share one store, so an unset row must remove the value that the row before it set.
    if (r.algo)
      ASSERT_EQ(nvram_set("tcp_congestion_control", r.algo), 0);
    else
      ASSERT_EQ(nvram_unset("tcp_congestion_control"), 0);
    g_events.clear();
    boot_preinit();
    // Must be fatal, since the next line reads the first element.
    ASSERT_FALSE(g_events.empty());
    EXPECT_EQ(g_events[0], "run /etc/preinit [test]");
    if (r.by_name) {
      EXPECT_EQ(ipv4("tcp_congestion_control"), r.algo ? r.algo : "westwood");
      // On a by-name kernel the switch files must not be created.
      EXPECT_EQ(ipv4("tcp_westwood"), "<none>");
    } else {
      EXPECT_EQ(ipv4("tcp_congestion_control"), "<none>");
      EXPECT_EQ(ipv4("tcp_westwood"), r.westwood);
      EXPECT_EQ(ipv4("tcp_vegas_cong_avoid"), r.vegas);
      EXPECT_EQ(ipv4("tcp_bic"), r.bic);
      // Both parameters fall back to 3 and are written even in the rows where vegas is off.
      EXPECT_EQ(ipv4("tcp_vegas_alpha"), "3");
      EXPECT_EQ(ipv4("tcp_vegas_beta"), "3");
    }
  }
}

// 2 and 6 differ from each other and from the fallback 3, so swapped or ignored settings would
// show.
TEST_F(Boot, VegasParametersComeFromTheSettings) {
  ASSERT_EQ(mount("tmpfs", "/proc/sys/net/ipv4", "tmpfs", 0, nullptr), 0);
  for (const char *f : {"tcp_westwood", "tcp_vegas_cong_avoid", "tcp_bic", "tcp_vegas_alpha",
                        "tcp_vegas_beta"})
    ASSERT_TRUE(sandbox::write_file(std::string("/proc/sys/net/ipv4/") + f, ""));
  ASSERT_EQ(nvram_set("tcp_congestion_control", "vegas"), 0);
  ASSERT_EQ(nvram_set("net.ipv4.vegas_alpha", "2"), 0);
  ASSERT_EQ(nvram_set("net.ipv4.vegas_beta", "6"), 0);
  boot_preinit();
  EXPECT_EQ(ipv4("tcp_vegas_cong_avoid"), "1");
  EXPECT_EQ(ipv4("tcp_vegas_alpha"), "2");
  EXPECT_EQ(ipv4("tcp_vegas_beta"), "6");
}

// ---- USB drivers ---------------------------------------------------------------

std::vector<std::string> module_words(bool remove) {
  std::vector<std::string> r;
  for (const auto &a : g_modules) {
    // A call counts as a removal only when its third word is -r; all other modprobe calls count as
    // loads. The size test comes first because a[2] may not exist.
    bool is_remove = a.size() > 2 && a[2] == "-r";
    // The last word is taken as the module name. Order and repeats are kept, since the tests check
    // both.
    if (is_remove == remove) r.push_back(a.back());
  }
  return r;
}

// With USB off both functions turn the USB LEDs off, but only start_drivers_net goes on to stop
// the storage services, remove the modules and start the services again.
TEST_F(Boot, UsbOffForDriversAgainstDriversNet) {
  fake_leds();
  ASSERT_EQ(nvram_set("usb_enable", "0"), 0);
  struct row {
    const char *service;
    bool stops_storage;
  };
  for (const row &r : {row{"drivers", false}, row{"drivers_net", true}}) {
    SCOPED_TRACE(r.service);
    for (const char *d : {"usb1", "usb2", "usb3", "usb4"})
      ASSERT_TRUE(sandbox::write_file(std::string("/sys/class/leds/") + d + "/brightness", "7"));
    g_events.clear();
    g_modules.clear();
    if (std::string(r.service) == "drivers")
      start_drivers();
    else
      start_drivers_net();
    for (const char *d : {"usb1", "usb2", "usb3", "usb4"}) { EXPECT_EQ(led(d), "0") << d; }
    EXPECT_TRUE(module_words(false).empty()) << "nothing is loaded";
    if (!r.stops_storage) {
      EXPECT_TRUE(g_events.empty());
      EXPECT_TRUE(g_modules.empty());
      continue;
    }
    // All six stops come before the first start, so no service from this list is brought back
    // while another is still to be stopped. The context stays [test] throughout.
    const std::vector<std::string> want = {
        "run stopservice cron [test]",     "run stopservice samba3 [test]",
        "run stopservice nfs [test]",      "run stopservice rsync [test]",
        "run stopservice dlna [test]",     "run stopservice ftpsrv [test]",
        "run startservice_f cron [test]",  "run startservice_f samba3 [test]",
        "run startservice_f nfs [test]",   "run startservice_f rsync [test]",
        "run startservice_f dlna [test]",  "run startservice_f ftpsrv [test]",
    };
    EXPECT_EQ(g_events, want);
    std::vector<std::string> removed = module_words(true);
    // Counts calls, not distinct names: fsl-mph-dr-of is removed twice. The check is fatal because
    // front() and back() need a list that is not empty.
    ASSERT_EQ(removed.size(), 51u);
    EXPECT_EQ(removed.front(), "phy-qcom-hsusb");
    EXPECT_EQ(removed.back(), "mbcache");
    EXPECT_EQ(std::count(removed.begin(), removed.end(), "fsl-mph-dr-of"), 2);
    // Users go before what they use.
    auto at = [&](const char *m) { return std::find(removed.begin(), removed.end(), m) - removed.begin(); };
    // at() gives the position of the first match, and the size of the list for a name that is
    // absent, so a missing usb-storage fails here.
    EXPECT_LT(at("usb-storage"), at("usbcore"));
    EXPECT_LT(at("ehci-hcd"), at("usbcore"));
  }
}

// The counts add up by kind: with storage and printer both on, 37 + 22 + 15 + 2 = 76. The host
// controller modules load even when both are off.
TEST_F(Boot, UsbOnLoadsTheDriversOfTheEnabledKinds) {
  fake_leds();
  struct row {
    const char *storage, *printer;
    size_t count;
  };
  // 37 host controller and PHY modules, 22 + 15 storage, 2 printer.
  const row rows[] = {{"0", "0", 37}, {"1", "0", 74}, {"0", "1", 39}, {"1", "1", 76}};
  ASSERT_EQ(nvram_set("usb_enable", "1"), 0);
  for (const row &r : rows) {
    SCOPED_TRACE(std::string("storage=") + r.storage + " printer=" + r.printer);
    g_modules.clear();
    ASSERT_EQ(nvram_set("usb_storage", r.storage), 0);
    ASSERT_EQ(nvram_set("usb_printer", r.printer), 0);
    start_drivers_net();
    std::vector<std::string> loaded = module_words(false);
    EXPECT_EQ(loaded.size(), r.count);
    EXPECT_TRUE(module_words(true).empty());
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded.front(), "nls_base");
    // Printer support loads after storage, so usblp is last whether storage is on or off.
    if (*r.printer == '1') { EXPECT_EQ(loaded.back(), "usblp"); }
    for (const char *d : {"usb1", "usb2", "usb3", "usb4"}) { EXPECT_EQ(led(d), "1") << d; }
  }
}

// The mount point is the text between the first two spaces of a line. The kernel writes a space
// inside a path as \040, so "/usbtest/disk one" does not break the split, and the result keeps
// that escape.
std::vector<std::string> mounts_below(const std::string &base) {
  std::vector<std::string> r;
  std::string t = sandbox::read_file("/proc/mounts").value_or("");
  size_t pos = 0;
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    std::string line = t.substr(pos, nl - pos);
    // A last line without a newline gives npos. The substr above then takes the rest of the text,
    // and setting pos to the size ends the loop.
    pos = nl == std::string::npos ? t.size() : nl + 1;
    size_t a = line.find(' ');
    size_t b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string mp = line.substr(a + 1, b - a - 1);
    // The added slash keeps /usbtest2 from counting as below /usbtest.
    if (mp == base || mp.starts_with(base + "/")) r.push_back(mp);
  }
  return r;
}

// The layout has a folder name with a space and a mount inside another mount. The inner one has to
// go first, as a file system with another mounted on it is busy.
TEST_F(Boot, UsbOffUnmountsEveryDiskBelowTheMountPoint) {
  ASSERT_EQ(nvram_set("usb_enable", "0"), 0);
  ASSERT_EQ(nvram_set("usb_mntpoint", "usbtest"), 0);
  for (const char *d : {"/usbtest", "/usbtest2"}) { ASSERT_EQ(mkdir(d, 0755), 0); }
  ASSERT_EQ(mount("tmpfs", "/usbtest", "tmpfs", 0, nullptr), 0);
  for (const char *d : {"/usbtest/disk one", "/usbtest/b"}) { ASSERT_EQ(mkdir(d, 0755), 0); }
  ASSERT_EQ(mount("tmpfs", "/usbtest/disk one", "tmpfs", 0, nullptr), 0);
  // Made only after the mount above, because a folder created earlier would be hidden beneath it.
  ASSERT_EQ(mkdir("/usbtest/disk one/inner", 0755), 0);
  ASSERT_EQ(mount("tmpfs", "/usbtest/disk one/inner", "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", "/usbtest/b", "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", "/usbtest2", "tmpfs", 0, nullptr), 0);
  // The four are /usbtest, "disk one", its inner folder and b; /usbtest2 is not among them.
  ASSERT_EQ(mounts_below("/usbtest").size(), 4u);

  start_drivers_net();
  EXPECT_TRUE(mounts_below("/usbtest").empty());
  EXPECT_EQ(mounts_below("/usbtest2").size(), 1u) << "a sibling folder is not below the point";
}

// Joined to the root, "../usbtest" would still lead to /usbtest, since the parent of the root is
// the root itself, and "usbtest/.." would lead to the root. Such a value must cause no unmount.
TEST_F(Boot, UsbMountPointMustBeOneFolderName) {
  ASSERT_EQ(nvram_set("usb_enable", "0"), 0);
  ASSERT_EQ(mkdir("/usbtest", 0755), 0);
  ASSERT_EQ(mount("tmpfs", "/usbtest", "tmpfs", 0, nullptr), 0);
  for (const char *bad : {"../usbtest", "usbtest/..", "..", "a\nb"}) {
    SCOPED_TRACE(bad);
    // The count of 51 below is per value, so the removals of the previous pass must go.
    g_modules.clear();
    ASSERT_EQ(nvram_set("usb_mntpoint", bad), 0);
    start_drivers_net();
    EXPECT_EQ(mounts_below("/usbtest").size(), 1u);
    EXPECT_EQ(module_words(true).size(), 51u) << "the drivers still go";
  }
  // The refusal must also be reported in the log under the name of the setting.
  EXPECT_TRUE(sandbox::wait_for_log("usb_mntpoint"));
}

// ---- Counter reset -------------------------------------------------------------

TEST_F(Boot, ResetBootfailsWritesOnlyWhenTheCounterIsSet) {
  struct row {
    const char *before;  // nullptr: unset
    bool writes;
  };
  // An unset counter is treated like "0": neither may touch the store file.
  const row rows[] = {{"0", false}, {nullptr, false}, {"3", true}, {"6", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.before ? r.before : "unset");
    // Each row gets a store of its own, so the unset row does not see a counter from the row
    // before it.
    std::string work = sandbox::fresh_nvram_dirs();
    if (r.before) { ASSERT_EQ(nvram_set("boot_fails", r.before), 0); }
    ASSERT_EQ(nvram_set("marker", "1"), 0);  // the store file exists
    struct stat before {};
    std::string file = work + "/nvram.bin";
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    start_reset_bootfails();
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // A file replaced by a new one shows in its inode number, one rewritten in place in its
    // modification time; either counts as a write.
    bool changed = before.st_ino != after.st_ino || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec ||
                   before.st_mtim.tv_sec != after.st_mtim.tv_sec;
    EXPECT_EQ(changed, r.writes);
    if (r.writes) { EXPECT_EQ(nvram_safe_get("boot_fails"), "0"); }
  }
}

}  // namespace
