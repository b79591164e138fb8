// The web server.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/timezone.h"
#include "system/system.h"

namespace {

// Runs the web server for plain HTTP, HTTPS or both, as the settings ask. The pid file links the
// two functions: a start launches only while it is absent, so the stop that removes it has to come
// first.
constexpr const char *pid_file = "/var/run/httpd.pid";

// "-p"/"-m" and the port, when the port is set; a bad port is left out.
void add_port(argv_t &argv, const char *option, const char *key) {
  if (auto port = setting_checked(key, valid_port, "port")) {
    argv.push_back(option);
    argv.push_back(*port);
  }
}

}  // namespace

int start_httpd() {
  stop_httpd();
  update_timezone();
  // The server is launched from /www and inherits that folder; the caller is moved to /
  // afterwards.
  if (chdir("/www") != 0) perror("/www");
  bool plain = nvram_geti("http_enable") != 0;
  bool secure = nvram_geti("https_enable") != 0;
  if ((plain || secure) && !f_exists(pid_file)) {
    argv_t argv = {"httpd"};
    if (plain) argv.push_back("-n");
    if (secure) argv.push_back("-S");
    if (plain) add_port(argv, "-p", "http_lanport");
    if (secure) add_port(argv, "-m", "https_lanport");
    _log_evalpid(argv, nullptr, 0, nullptr);
  }
  if (chdir("/") != 0) perror("/");
  return 0;
}

int stop_httpd() {
  stop_process("httpd", "daemon");
  remove_file(pid_file);
  return 0;
}
