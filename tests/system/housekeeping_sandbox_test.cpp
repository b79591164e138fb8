// Cron job files (checked by Debian's crontab and run by its cron), the log
// daemons, the watchdog feeder, the process monitor, the user's rc scripts
// and the time zone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/check_log.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

// This is a reference to the sandbox's own list, not a copy, so clearing it in SetUp empties the
// list that the recorder fills.
std::vector<argv_t> &g_runs = sandbox::recorded_runs();
using sandbox::record_run;

// Matches argv[0] exactly and joins the words with single spaces, keeping the order of the runs. A
// word that itself contains a space looks like two words in the result.
std::vector<std::string> runs_of(std::string_view prog) {
  std::vector<std::string> r;
  for (const argv_t &a : g_runs) {
    // The empty check has to come first, since a[0] on an empty argv would be undefined.
    if (a.empty() || a[0] != prog) continue;
    std::string line;
    for (const std::string &w : a) line += (line.empty() ? "" : " ") + w;
    r.push_back(line);
  }
  return r;
}

// Every test starts from fresh settings and an empty run list. Real programs are started unless
// the test calls record() first.
class Housekeeping : public testing::Test {
 protected:
  void SetUp() override {
    // The tests rewrite /etc and /tmp, unmount /jffs and stop daemons, so they must not touch a
    // real system. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_runs.clear();
  }
  // The hook is global to the process. Left set, it would make a later test that needs a real
  // daemon record the command instead.
  void TearDown() override { platform_hooks().run = nullptr; }
  static void record() { platform_hooks().run = record_run; }
};

// Only the time of day is set. The date fields stay zero, so the result is no valid calendar date.
struct tm at(int hour, int minute) {
  struct tm t {};
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

// Keeps two cases apart: nullopt means the file is not in the set at all, while an empty string
// means it is there with no lines.
std::optional<std::string> job(const std::vector<cron_job_file> &files, std::string_view name) {
  for (const cron_job_file &f : files)
    if (name == f.name) return f.content;
  return std::nullopt;
}

// Debian's crontab reads the user field as the start of the command, so it
// checks the five time fields of every line.
void expect_crontab_accepts(const std::string &name, const std::string &text) {
  // The job's name goes into the path, so each kind of job has its own check file and a failure
  // leaves it there to look at.
  std::string path = "/tmp/crontab-check-" + name;
  ASSERT_EQ(write_file(path, text), 0);
  // With -n crontab only checks the syntax and installs nothing.
  auto r = sandbox::run({"crontab", "-n", path});
  EXPECT_EQ(r.status, 0) << name << ":\n" << text << r.err;
}

// ---- Cron ---------------------------------------------------------------------

TEST_F(Housekeeping, CronJobFilesFollowTheirSettingsAndPassCrontab) {
  // One case: the settings to store, the file to look up and its exact text. The order of the
  // settings matters for the trace, which shows the value of the last one.
  struct row {
    std::vector<std::pair<const char *, const char *>> settings;
    const char *file;
    const char *want;  // nullptr: not written
  };
  // Rows come in pairs of accepted and refused values. Hour 24 is just past the range 0 to 23, and
  // the hour and weekday values with extra text would add a line or a command of their own if
  // copied unchecked. The peer backup file is expected empty, not absent, when both servers are
  // off.
  const row rows[] = {
      {{}, "check_ps", "*/2 * * * * root /sbin/check_ps\n"},
      {{{"reconnect_enable", "1"}, {"reconnect_minutes", "30"}, {"reconnect_hours", "4"}},
       "pppoe_reconnect", "30 4 * * * root /sbin/service wan_redial start\n"},
      {{{"reconnect_enable", "0"}, {"reconnect_minutes", "30"}, {"reconnect_hours", "4"}},
       "pppoe_reconnect", nullptr},
      {{{"reconnect_enable", "1"}, {"reconnect_minutes", "30"}, {"reconnect_hours", "24"}},
       "pppoe_reconnect", nullptr},
      {{{"reconnect_enable", "1"}, {"reconnect_minutes", "30"},
        {"reconnect_hours", "4\n* * * * * root /bin/sh -c evil"}},
       "pppoe_reconnect", nullptr},
      {{{"schedule_enable", "1"}, {"schedule_hour_time", "2"}, {"schedule_minutes", "0"},
        {"schedule_hours", "3"}, {"schedule_weekdays", "1,3-5"}},
       "check_schedules", "0 3 * * 1,3-5 root /sbin/service run_rc_shutdown start; /sbin/reboot\n"},
      {{{"schedule_enable", "1"}, {"schedule_hour_time", "1"}, {"schedule_minutes", "0"},
        {"schedule_hours", "3"}, {"schedule_weekdays", "*"}},
       "check_schedules", nullptr},
      {{{"schedule_enable", "1"}, {"schedule_hour_time", "2"}, {"schedule_minutes", "0"},
        {"schedule_hours", "3"}, {"schedule_weekdays", "* root evil"}},
       "check_schedules", nullptr},
      {{}, "ppp_peer_backup", ""},
      {{{"pppoeserver_enabled", "1"}, {"pptpd_enable", "1"}},
       "ppp_peer_backup",
       "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/pppoeserver/\n"
       "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/pptpd/\n"},
      {{{"cron_jobs", "5 * * * * root /bin/true\n10 1 * * * root /bin/date"}}, "cron_jobs",
       "5 * * * * root /bin/true\n10 1 * * * root /bin/date\n"},
      {{{"cron_jobs", ""}}, "cron_jobs", nullptr},
  };
  for (const row &r : rows) {
    // Without this a row would inherit the settings of the rows before it, and the rows with no
    // settings would no longer show the defaults.
    sandbox::fresh_nvram_dirs();
    for (const auto &[k, v] : r.settings) ASSERT_EQ(nvram_set(k, v), 0);
    // back() on an empty vector is undefined, so rows without settings are traced by file name
    // only.
    SCOPED_TRACE(std::string(r.file) + (r.settings.empty() ? "" : std::string(" ") + r.settings.back().second));
    auto files = cron_job_files(at(10, 0));
    auto got = job(files, r.file);
    if (r.want == nullptr) {
      // The message is evaluated only on failure, which is when got holds a value, so the
      // dereference is valid there.
      EXPECT_FALSE(got.has_value()) << *got;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r.want);
    // An empty file has no line to check.
    if (!got->empty()) expect_crontab_accepts(r.file, *got);
  }
  // The peer backups need the flash file system (the sandbox's /jffs).
  ASSERT_EQ(umount2("/jffs", MNT_DETACH), 0);
  nvram_set("pptpd_enable", "1");
  EXPECT_FALSE(job(cron_job_files(at(10, 0)), "ppp_peer_backup"));
}

TEST_F(Housekeeping, RefusedCronFieldsAreNamedInTheLog) {
  nvram_set("reconnect_enable", "1");
  nvram_set("reconnect_minutes", "30");
  // The value starts with a valid hour, so a check that read only the leading number would accept
  // it and let the rest become a second cron line.
  nvram_set("reconnect_hours", "4\n* * * * * root evil");
  check_log log;
  EXPECT_FALSE(job(cron_job_files(at(10, 0)), "pppoe_reconnect"));
  // Fatal on purpose: the next line indexes the first entry, which must exist.
  ASSERT_EQ(check_log::about("reconnect_hours").size(), 1u);
  EXPECT_NE(check_log::about("reconnect_hours")[0].find("cron hour field"), std::string::npos);
}

TEST_F(Housekeeping, KeepAliveRunsHourlyFromThreeMinutesOnWithEncodedValues) {
  nvram_set("hotss_enable", "1");
  nvram_set("hotss_host", "report.example");
  // Holds a space, an ampersand, an equals sign and backquotes, which mean something to the URL,
  // the shell or both.
  nvram_set("hotss_operatorid", "op 1&x=`id`");
  nvram_set("hotss_locationid", "7");
  nvram_set("wl0_hwaddr", "00:11:22:33:44:55");
  nvram_set("os_date", "Dec 25 2026");
  // The minute is (m + 3) modulo 60: 58 gives 1, 20 gives 23 and 57 gives 0. The hour needs no
  // carry because the job runs every hour.
  for (auto [h, m, minute] : {std::tuple{10, 58, 1}, {10, 20, 23}, {0, 57, 0}}) {
    auto line = job(cron_job_files(at(h, m)), "hotss_checkalive");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(std::to_string(minute) + " * * * * root /usr/bin/wget ")) << *line;
    expect_crontab_accepts("hotss", *line);
  }
  std::string line = *job(cron_job_files(at(10, 20)), "hotss_checkalive");
  // Two layers of escaping meet here. A space becomes %20 for the URL, then \%20 because cron
  // turns a bare percent sign into a newline, and & is written \& so that the shell does not split
  // the command. The backquotes of the operator id arrive as \%60 and stay text, while those
  // around uptime are left raw so that the shell runs it.
  EXPECT_NE(line.find("http://report.example/up.php?mac=00-11-22-33-44-55\\&nasid=op\\%201\\%26x\\%3D\\%60id\\%60_7"
                      "\\&os_date=Dec-25-2026\\&install=2\\&uptime=`uptime|sed s/\" \"/\\%20/g|sed "
                      "s/:/\\%3A/g|sed s/,/\\%2C/g`  -O /tmp/lastup.html\n"),
            std::string::npos)
      << line;
  // The command as cron hands it to the shell ("\%" becomes "%") parses.
  std::string command = line.substr(line.find("/usr/bin/wget"));
  std::string unescaped;
  // Drops a backslash only in front of a percent sign, as in op\%201 to op%201. Other pairs such
  // as \& are kept, since the shell has to see them.
  for (size_t i = 0; i < command.size(); ++i)
    if (!(command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '%')) unescaped += command[i];
  // dash -n parses the command without running it, so no request is sent.
  EXPECT_EQ(sandbox::run({"dash", "-n", "-c", unescaped}).status, 0) << unescaped;
}

// Cron itself is only recorded here, so the test looks at what start_cron leaves on disk: the job
// folder, the link and the account.
TEST_F(Housekeeping, StartCronWritesTheSetTakesOnlyRootsExtraJobsAndKeepsItsAccount) {
  record();
  nvram_set("cron_enable", "1");
  nvram_set("cron_jobs", "1 1 * * * root /bin/true");
  nvram_set("http_passwd", "$1$salt$abcdefghijklmnopqrstuv");
  ASSERT_EQ(make_dirs("/tmp/mycron.d", 0755), 0);
  ASSERT_EQ(write_file("/tmp/mycron.d/mine", "2 2 * * * root /bin/true\n"), 0);
  // Root owns this file, but mode 0664 lets the group write it, and that alone must be enough to
  // refuse it.
  ASSERT_EQ(write_file("/tmp/mycron.d/planted", "* * * * * root /bin/evil\n", 0664), 0);
  ASSERT_EQ(write_file("/tmp/mycron.d/by_nobody", "* * * * * root /bin/evil\n"), 0);
  // The file has the same default mode as "mine", which is taken, so only its owner can be the
  // reason for the refusal.
  ASSERT_EQ(chown("/tmp/mycron.d/by_nobody", 65534, 65534), 0);
  // A whole folder that others may write is not taken.
  ASSERT_EQ(make_dirs("/jffs/mycron.d", 0777), 0);
  ASSERT_EQ(write_file("/jffs/mycron.d/open", "* * * * * root /bin/evil\n"), 0);
  ASSERT_EQ(make_dirs("/tmp/cron.d", 0700), 0);
  // A file of the set whose condition no longer holds goes.
  ASSERT_EQ(write_file("/tmp/cron.d/pppoe_reconnect", "old\n"), 0);

  start_cron();
  EXPECT_EQ(runs_of("cron"), std::vector<std::string>{"cron"});
  struct stat st;
  ASSERT_EQ(stat("/tmp/cron.d", &st), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so any
  // extra bit fails the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(sandbox::read_file("/tmp/cron.d/cron_jobs").value_or(""), "1 1 * * * root /bin/true\n");
  EXPECT_EQ(sandbox::read_file("/tmp/cron.d/mine").value_or(""), "2 2 * * * root /bin/true\n");
  EXPECT_FALSE(sandbox::read_file("/tmp/cron.d/planted"));
  EXPECT_FALSE(sandbox::read_file("/tmp/cron.d/by_nobody"));
  EXPECT_FALSE(sandbox::read_file("/tmp/cron.d/open"));
  EXPECT_FALSE(sandbox::read_file("/tmp/cron.d/pppoe_reconnect"));
  // readlink does not terminate its result. The zeroed buffer and the size less one guarantee a
  // final NUL for the string comparison.
  char link[64] = "";
  // The link is read, not followed, because its target need not exist yet: the firewall may write
  // /tmp/crontab after cron has started.
  ASSERT_GT(readlink("/tmp/cron.d/access_restrictions", link, sizeof link - 1), 0);
  EXPECT_STREQ(link, "/tmp/crontab");

  // The password field says x: the hashes are in the shadow file.
  const std::string account = "crontabs:x:0:0:Contab User,,,:/var:/bin/false\n";
  EXPECT_NE(sandbox::read_file("/tmp/etc/passwd").value_or("").find(account), std::string::npos);
  // The account writer's next rewrite keeps it, once.
  start_mkfiles();
  std::string passwd = sandbox::read_file("/tmp/etc/passwd").value_or("");
  EXPECT_TRUE(passwd.starts_with("root:x:0:0:")) << passwd;
  EXPECT_TRUE(sandbox::read_file("/tmp/etc/shadow").value_or("").starts_with("root:$1$salt$abcdefghijklmnopqrstuv:"));
  EXPECT_NE(passwd.find(account), std::string::npos) << passwd;
  start_cron();
  passwd = sandbox::read_file("/tmp/etc/passwd").value_or("");
  // The first and last match share an offset only if the line occurs once, but they would also be
  // equal if it were missing. The count of 1 below rules that out, and also catches a second
  // crontabs line with other fields.
  EXPECT_EQ(passwd.find(account), passwd.rfind(account));
  EXPECT_EQ(sandbox::run({"grep", "-c", "^crontabs:", "/tmp/etc/passwd"}).out, "1\n");
}

TEST_F(Housekeeping, CronOffStartsNothing) {
  record();
  // An empty value must count as off, just like 0.
  for (const char *v : {"0", ""}) {
    nvram_set("cron_enable", v);
    start_cron();
  }
  EXPECT_TRUE(g_runs.empty());
  // check_ps needs no setting of its own, so its absence shows that the set was not written at
  // all.
  EXPECT_FALSE(sandbox::read_file("/tmp/cron.d/check_ps"));
}

// Debian's cron with /etc/cron.d pointing at our folder: a job of the user's
// and a window the firewall writes after the start both fire.
TEST_F(Housekeeping, RealCronRunsTheJobsAndFollowsTheFirewallsFile) {
  // symlink fails if the name already exists, so the packaged folder has to go first.
  ASSERT_EQ(sandbox::run({"rm", "-rf", "/etc/cron.d"}).status, 0);
  ASSERT_EQ(symlink("/tmp/cron.d", "/etc/cron.d"), 0);
  nvram_set("cron_enable", "1");
  nvram_set("cron_jobs", "* * * * * root /bin/date +\\%s > /tmp/cron-mark");
  start_cron();
  // Waiting here makes sure the next file is written while cron is already running, which is the
  // case under test.
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("cron").empty(); }));
  ASSERT_EQ(write_file("/tmp/crontab", "* * * * * root /bin/touch /tmp/window-mark\n"), 0);
  // The shell makes the file before date writes to it: wait for a line.
  EXPECT_TRUE(sandbox::wait_until(
      [] { return sandbox::read_file("/tmp/cron-mark").value_or("").ends_with("\n"); }, 75000))
      << sandbox::syslog_text();
  // "\%" reached the shell as "%": date printed seconds.
  std::string mark = sandbox::read_file("/tmp/cron-mark").value_or("");
  // Digits and newlines only, not one exact line, because the job may have fired more than once by
  // now.
  EXPECT_TRUE(!mark.empty() && mark.find_first_not_of("0123456789\n") == std::string::npos) << mark;
  // Cron looks at its jobs once a minute, so the wait has to outlast a full minute.
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::read_file("/tmp/window-mark").has_value(); }, 75000))
      << sandbox::syslog_text();
  stop_cron();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("cron").empty(); }));
}

// ---- Syslog -------------------------------------------------------------------

// Debian's busybox syslogd lacks two options of the firmware's build: -Z
// and "-b N". The wrapper drops exactly those and runs the real daemon.
void install_syslogd_wrapper() {
  // For -b the inner shift removes the flag and the shared shift its number, so "-Z -b 5 -L"
  // becomes "-L". exec -a sets argv[0], the name by which busybox chooses what to act as; it and
  // the array are why the script needs bash rather than sh.
  ASSERT_TRUE(sandbox::write_file("/usr/local/sbin/syslogd",
                                  "#!/bin/bash\n"
                                  "args=()\n"
                                  "while [ $# -gt 0 ]; do\n"
                                  "  case $1 in -Z) ;; -b) shift ;; *) args+=(\"$1\") ;; esac\n"
                                  "  shift\n"
                                  "done\n"
                                  "exec -a syslogd /bin/busybox \"${args[@]}\"\n"));
  ASSERT_EQ(chmod("/usr/local/sbin/syslogd", 0755), 0);
}

TEST_F(Housekeeping, RemoteLoggingReachesAUdpListener) {
  install_syslogd_wrapper();
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(5514);
  // Bound before the daemon starts, so that messages sent to the port have a receiver from the
  // first one on.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  timeval tv{1, 0};
  // The one-second limit keeps recv from blocking forever when no datagram comes, so the loop
  // below can try again.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  nvram_set("syslogd_enable", "1");
  nvram_set("syslogd_rem_ip", "127.0.0.1:5514");
  start_syslog();
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("syslogd").empty(); }));
  std::string got;
  // UDP promises no delivery and the daemon may not be ready yet, so the message is sent again on
  // each pass. The received text is collected, since other log lines may arrive first.
  for (int i = 0; i < 20 && got.find("hello-remote") == std::string::npos; ++i) {
    sandbox::run({"logger", "-t", "t13", "hello-remote"});
    char buf[1024];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  close(s);
  EXPECT_NE(got.find("t13: hello-remote"), std::string::npos) << got;
  stop_syslog();
  // Checked at once, without waiting, so stop_syslog must return only when the daemon is gone.
  EXPECT_TRUE(sandbox::pids_named("syslogd").empty());
}

// Each start moves messages to .old and the former .old to .old.old. After "one", "two" and
// "three" the last two remain and "one" has dropped off the end.
TEST_F(Housekeeping, SyslogArgumentsAndFlashRotation) {
  record();
  nvram_set("syslogd_enable", "1");
  nvram_set("klogd_enable", "1");
  nvram_set("syslogd_jffs2", "1");
  nvram_set("syslogd_rem_ip", "logs.example");
  ASSERT_EQ(make_dirs("/jffs/log", 0700), 0);
  ASSERT_EQ(write_file("/jffs/log/messages", "one\n"), 0);
  start_syslog();
  ASSERT_EQ(write_file("/jffs/log/messages", "two\n"), 0);
  start_syslog();
  ASSERT_EQ(write_file("/jffs/log/messages", "three\n"), 0);
  start_syslog();
  // The "?" tells a missing file from an empty one. As syslogd is only recorded, the empty file
  // must come from start_syslog itself.
  EXPECT_EQ(sandbox::read_file("/jffs/log/messages").value_or("?"), "");
  EXPECT_EQ(sandbox::read_file("/jffs/log/messages.old").value_or("?"), "three\n");
  EXPECT_EQ(sandbox::read_file("/jffs/log/messages.old.old").value_or("?"), "two\n");
  EXPECT_EQ(runs_of("syslogd").back(), "syslogd -Z -b 5 -L -R logs.example -O /jffs/log/messages");
  EXPECT_EQ(runs_of("klogd").size(), 3u);

  // Flash busy: memory only, nothing rotated. A bad host is left out.
  g_runs.clear();
  nvram_set("flash_active", "1");
  // Begins like an option and carries a shell separator. Neither part may reach the command line,
  // so -R is missing below.
  nvram_set("syslogd_rem_ip", "-n;reboot");
  check_log log;
  start_syslog();
  EXPECT_EQ(runs_of("syslogd"), std::vector<std::string>{"syslogd -Z -L"});
  // Still the text from the last rotation, which shows that this start left the flash alone.
  EXPECT_EQ(sandbox::read_file("/jffs/log/messages.old").value_or("?"), "three\n");
  EXPECT_EQ(check_log::about("syslogd_rem_ip").size(), 1u);
}

TEST_F(Housekeeping, SyslogOffRunsNoDaemon) {
  // A precondition: unless a logger is already running, finding none afterwards would not show
  // that start_syslog stopped it.
  ASSERT_FALSE(sandbox::pids_named("syslogd").empty()) << "the sandbox's own logger";
  nvram_set("syslogd_enable", "0");
  nvram_set("klogd_enable", "1");
  start_syslog();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("syslogd").empty(); }));
  // klogd is enabled in the settings, yet it must stay off while syslogd is off.
  EXPECT_TRUE(sandbox::pids_named("klogd").empty());
}

// Goes through the service program, which has to see that nothing changed between the first two
// starts and that syslogd_jffs2 did change before the third.
TEST_F(Housekeeping, ChangingFlashLoggingAloneRestartsTheLog) {
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/syslogd", cfg));
  sandbox::clear_standin_log();
  nvram_set("syslogd_enable", "1");
  ASSERT_EQ(sandbox::run_service({"syslog", "start"}).status, 0);
  ASSERT_EQ(sandbox::run_service({"syslog", "start"}).status, 0);
  EXPECT_EQ(sandbox::standin_calls("syslogd").size(), 1u) << "an unchanged start is skipped";
  nvram_set("syslogd_jffs2", "1");
  ASSERT_EQ(sandbox::run_service({"syslog", "start"}).status, 0);
  auto calls = sandbox::standin_calls("syslogd");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].args().find("-O /jffs/log/messages"), std::string::npos) << calls[1].args();
}

// ---- Watchdog and process monitor ----------------------------------------------

TEST_F(Housekeeping, OneWatchdogFeederHoweverManyStarts) {
  // The fake daemon stays alive, so a later start finds it running as it would find the real one.
  sandbox::standin_config cfg;
  cfg.stay = true;
  cfg.daemon = true;
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/watchdog", cfg));
  std::vector<pid_t> starters;
  for (int i = 0; i < 6; ++i) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      execl(sandbox::service_bin().c_str(), "service", "watchdog", "start", nullptr);
      // Reached only if exec failed. Without it the child would carry on as a second copy of the
      // test.
      _exit(127);
    }
    starters.push_back(p);
  }
  // Every starter is reaped before the single start that follows, so both racing starts and a
  // plain repeated one are covered.
  for (pid_t p : starters) waitpid(p, nullptr, 0);
  ASSERT_EQ(sandbox::run_service({"watchdog", "start"}).status, 0);
  // The result is ignored on purpose: this only gives a surplus feeder time to appear, and the
  // next line judges the count.
  sandbox::wait_until([] { return sandbox::pids_named("watchdog").size() > 1; }, 500);
  EXPECT_EQ(sandbox::pids_named("watchdog").size(), 1u);
  // Counting launches as well catches a second feeder that started and exited again before the
  // processes were counted.
  EXPECT_EQ(sandbox::standin_calls("watchdog").size(), 1u);

  stop_watchdog();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("watchdog").empty(); }));
  nvram_set("disable_watchdog", "1");
  // A disabled watchdog is no error: the service reports success and starts nothing.
  ASSERT_EQ(sandbox::run_service({"watchdog", "start"}).status, 0);
  EXPECT_TRUE(sandbox::pids_named("watchdog").empty());
}

TEST_F(Housekeeping, AProcessMonitorThatDoesNotForkDoesNotHoldTheCaller) {
  sandbox::standin_config cfg;
  cfg.stay = true;  // in the foreground, never detaching
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/process_monitor", cfg));
  nvram_set("pmonitor_enable", "1");
  // The start must come back with status 0 although the program it launched never detaches.
  auto r = sandbox::run({sandbox::service_bin(), "process_monitor", "start"}, {}, {}, 20000);
  EXPECT_EQ(r.status, 0);
  // Still running afterwards, so the caller stopped waiting for the monitor rather than ending it.
  EXPECT_EQ(sandbox::pids_named("process_monitor").size(), 1u);
  EXPECT_TRUE(sandbox::wait_for_log("process_monitor: still in the foreground"));
  stop_process_monitor();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("process_monitor").empty(); }));
}

// ---- The user's scripts ---------------------------------------------------------

TEST_F(Housekeeping, RcScriptsAreWrittenCleanAndRunWithTheirArguments) {
  struct row {
    const char *key;
    const char *value;
    const char *want;  // the file
  };
  // Carriage returns go, and a #!/bin/sh line is put in front unless the script names its own
  // interpreter. A bare "#!" names none, so it gets the header and stays below as a comment. A
  // missing final newline is not added.
  const row rows[] = {
      {"rc_startup", "echo up >> /tmp/rc-ran\r\n", "#!/bin/sh\necho up >> /tmp/rc-ran\n"},
      {"rc_shutdown", "#!/bin/dash\r\necho down >> /tmp/rc-ran\r\n", "#!/bin/dash\necho down >> /tmp/rc-ran\n"},
      {"rc_usb", "echo \"usb $1 $2\" >> /tmp/rc-ran", "#!/bin/sh\necho \"usb $1 $2\" >> /tmp/rc-ran"},
      {"rc_firewall", "#!", "#!/bin/sh\n#!"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.key);
    nvram_set(r.key, r.value);
    std::string path = write_rc_script(r.key);
    EXPECT_EQ(path, std::string("/tmp/.") + r.key);
    EXPECT_EQ(sandbox::read_file(path).value_or(""), r.want);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The owner needs the execute bit to run the file, and nobody else may read or change it.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(sandbox::run({"dash", "-n", path}).status, 0);
  }
  // These two settings become $1 and $2 of the USB script.
  nvram_set("usb_reason", "blockdev_add");
  nvram_set("usb_dev", "/mnt/sda1");
  start_run_rc_startup();
  start_run_rc_usb();
  start_run_rc_shutdown();
  // Read without waiting, so each call must return only after its script has finished. The lines
  // follow the order of the calls, not of the table.
  EXPECT_EQ(sandbox::read_file("/tmp/rc-ran").value_or(""), "up\nusb blockdev_add /mnt/sda1\ndown\n");
  // The arguments are used up by the run, so a later one cannot see a stale device.
  EXPECT_FALSE(nvram_exists("usb_reason"));
  EXPECT_FALSE(nvram_exists("usb_dev"));

  // An emptied setting leaves no old script to run.
  nvram_set("rc_startup", "");
  // The script from the first part of the test is still on disk here, so the empty path must come
  // with its removal.
  EXPECT_EQ(write_rc_script("rc_startup"), "");
  EXPECT_FALSE(sandbox::read_file("/tmp/.rc_startup"));
}

// ---- Time zone ------------------------------------------------------------------

TEST_F(Housekeeping, TheTimeZoneReachesEtcTzAndTheDaemons) {
  sandbox::standin_config cfg;
  // Makes the fake cron note the TZ it was started with, which shows that the zone reaches the
  // daemon's environment and not just the file.
  cfg.env = {"TZ"};
  ASSERT_TRUE(sandbox::install_standin("/usr/local/sbin/cron", cfg));
  sandbox::clear_standin_log();
  nvram_set("cron_enable", "1");
  nvram_set("time_zone", "CET-1CEST,M3.5.0,M10.5.0/3");
  start_cron();
  EXPECT_EQ(sandbox::read_file("/etc/TZ").value_or(""), "CET-1CEST,M3.5.0,M10.5.0/3\n");
  auto calls = sandbox::standin_calls("cron");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].getenv("TZ").value_or(""), "CET-1CEST,M3.5.0,M10.5.0/3");

  check_log log;
  // A TZ value with a leading colon can name a file to load instead of a zone rule. It is refused
  // with one log entry, and UTC0 is written in its place.
  nvram_set("time_zone", ":/etc/shadow");
  start_cron();
  EXPECT_EQ(sandbox::read_file("/etc/TZ").value_or(""), "UTC0\n");
  EXPECT_EQ(check_log::about("time_zone").size(), 1u);
}

}  // namespace

namespace {

// ---- Flash file system without a flash partition -----------------------------------

TEST_F(Housekeeping, NoFlashPartitionErasesAndUnmountsNothing) {
  // With recording on, an erase or mtd command would show up in the list instead of being run.
  record();
  nvram_set("enable_jffs2", "1");
  nvram_set("clean_jffs2", "1");
  // The marker proves two things: it would be gone after an erase, and out of sight after an
  // unmount of /jffs.
  ASSERT_TRUE(sandbox::write_file("/jffs/kept", "x"));
  start_jffs2();
  EXPECT_TRUE(runs_of("flash_erase").empty());
  EXPECT_TRUE(runs_of("mtd").empty());
  // The setting must not claim a mount that start_jffs2 did not make, even though /jffs exists in
  // the sandbox.
  EXPECT_EQ(nvram_safe_get("jffs_mounted"), "0");
  EXPECT_TRUE(sandbox::read_file("/jffs/kept"));
  // Stopping must leave the folder mounted too, as the start mounted nothing that would have to be
  // undone.
  stop_jffs2();
  EXPECT_TRUE(sandbox::read_file("/jffs/kept"));
}

}  // namespace
