// The system log and the debug console.
//
// Lines go to /dev/log as syslog(3) sends them but without the time stamp:
// syslogd stamps a record that has none on receipt. syslog(3) itself would
// bring localtime, the time-zone file reader and strftime (with sscanf and
// the floating-point readers behind them) into the static binary, about
// 125 KB for a time stamp.
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/shell.h"

void kv_syslog_send(const char *record, int flags) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
  // A datagram socket, as the firmware's syslogd makes it.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, record, strlen(record), flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&addr),
         sizeof addr);
  close(fd);
}

void kv_syslog(const char *tag, std::string_view text, bool with_pid) {
  if (dry_run()) {
    // What it would log is part of the plan, never the system log.
    plan_line(std::string("log ") + tag + ": " + std::string(text));
    if (platform_hooks().log) platform_hooks().log(tag, std::string(text).c_str());
    return;
  }
  if (platform_hooks().log) {
    const std::string line(text);
    platform_hooks().log(tag, line.c_str());
    return;
  }
  std::string record = strprintf("<%d>%s", LOG_DAEMON | LOG_INFO, tag);
  if (with_pid) record += strprintf("[%d]", static_cast<int>(getpid()));
  record += ": ";
  record += text;
  kv_syslog_send(record.c_str(), 0);
}

void kv_loginfo(const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  kv_syslog(tag ? tag : "service", text.c_str());
}

void kv_logstart(const char *tag, int status) {
  if (status == 0) {
    kv_syslog(tag ? tag : "service", "successfully started");
    return;
  }
  char text[48];
  if (status < 0)
    snprintf(text, sizeof text, "failed to start (could not run)");
  else
    snprintf(text, sizeof text, "failed to start (status %d)", status);
  kv_syslog(tag ? tag : "service", text);
}

void kv_debug(int level, const char *fmt, ...) {
  (void)level;  // every level goes out when the console is on
  if (!nvram_match("console_debug", "1")) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  if (text.empty() || text.back() != '\n') text += '\n';
  fwrite(text.data(), 1, text.size(), stderr);
}
