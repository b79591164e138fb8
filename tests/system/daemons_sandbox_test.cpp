// The small board daemons and hardware tools: which programs start with
// which arguments, the security LEDs, the sensor limits, and the GPIO loops
// with every wait they make.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/gpio.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

struct call {
  argv_t argv;
  std::string cwd;
};
std::vector<call> g_calls;
std::string g_station_dump;
std::string g_survey_dump;

int record_run(const argv_t &argv, const char *out, int, pid_t *ppid) {
  if (ppid != nullptr) *ppid = 0;
  char cwd[256] = "";
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  g_calls.push_back({argv, cwd});
  if (argv.size() >= 4 && argv[0] == "iw" && out != nullptr && out[0] == '>') {
    const std::string &text = argv[3] == "station" ? g_station_dump : g_survey_dump;
    // Opened as the real runner opens an output file: a link is followed.
    int fd = open(out + 1, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, text.data(), text.size()) < 0) perror(out + 1);
      close(fd);
    }
  }
  return 0;
}

std::vector<std::string> calls_of(const std::string &prog) {
  std::vector<std::string> r;
  for (const auto &c : g_calls) {
    if (c.argv.empty() || c.argv[0] != prog) continue;
    std::string line;
    for (const auto &a : c.argv) line += (line.empty() ? "" : " ") + a;
    r.push_back(line);
  }
  return r;
}

class Daemons : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_calls.clear();
    platform_hooks().run = record_run;
  }
  void TearDown() override { platform_hooks().run = nullptr; }
};

TEST_F(Daemons, WebServerArguments) {
  struct row {
    const char *http, *port, *https, *sport;
    const char *want;  // "" when not started
  };
  const row rows[] = {
      {"1", "80", "1", "443", "httpd -n -S -p 80 -m 443"},
      {"1", "8080", "0", "443", "httpd -n -p 8080"},
      {"1", "", "0", "", "httpd -n"},
      {"0", "80", "1", "8443", "httpd -S -m 8443"},
      {"0", "80", "0", "443", ""},
      {"1", "80; reboot", "0", "", "httpd -n"},
      {"1", "70000", "1", "443", "httpd -n -S -m 443"},
  };
  ASSERT_EQ(mkdir("/www", 0755), 0);
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.http) + "/" + r.port + " " + r.https + "/" + r.sport);
    g_calls.clear();
    ASSERT_EQ(nvram_set("http_enable", r.http), 0);
    ASSERT_EQ(nvram_set("http_lanport", r.port), 0);
    ASSERT_EQ(nvram_set("https_enable", r.https), 0);
    ASSERT_EQ(nvram_set("https_lanport", r.sport), 0);
    start_httpd();
    std::vector<std::string> got = calls_of("httpd");
    if (*r.want == '\0') {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], r.want);
      EXPECT_EQ(g_calls.back().cwd, "/www");
    }
    char cwd[256];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(cwd, "/");
  }
}

TEST_F(Daemons, StopOfTheWebServerRemovesThePidFile) {
  ASSERT_TRUE(sandbox::write_file("/var/run/httpd.pid", "1234\n"));
  stop_httpd();
  EXPECT_FALSE(sandbox::read_file("/var/run/httpd.pid"));
}

TEST_F(Daemons, RadioTimerStartsOnlyWithATimerAndARadio) {
  struct row {
    const char *t0, *t1, *t2, *m0, *m1, *m2;
    bool starts;
  };
  const row rows[] = {
      {"0", "0", "0", "ng", "ng", "ng", false},
      {"", "", "", "ng", "", "", false},
      {"1", "0", "0", "ng", "disabled", "disabled", true},
      {"0", "0", "1", "disabled", "disabled", "disabled", false},
      {"0", "1", "0", "disabled", "disabled", "", true},
  };
  for (const row &r : rows) {
    g_calls.clear();
    const char *t[] = {r.t0, r.t1, r.t2}, *m[] = {r.m0, r.m1, r.m2};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(nvram_nset(t[i], "radio%d_timer_enable", i), 0);
      ASSERT_EQ(nvram_nset(m[i], "wlan%d_net_mode", i), 0);
    }
    start_radio_timer();
    EXPECT_EQ(calls_of("radio_timer").size(), r.starts ? 1u : 0u)
        << r.t0 << r.t1 << r.t2 << " " << r.m0 << "," << r.m1 << "," << r.m2;
  }
}

TEST_F(Daemons, TrafficCounterNeedsAWanOrAnInterface) {
  struct row {
    const char *enable;
    const char *iface;  // nullptr: unset
    const char *wan_proto, *wlan0_mode;
    bool starts;
  };
  const row rows[] = {
      {"0", "eth0", "dhcp", "ap", false},     {"1", "eth0", "disabled", "wet", true},
      {"1", "", "dhcp", "ap", true},          {"1", nullptr, "dhcp", "ap", true},
      {"1", "", "disabled", "ap", false},     {"1", nullptr, "dhcp", "wet", false},
  };
  for (const row &r : rows) {
    g_calls.clear();
    sandbox::fresh_nvram_dirs();
    ASSERT_EQ(nvram_set("ttraff_enable", r.enable), 0);
    if (r.iface) { ASSERT_EQ(nvram_set("ttraff_iface", r.iface), 0); }
    ASSERT_EQ(nvram_set("wan_proto", r.wan_proto), 0);
    ASSERT_EQ(nvram_set("wlan0_mode", r.wlan0_mode), 0);
    nvram_states(ttraff_deps());
    start_ttraff();
    EXPECT_EQ(calls_of("ttraff").size(), r.starts ? 1u : 0u)
        << r.enable << " " << (r.iface ? r.iface : "unset") << " " << r.wan_proto << " " << r.wlan0_mode;
    EXPECT_NE(nvram_states(ttraff_deps()), 0) << "the stop forgot the snapshot";
  }
}

TEST_F(Daemons, NotifierOnlyWhenWarningsAreOn) {
  for (const char *v : {"0", "", "1"}) {
    g_calls.clear();
    ASSERT_EQ(nvram_set("warn_enabled", v), 0);
    start_notifier();
    EXPECT_EQ(calls_of("notifier").size(), std::string(v) == "1" ? 1u : 0u) << v;
  }
}

// ---- Security LEDs ---------------------------------------------------------------

void fake_sysfs(int radios) {
  ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr), 0);
  for (const char *d : {"sec0", "sec1"})
    ASSERT_TRUE(sandbox::write_file(std::string("/sys/class/leds/") + d + "/brightness", "7"));
  for (int i = 0; i < radios; ++i)
    ASSERT_TRUE(sandbox::write_file("/sys/class/ieee80211/phy" + std::to_string(i) + "/index",
                                    std::to_string(i)));
}

std::string led(const char *name) {
  return sandbox::read_file(std::string("/sys/class/leds/") + name + "/brightness").value_or("?");
}

TEST_F(Daemons, SecurityLedsFollowTheAccessPoints) {
  fake_sysfs(2);
  struct row {
    const char *what;
    std::vector<std::pair<const char *, const char *>> settings;
    const char *sec0, *sec1;  // "1" lit, "0" dark
  };
  const std::vector<row> rows = {
      {"secured AP on radio 0", {{"wlan0_mode", "ap"}, {"wlan0_akm", "psk2"}}, "1", "0"},
      {"WEP", {{"wlan1_mode", "wdsap"}, {"wlan1_akm", "wep"}}, "0", "1"},
      {"open AP", {{"wlan0_mode", "ap"}, {"wlan0_akm", "disabled"}}, "0", "0"},
      {"a station is no AP", {{"wlan0_mode", "sta"}, {"wlan0_akm", "psk2"}}, "0", "0"},
      {"word list", {{"wlan0_mode", "apup"}, {"wlan0_akm", "none wpa3-192"}}, "1", "0"},
      {"part of a word is not enough", {{"wlan0_mode", "ap"}, {"wlan0_akm", "psk2x"}}, "0", "0"},
      {"secured VIF of radio 1",
       {{"wlan1_mode", "sta"}, {"wlan1_vifs", "wlan1.1"}, {"wlan1.1_akm", "psk psk2"}}, "0", "1"},
      {"VIF of a disabled radio",
       {{"wlan0_net_mode", "disabled"}, {"wlan0_vifs", "wlan0.1"}, {"wlan0.1_akm", "psk2"},
        {"wlan0_mode", "ap"}, {"wlan0_akm", "psk2"}},
       "0", "0"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    sandbox::fresh_nvram_dirs();
    for (const auto &[k, v] : r.settings) ASSERT_EQ(nvram_set(k, v), 0);
    ASSERT_TRUE(sandbox::write_file("/sys/class/leds/sec0/brightness", "7"));
    ASSERT_TRUE(sandbox::write_file("/sys/class/leds/sec1/brightness", "7"));
    start_ses_led_control();
    EXPECT_EQ(led("sec0"), r.sec0);
    EXPECT_EQ(led("sec1"), r.sec1);
  }
}

// ---- Sensor limits ---------------------------------------------------------------

TEST_F(Daemons, SensorLimits) {
  ASSERT_EQ(mount("tmpfs", "/sys/devices/platform", "tmpfs", 0, nullptr), 0);
  const std::string old_dir = "/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0028";
  for (const char *f : {"/temp_max", "/temp_max_hyst"}) ASSERT_TRUE(sandbox::write_file(old_dir + f, ""));
  ASSERT_EQ(nvram_set("hwmon_temp_max", "70"), 0);
  ASSERT_EQ(nvram_set("hwmon_temp_hyst", "65"), 0);
  start_hwmon();
  EXPECT_EQ(sandbox::read_file(old_dir + "/temp_max").value_or(""), "7000\n");
  EXPECT_EQ(sandbox::read_file(old_dir + "/temp_max_hyst").value_or(""), "6500\n");
  EXPECT_TRUE(sandbox::wait_for_log("successfully started"));

  // An unset limit would put the alarm at 0 degrees: nothing is written.
  ASSERT_EQ(nvram_unset("hwmon_temp_max"), 0);
  start_hwmon();
  EXPECT_EQ(sandbox::read_file(old_dir + "/temp_max").value_or(""), "7000\n");
  EXPECT_TRUE(sandbox::wait_for_log("hwmon_temp_max"));
}

TEST_F(Daemons, SensorMissingIsNoSuccess) {
  ASSERT_EQ(nvram_set("hwmon_temp_max", "70"), 0);
  ASSERT_EQ(nvram_set("hwmon_temp_hyst", "65"), 0);
  start_hwmon();
  EXPECT_TRUE(sandbox::wait_for_log("no temperature sensor found"));
  EXPECT_EQ(sandbox::syslog_text().find("successfully started"), std::string::npos);
}

// ---- GPIO tools ------------------------------------------------------------------

// The loops never end: they run in a child whose sleep hook notes each wait
// with the pin's level at that moment, and ends the child after some rounds.
const char *const gpio_value = "/sys/class/gpio/gpio5/value";
int g_rounds_left = 0;
int g_note_fd = -1;
std::vector<std::string> g_poll_levels;  // levels the pin takes, one per wait

void note_sleep(unsigned usec) {
  std::string v = sandbox::read_file(gpio_value).value_or("?");
  if (!v.empty() && v.back() == '\n') v.pop_back();
  std::string line = std::to_string(usec) + " " + v + "\n";
  if (write(g_note_fd, line.data(), line.size()) < 0) _exit(90);
  if (!g_poll_levels.empty()) {
    sandbox::write_file(gpio_value, g_poll_levels.front());
    g_poll_levels.erase(g_poll_levels.begin());
  }
  if (--g_rounds_left <= 0) {
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
}

struct tool_run {
  int status = -1;
  std::vector<std::string> waits;  // "usec level"
  std::string out, err;
};

// Run in the tool's child before the tool, when set.
void (*g_in_child)() = nullptr;

tool_run run_tool(int (*main_fn)(int, char **), std::vector<std::string> args, int rounds) {
  ::unlink("/tmp/tool.notes");
  int fd = open("/tmp/tool.notes", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    g_note_fd = fd;
    g_rounds_left = rounds;
    int o = open("/tmp/tool.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open("/tmp/tool.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    platform_hooks().sleep_us = note_sleep;
    if (g_in_child != nullptr) g_in_child();
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    int rc = main_fn(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    fflush(stderr);
    _exit(rc == 0 ? 0 : 10 + rc);
  }
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  tool_run r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
  std::string notes = sandbox::read_file("/tmp/tool.notes").value_or("");
  size_t pos = 0;
  while (pos < notes.size()) {
    size_t nl = notes.find('\n', pos);
    r.waits.push_back(notes.substr(pos, nl - pos));
    pos = nl + 1;
  }
  r.out = sandbox::read_file("/tmp/tool.out").value_or("");
  r.err = sandbox::read_file("/tmp/tool.err").value_or("");
  return r;
}

class Gpio : public Daemons {
 protected:
  void SetUp() override {
    Daemons::SetUp();
    ASSERT_EQ(mount("tmpfs", "/sys/class", "tmpfs", 0, nullptr), 0);
    ASSERT_TRUE(sandbox::write_file(gpio_value, "0\n"));
    ASSERT_TRUE(sandbox::write_file("/sys/class/gpio/gpio5/direction", "in\n"));
    g_poll_levels.clear();
  }
  void associate(int signal, int noise) {
    g_station_dump = "Station 02:00:00:00:00:01 (on wlan0)\n\tinactive time:\t10 ms\n\tsignal:  \t" +
                     std::to_string(signal) + " [" + std::to_string(signal) + "] dBm\n";
    g_survey_dump = "Survey data from wlan0\n\tfrequency:\t2412 MHz\n\tnoise:\t\t-50 dBm\n"
                    "Survey data from wlan0\n\tfrequency:\t2437 MHz [in use]\n\tnoise:\t\t" +
                    std::to_string(noise) + " dBm\n";
  }
};

TEST_F(Gpio, UsageWithTheWrongArguments) {
  struct row {
    int (*fn)(int, char **);
    std::vector<std::string> args;
    const char *usage;
  };
  const std::vector<row> rows = {
      {gpio_main, {"gpio", "poll"}, "gpio <poll | enable | disable> <pin>\n"},
      {gpio_main, {"gpio", "poll", "x"}, "gpio <poll | enable | disable> <pin>\n"},
      {beep_main, {"beep", "wlan0", "5"}, "beep <interface> <gpio> <polarity>\n"},
      {ledtracking_main, {"ledtracking", "wlan0", "5", "0"},
       "ledtracking <interfacex> <gpio> <polarity> <snr-max>\n"},
  };
  for (const row &r : rows) {
    tool_run t = run_tool(r.fn, r.args, 3);
    EXPECT_EQ(t.status, 11);
    EXPECT_EQ(t.err, r.usage);
    EXPECT_TRUE(t.waits.empty());
  }
}

TEST_F(Gpio, EnableAndDisableSetThePin) {
  EXPECT_EQ(run_tool(gpio_main, {"gpio", "enable", "5"}, 3).status, 0);
  EXPECT_EQ(sandbox::read_file(gpio_value).value_or(""), "1");
  EXPECT_EQ(run_tool(gpio_main, {"gpio", "disable", "5"}, 3).status, 0);
  EXPECT_EQ(sandbox::read_file(gpio_value).value_or(""), "0");
}

// A pin the board does not have, or a number out of range: -1, and nothing
// is created in the GPIO class.
TEST_F(Gpio, MissingPinFailsCleanly) {
  for (int pin : {6, -1, 4096}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(get_gpio(pin), -1);
    EXPECT_EQ(set_gpio(pin, 1), -1);
  }
  EXPECT_FALSE(sandbox::read_file("/sys/class/gpio/gpio6/value"));
  EXPECT_FALSE(sandbox::read_file("/sys/class/gpio/export"));
  EXPECT_EQ(get_gpio(5), 0) << "the board's own pin still reads";
}

TEST_F(Gpio, PollPrintsChangesAndWaitsEveryRound) {
  g_poll_levels = {"0\n", "1\n", "1\n", "0\n"};
  tool_run t = run_tool(gpio_main, {"gpio", "poll", "5"}, 5);
  EXPECT_EQ(t.out, "00\n01\n00\n");
  ASSERT_EQ(t.waits.size(), 5u);
  for (const auto &w : t.waits) EXPECT_TRUE(w.starts_with("50000 ")) << w;
}

TEST_F(Gpio, BeepIntervalFollowsTheSignal) {
  // SNR 30: 66 ms on, 66 ms off (polarity 0: on is 1).
  associate(-60, -90);
  tool_run t = run_tool(beep_main, {"beep", "wlan0", "5", "0"}, 4);
  EXPECT_EQ(t.waits, (std::vector<std::string>{"66000 1", "66000 0", "66000 1", "66000 0"}));
  EXPECT_NE(t.out.find("snr is 30, beep interval 66\n"), std::string::npos);

  // SNR 31: held on, and still a wait each round.
  associate(-59, -90);
  t = run_tool(beep_main, {"beep", "wlan0", "5", "1"}, 3);
  EXPECT_EQ(t.waits, (std::vector<std::string>{"1000000 0", "1000000 0", "1000000 0"}));
  EXPECT_NE(t.out.find("snr perfect, full beep (31)\n"), std::string::npos);

  // Below 0: invalid, with a wait.
  associate(-95, -90);
  t = run_tool(beep_main, {"beep", "wlan0", "5", "0"}, 2);
  EXPECT_EQ(t.waits.size(), 2u);
  EXPECT_NE(t.out.find("snr is -5, invalid\n"), std::string::npos);

  // No station: 5 s between looks.
  g_station_dump = "";
  t = run_tool(beep_main, {"beep", "wlan0", "5", "0"}, 5);
  EXPECT_EQ(t.waits, (std::vector<std::string>(5, "1000000 0")));
  EXPECT_NE(t.err.find("not associated, wait 5 seconds\n"), std::string::npos);
}

TEST_F(Gpio, LedTracking) {
  // A maximum of 0 holds the LED at the polarity and never divides.
  tool_run t = run_tool(ledtracking_main, {"ledtracking", "wlan0", "5", "1", "0", "12"}, 2);
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("use testsnr 12\n"), std::string::npos);
  EXPECT_NE(t.out.find("snr >= snr_max - snr_min\n"), std::string::npos);
  ASSERT_EQ(t.waits.size(), 2u);
  EXPECT_EQ(t.waits[0], "50000 0");
  EXPECT_EQ(t.waits[1], "50000 1");
  EXPECT_NE(t.err.find("5,1\n"), std::string::npos);

  // max 60, min 10, snr 10: level 0, half-period 500 ms, toggling.
  ASSERT_TRUE(sandbox::write_file(gpio_value, "0\n"));
  t = run_tool(ledtracking_main, {"ledtracking", "wlan0", "5", "0", "60", "10"}, 3);
  EXPECT_EQ(t.waits, (std::vector<std::string>{"500000 0", "500000 1", "500000 0"}));
  // snr 59: level 49 of 50: 1000 - 49 * 875 / 50 = 143.
  t = run_tool(ledtracking_main, {"ledtracking", "wlan0", "5", "0", "60", "59"}, 1);
  EXPECT_EQ(t.waits, (std::vector<std::string>{"71500 0"}));

  // Measured (no test SNR): through the station's signal and the noise of
  // the channel in use.
  associate(-70, -95);
  t = run_tool(ledtracking_main, {"ledtracking", "wlan0", "5", "0", "60"}, 1);
  EXPECT_EQ(t.waits, (std::vector<std::string>{"369000 0"})) << "snr 25: 1000 - 15 * 875 / 50";

  // A large maximum: level * 875 does not fit 32 bits, the period is still
  // 1000 - 49000000 * 875 / 50000000 = 143.
  t = run_tool(ledtracking_main, {"ledtracking", "wlan0", "5", "0", "60000000", "59000000"}, 1);
  EXPECT_EQ(t.waits, (std::vector<std::string>{"71500 0"}));
}

// The station and survey dumps pass through a file in the shared /tmp: a
// link planted at a name of the old pid-based form is never written through.
void plant_links() {
  std::string pid = std::to_string(getpid());
  if (symlink("/tmp/victim", ("/tmp/.snr_" + pid).c_str()) != 0) _exit(91);
}

TEST_F(Gpio, SignalReadingNeverFollowsAPlantedLink) {
  associate(-60, -90);
  g_in_child = plant_links;
  tool_run t = run_tool(beep_main, {"beep", "wlan0", "5", "0"}, 2);
  g_in_child = nullptr;
  EXPECT_EQ(t.waits, (std::vector<std::string>{"66000 1", "66000 0"})) << "SNR 30 measured";
  EXPECT_FALSE(sandbox::read_file("/tmp/victim")) << "written through the link";
  // The tool's own files are gone again.
  int left = 0;
  if (DIR *d = opendir("/tmp")) {
    while (dirent *e = readdir(d))
      if (std::string_view(e->d_name).starts_with(".snr_")) ++left;
    closedir(d);
  }
  EXPECT_EQ(left, 1) << "only the planted link stays";
}

}  // namespace
