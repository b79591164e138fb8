// The system log and the debug console.
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

void log_line(const char *tag, const char *text) {
  // Each call has its own tag, so the ident is set per line.
  openlog(tag, 0, LOG_DAEMON);
  syslog(LOG_INFO, "%s", text);
  closelog();
}

}  // namespace

void kv_loginfo(const char *tag, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vstrprintf(fmt, ap);
  va_end(ap);
  log_line(tag ? tag : "service", text.c_str());
}

void kv_logstart(const char *tag, int status) {
  if (status == 0) {
    log_line(tag ? tag : "service", "successfully started");
    return;
  }
  char text[48];
  if (status < 0)
    snprintf(text, sizeof text, "failed to start (could not run)");
  else
    snprintf(text, sizeof text, "failed to start (status %d)", status);
  log_line(tag ? tag : "service", text);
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
