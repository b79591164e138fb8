// The cron daemon and the job files this system writes for it. The files
// are system crontab lines with a user field, in /tmp/cron.d, in the
// dialect of the usual Linux cron: a '%' in a command is written "\%".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/timezone.h"
#include "system/system.h"

namespace {

constexpr const char *cron_dir = "/tmp/cron.d";
// The firewall's access-restriction windows, rewritten whenever the rules
// change; the job file is a link to it, so cron follows every rewrite.
constexpr const char *firewall_crontab = "/tmp/crontab";
constexpr const char *firewall_job = "/tmp/cron.d/access_restrictions";

constexpr const char *extra_job_dirs[] = {"/tmp/mycron.d", "/jffs/mycron.d", "/mmc/mycron.d"};
constexpr off_t max_extra_job_size = off_t{64} * 1024;

// "minute hour" from two settings, each checked as a cron field; nullopt
// (and a log line) when either fails.
std::optional<std::string> time_fields(const char *minute_key, const char *hour_key) {
  auto check = [](const char *key, int max) -> std::optional<std::string> {
    std::string v = nvram_safe_get(key);
    if (valid_cron_field(v, 0, max)) return v;
    check_failed(key, v, max == 59 ? "cron minute field" : "cron hour field");
    return std::nullopt;
  };
  auto m = check(minute_key, 59);
  auto h = check(hour_key, 23);
  if (!m || !h) return std::nullopt;
  return *m + " " + *h;
}

std::optional<std::string> reconnect_job() {
  if (!nvram_matchi("reconnect_enable", 1)) return std::nullopt;
  auto t = time_fields("reconnect_minutes", "reconnect_hours");
  if (!t) return std::nullopt;
  return *t + " * * * root /sbin/service wan_redial start\n";
}

std::optional<std::string> reboot_job() {
  if (!nvram_matchi("schedule_enable", 1) || !nvram_matchi("schedule_hour_time", 2))
    return std::nullopt;
  auto t = time_fields("schedule_minutes", "schedule_hours");
  std::string days = nvram_safe_get("schedule_weekdays");
  if (!valid_cron_field(days, 0, 7)) {
    check_failed("schedule_weekdays", days, "cron weekday field");
    return std::nullopt;
  }
  if (!t) return std::nullopt;
  return *t + " * * " + days + " root /sbin/service run_rc_shutdown start; /sbin/reboot\n";
}

// The peer databases go where the PPPoE and PPTP servers restore them
// from at their next start.
std::optional<std::string> peer_backup_job() {
  if (!jffs_mounted()) return std::nullopt;
  std::string text;
  if (nvram_matchi("pppoeserver_enabled", 1))
    text += "1 0,12 * * * root /bin/cp /tmp/pppoe_peer.db /jffs/etc/pppoeserver/\n";
  if (nvram_matchi("pptpd_enable", 1))
    text += "1 0,12 * * * root /bin/cp /tmp/pptp_peer.db /jffs/etc/pptpd/\n";
  return text;
}

std::optional<std::string> user_jobs() {
  std::string jobs = nvram_safe_get("cron_jobs");
  if (jobs.empty()) return std::nullopt;
  return jobs + "\n";
}

// The hotspot service's hourly keep-alive report. The MAC, the build date
// and the site are settings: they are checked and percent-encoded here,
// once, rather than read by the job's shell; only the uptime is taken when
// the job runs.
std::optional<std::string> keepalive_job(const struct tm &now) {
  if (!nvram_matchi("hotss_enable", 1)) return std::nullopt;
  auto host = setting_checked("hotss_host", valid_domain, "domain name");
  if (!host) {
    kv_loginfo("cron", "hotss_host is not set: no keep-alive report");
    return std::nullopt;
  }
  std::string mac = setting_checked("wl0_hwaddr", valid_mac, "MAC address").value_or("");
  std::replace(mac.begin(), mac.end(), ':', '-');
  std::string date = nvram_safe_get("os_date");
  std::replace(date.begin(), date.end(), ' ', '-');
  std::string nasid = nvram_safe_get("hotss_operatorid") + "_" + nvram_safe_get("hotss_locationid");
  std::string command = "/usr/bin/wget http://" + *host + "/up.php?mac=" + url_query_escape(mac) +
                        "\\&nasid=" + url_query_escape(nasid) + "\\&os_date=" +
                        url_query_escape(date) +
                        "\\&install=2\\&uptime=`uptime|sed s/\" \"/%20/g|sed s/:/%3A/g|sed "
                        "s/,/%2C/g`  -O /tmp/lastup.html";
  auto quoted = cron_command_quote(command);
  if (!quoted) return std::nullopt;
  return strprintf("%d * * * * root ", (now.tm_min + 3) % 60) + *quoted + "\n";
}

// A folder or file of jobs is taken only when root owns it and nobody else
// can write it: /tmp is open to every process.
bool root_only(const struct stat &st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void copy_extra_jobs(const char *dir) {
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  struct stat st;
  if (fstat(dfd, &st) != 0 || !root_only(st)) {
    kv_loginfo("cron", "%s is not root's alone: its jobs are not taken", dir);
    close(dfd);
    return;
  }
  DIR *d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    int fd = openat(dirfd(d), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && root_only(st) &&
              st.st_size <= max_extra_job_size;
    if (ok) {
      text.resize(static_cast<size_t>(st.st_size));
      ok = read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    close(fd);
    if (!ok) {
      kv_loginfo("cron", "%s/%s is not a root-only job file: not taken", dir, name.c_str());
      continue;
    }
    if (write_file(std::string(cron_dir) + "/" + name, text, 0644) != 0)
      kv_loginfo("cron", "cannot write %s/%s: %s", cron_dir, name.c_str(), strerror(errno));
  }
  closedir(d);
}

void make_dir(const char *path, mode_t mode) {
  if (make_folder(path, mode) == 0) set_mode(path, mode);
}

}  // namespace

std::vector<cron_job_file> cron_job_files(const struct tm &now) {
  return {
      {"check_ps", std::string("*/2 * * * * root /sbin/check_ps\n")},
      {"pppoe_reconnect", reconnect_job()},
      {"check_schedules", reboot_job()},
      {"ppp_peer_backup", peer_backup_job()},
      {"cron_jobs", user_jobs()},
      {"hotss_checkalive", keepalive_job(now)},
  };
}

int start_cron() {
  if (!nvram_matchi("cron_enable", 1)) return 0;
  set_service_accounts("cron", {{"crontabs", 0, 0, "Contab User,,,", "/var", "/bin/false"}});
  stop_cron();
  update_timezone();

  struct stat st;
  if (stat("/var/spool", &st) != 0) {
    make_dir("/var/spool", 0700);
    make_dir("/var/spool/cron", 0700);
  }
  make_dir(cron_dir, 0700);

  // Only the minute is used (it spreads the keep-alive job), and a minute
  // counted in UTC serves as well as the local one; localtime would bring
  // the time-zone reader into the program.
  time_t t = time(nullptr);
  struct tm now {};
  now.tm_min = static_cast<int>((t / 60) % 60);
  now.tm_hour = static_cast<int>((t / 3600) % 24);
  for (const cron_job_file &job : cron_job_files(now)) {
    std::string path = std::string(cron_dir) + "/" + job.name;
    remove_file(path.c_str());
    if (job.content && write_file(path, *job.content, 0644) != 0)
      kv_loginfo("cron", "cannot write %s: %s", path.c_str(), strerror(errno));
  }
  for (const char *dir : extra_job_dirs) copy_extra_jobs(dir);

  remove_file(firewall_job);
  if (make_symlink(firewall_crontab, firewall_job) != 0)
    kv_loginfo("cron", "cannot link %s: %s", firewall_job, strerror(errno));

  log_eval_va("cron");
  return 0;
}

int stop_cron() {
  stop_process("cron", "daemon");
  return 0;
}
