// The access point's files of the case table: the lines each case must and
// must not have, and Debian's hostapd parses every file but the firmware's
// own keys (it stops only at the missing nl80211 driver).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/wifi.h"
#include "support/check_log.h"
#include "support/sandbox.h"
#include "wireless/peer_filters.h"
#include "wireless/wifi_cases.h"
#include "wireless/wifi_files.h"

namespace {

using wificases::lines_of;

bool holds(const std::vector<std::string> &lines, const std::string &l) {
  return std::find(lines.begin(), lines.end(), l) != lines.end();
}

// Debian's hostapd reads the whole file before it looks for the driver.
void expect_hostapd_parses(const std::string &text) {
  ASSERT_TRUE(sandbox::write_file("/tmp/check.conf", wifi_peer::for_debian_hostapd(text)));
  sandbox::run_result r = sandbox::run({"timeout", "5", "hostapd", "/tmp/check.conf"});
  std::string all = r.out + r.err;
  EXPECT_EQ(all.find("errors found in configuration file"), std::string::npos)
      << all << "\n--- file:\n" << text;
  EXPECT_NE(all.find("nl80211"), std::string::npos) << all;
}

class HostapdFile : public testing::TestWithParam<wificases::ap_case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
  }
};

TEST_P(HostapdFile, HasItsLinesAndParses) {
  const wificases::ap_case &c = GetParam();
  wificases::install_fake_radio(c.r);
  for (const auto &s : {wificases::ap_base(), c.set})
    for (const auto &[k, v] : s) nvram_set(k, v);
  check_log log;
  write_hostapd_config("wlan0", true, 0);
  for (int k = 1; k <= c.vifs; k++) write_hostapd_config("wlan0", false, k);
  std::string text = read_file("/tmp/wlan0_hostap.conf").value_or("");
  struct stat st{};
  ASSERT_EQ(stat("/tmp/wlan0_hostap.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = lines_of(text);
  for (const std::string &l : c.has) EXPECT_TRUE(holds(lines, l)) << l << "\n--- file:\n" << text;
  for (const std::string &l : c.lacks) EXPECT_FALSE(holds(lines, l)) << l << "\n--- file:\n" << text;
  for (const std::string &l : log.lines())
    EXPECT_EQ(l.find('\n'), std::string::npos) << "a log line of its own: " << l;
  wificases::expect_golden(sandbox::source_dir(), std::string(c.name) + ".hostapd.conf", text);
  if (c.peer) expect_hostapd_parses(text);
}

INSTANTIATE_TEST_SUITE_P(Table, HostapdFile, testing::ValuesIn(wificases::ap_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HostapdFile, BadMacWordIsDroppedAndLogged) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  wificases::install_fake_radio({});
  for (const auto &[k, v] : wificases::ap_base()) nvram_set(k, v);
  nvram_set("wlan0_macmode", "deny");
  nvram_set("wlan0_maclist", "00:11:22:33:44:66 zz:11:22:33:44:66\n");
  check_log log;
  write_hostapd_config("wlan0", true, 0);
  EXPECT_EQ(read_file("/tmp/wlan0_deny").value_or(""), "00:11:22:33:44:66\n");
  EXPECT_EQ(log.about("wlan0_maclist").size(), 1u);
  expect_hostapd_parses(read_file("/tmp/wlan0_hostap.conf").value_or(""));
}

TEST(HostapdFile, EightOTwoXSuiteWritesNoSection) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  wificases::install_fake_radio({});
  for (const auto &[k, v] : wificases::ap_base()) nvram_set(k, v);
  nvram_set("wlan0_akm", "8021X");
  write_hostapd_config("wlan0", true, 0);
  EXPECT_FALSE(read_file("/tmp/wlan0_hostap.conf").has_value());
}

// A later change of the cipher takes effect: the flags the fallback set are
// taken back first.
TEST(HostapdFile, ChangedCipherTakesEffect) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  wificases::install_fake_radio({});
  for (const auto &[k, v] : wificases::ap_base()) nvram_set(k, v);
  nvram_set("wlan0_akm", "psk2");
  nvram_set("wlan0_wpa_psk", "secret-passphrase");
  nvram_set("wlan0_crypto", "aes");
  EXPECT_TRUE(holds(lines_of(hostapd_config_text("wlan0", true, 0)), "wpa_pairwise=CCMP"));
  EXPECT_EQ(nvram_safe_get("wlan0_ccmp"), "1");
  nvram_set("wlan0_crypto", "gcmp-256");
  auto lines = lines_of(hostapd_config_text("wlan0", true, 0));
  EXPECT_TRUE(holds(lines, "wpa_pairwise=GCMP-256"));
  EXPECT_FALSE(nvram_exists("wlan0_ccmp"));
}

TEST(HostapdStart, SignalsOnlyTheDaemonOfThePidFile) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  // A stale pid file naming another program: it must survive.
  sandbox::run_result sleeper = sandbox::run({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  std::string pid = sleeper.out.substr(0, sleeper.out.find('\n'));
  ASSERT_TRUE(sandbox::write_file("/var/run/wlan0_hostapd.pid", pid + "\n"));
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/hostapd"));
  nvram_set("wlan0_wpa_debug", "2");
  start_hostapd("/tmp/wlan0_hostap.conf", "wlan0");
  EXPECT_EQ(kill(std::stoi(pid), 0), 0);
  auto calls = sandbox::standin_calls("hostapd");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"hostapd", "-B", "-P",
                                                     "/var/run/wlan0_hostapd.pid", "-dd", "-f",
                                                     "/tmp/wlan0_debug", "/tmp/wlan0_hostap.conf"}));
}

}  // namespace

namespace {

// No radio here: the string is empty, but the line keeps its form; without
// an interface the query refuses.
TEST(Vhtcaps, PrintsOneLineAndChecksItsArguments) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  sandbox::run_result r = sandbox::run_service({"vhtcaps", "main", "wlan0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vhtcaps: caps = \n");
  EXPECT_NE(sandbox::run_service({"vhtcaps", "main"}).status, 0);
}

}  // namespace

namespace {

// The automatic channel's flag bits give the secondary channel and the
// centre; bits set only in the choice or only in the list do not count.
TEST(HostapdFile, AutoChannelFlagBits) {
  ASSERT_TRUE(sandbox::in_sandbox());
  struct row {
    const char *bw;
    unsigned flags;
    const char *htword, *centre;
  };
  const row rows[] = {
      {"80", 0x04, "[HT40+]", "vht_oper_centr_freq_seg0_idx_freq=5210"},
      {"80", 0x08, "[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5190"},
      {"80", 0x10, "[HT40+]", "vht_oper_centr_freq_seg0_idx_freq=5170"},
      {"80", 0x20, "[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5150"},
      {"160", 0x01, "[HT40+]", "vht_oper_centr_freq_seg0_idx_freq=5250"},
      {"160", 0x02, "[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5230"},
      {"160", 0x04, "[HT40+]", "vht_oper_centr_freq_seg0_idx_freq=5210"},
      {"160", 0x08, "[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5190"},
      {"160", 0x10, "[HT40+]", "vht_oper_centr_freq_seg0_idx_freq=5170"},
      {"160", 0x20, "[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5150"},
      {"160", 0x40, "[HT40+]", "vht_oper_centr_freq_seg0_idx_freq=5130"},
      {"160", 0x80, "[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5110"},
      {"40", 0x10, "[HT40-]", "vht_oper_centr_freq_seg0_idx_freq=5170"},
      {"40", 0x08, "[HT40+]", "vht_oper_centr_freq_seg0_idx_freq=5190"},
  };
  static unsigned flags;
  for (const row &r : rows) {
    sandbox::fresh_nvram_dirs();
    wificases::install_fake_radio({true, false, false, true});
    flags = r.flags;
    wifi_ops().autochannel = [](std::string_view, int) -> std::optional<wifi_channel> {
      return wifi_channel{5180, flags | 0x100};
    };
    wifi_ops().channels = [](std::string_view, std::string_view, int) {
      return std::vector<wifi_channel>{{5160, 0xff}, {5180, flags}};
    };
    for (const auto &[k, v] : wificases::ap_base()) nvram_set(k, v);
    nvram_set("wlan0_net_mode", "mixed");
    nvram_set("wlan0_channel", "0");
    nvram_set("wlan0_channelbw", r.bw);
    auto lines = lines_of(hostapd_config_text("wlan0", true, 0));
    bool ht = false;
    for (const std::string &l : lines) ht = ht || l.starts_with(std::string("ht_capab=") + r.htword);
    EXPECT_TRUE(ht) << r.bw << " " << r.flags;
    EXPECT_TRUE(holds(lines, r.centre)) << r.bw << " " << r.flags;
    EXPECT_TRUE(holds(lines, "frequency=5180")) << r.bw << " " << r.flags;
  }
}

// Each virtual BSS gets an address of its own: the local bit and an index
// in the first byte, or on two boards the local bit and the index added to
// the last byte; a BSS address of its own and the cloned MAC take over.
TEST(HostapdFile, VirtualBssids) {
  ASSERT_TRUE(sandbox::in_sandbox());
  struct row {
    const char *brand;
    int index;
    wificases::settings extra;
    const char *bssid;
  };
  const row rows[] = {
      {"0", 1, {}, "bssid=02:11:22:33:44:55"},
      {"0", 2, {}, "bssid=06:11:22:33:44:55"},
      {"0", 16, {}, "bssid=3E:11:22:33:44:55"},
      {"1052929", 1, {}, "bssid=02:11:22:33:44:56"},
      {"1056993", 16, {}, "bssid=02:11:22:33:44:55"},
      {"0", 1, {{"wlan0.1_hwaddr", "02:aa:bb:cc:dd:ee"}}, "bssid=02:aa:bb:cc:dd:ee"},
      {"0", 1, {{"wlan0_hwaddr", "00:00:00:00:00:10"}}, "bssid=02:00:00:00:00:10"},
      {"0", 0,
       {{"mac_clone_enable", "1"}, {"def_whwaddr", "00:aa:aa:aa:aa:aa"}},
       "bssid=00:aa:aa:aa:aa:aa"},
  };
  for (const row &r : rows) {
    sandbox::fresh_nvram_dirs();
    wificases::install_fake_radio({});
    for (const auto &[k, v] : wificases::ap_base()) nvram_set(k, v);
    nvram_set("router_brand", r.brand);
    for (const auto &[k, v] : r.extra) nvram_set(k, v);
    auto lines = lines_of(hostapd_config_text("wlan0", r.index == 0, r.index));
    EXPECT_TRUE(holds(lines, r.bssid)) << r.brand << " " << r.index << " " << r.bssid;
  }
}

}  // namespace

namespace {

// One hostapd runs and its pid file names it: the detached stand-in writes
// the file after its parent has returned.
bool running_with_pid_file() {
  return sandbox::wait_until([] {
    auto pids = sandbox::pids_named("hostapd");
    return pids.size() == 1 &&
           sandbox::read_file("/var/run/wlan0_hostapd.pid").value_or("") == std::to_string(pids[0]) + "\n";
  });
}

// A stand-in hostapd already running on wlan0 with its pid file; *old is
// its pid.
void start_old_daemon(bool ignore_term, pid_t *old) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  cfg.ignore_term = ignore_term;
  cfg.pidfile = "/var/run/wlan0_hostapd.pid";
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/hostapd", cfg));
  ASSERT_EQ(sandbox::run({"/usr/sbin/hostapd"}).status, 0);
  ASSERT_TRUE(running_with_pid_file());
  *old = sandbox::pids_named("hostapd")[0];
}

// The daemon of the pid file is told to stop and waited for before the new
// one starts.
TEST(HostapdStart, StopsTheRunningDaemonFirst) {
  pid_t old = -1;
  ASSERT_NO_FATAL_FAILURE(start_old_daemon(false, &old));
  start_hostapd("/tmp/wlan0_hostap.conf", "wlan0");
  EXPECT_EQ(sandbox::standin_signals("hostapd"), std::vector<std::string>{"SIGTERM"});
  auto now = sandbox::pids_named("hostapd");
  EXPECT_EQ(std::count(now.begin(), now.end(), old), 0);
  EXPECT_EQ(sandbox::standin_calls("hostapd").size(), 2u);
}

// One that ignores SIGTERM is killed after its 5 s: the new one then runs
// alone on the radio.
TEST(HostapdStart, KillsADaemonThatHangs) {
  pid_t old = -1;
  ASSERT_NO_FATAL_FAILURE(start_old_daemon(true, &old));
  start_hostapd("/tmp/wlan0_hostap.conf", "wlan0");
  // The new one alone, and its own pid file the one left.
  ASSERT_TRUE(running_with_pid_file());
  auto now = sandbox::pids_named("hostapd");
  EXPECT_EQ(std::count(now.begin(), now.end(), old), 0);
}

}  // namespace
