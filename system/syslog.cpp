// The system and kernel log daemons, logging to memory, to the flash file
// system, and to a remote host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/timezone.h"
#include "system/system.h"

namespace {

constexpr const char *flash_log = "/jffs/log/messages";

// A host name or IPv4 address, with an optional ":port".
bool valid_log_host(std::string_view v) {
  size_t colon = v.rfind(':');
  if (colon != std::string_view::npos) {
    if (!valid_port(v.substr(colon + 1))) return false;
    v = v.substr(0, colon);
  }
  return valid_ipv4(v) || valid_domain(v);
}

// messages -> messages.old -> messages.old.old, then a fresh empty log.
// false when the new log cannot be created.
bool rotate_flash_log() {
  make_dirs("/jffs/log", 0700);
  rename_path("/jffs/log/messages.old", "/jffs/log/messages.old.old");
  rename_path(flash_log, "/jffs/log/messages.old");
  if (write_file(flash_log, "", 0600, true) != 0) {
    perror(flash_log);
    return false;
  }
  return true;
}

}  // namespace

int start_syslog() {
  stop_syslog();
  if (!nvram_matchi("syslogd_enable", 1)) return 0;
  update_timezone();

  auto remote = setting_checked("syslogd_rem_ip", valid_log_host, "log host");
  argv_t argv = {"syslogd", "-Z"};
  if (nvram_matchi("syslogd_jffs2", 1) && !nvram_matchi("flash_active", 1) && rotate_flash_log()) {
    argv.insert(argv.end(), {"-b", "5", "-L"});
    if (remote) argv.insert(argv.end(), {"-R", *remote});
    argv.insert(argv.end(), {"-O", flash_log});
  } else {
    argv.push_back("-L");
    if (remote) argv.insert(argv.end(), {"-R", *remote});
  }
  kv_logstart("syslogd", _log_evalpid(argv, nullptr, 0, nullptr));
  if (nvram_matchi("klogd_enable", 1)) kv_logstart("klogd", log_eval_va("klogd"));
  return 0;
}

int stop_syslog() {
  stop_process("klogd", "kernel log daemon");
  stop_process("syslogd", "syslog daemon");
  nvram_delstates(syslog_deps());
  return 0;
}

const char *syslog_deps() { return "syslogd_enable syslogd_rem_ip klogd_enable syslogd_jffs2"; }
const char *syslog_proc() { return "syslogd"; }
