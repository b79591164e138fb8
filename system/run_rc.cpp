// The user's own start-up, shutdown and storage scripts, kept in the store
// and written out to /tmp/.<key> before each run.
#include <unistd.h>

#include <string>

#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

std::string write_rc_script(std::string_view key) {
  std::string value = nvram_safe_get(key);
  std::string path = "/tmp/." + std::string(key);
  if (value.empty()) {
    // An emptied setting must not leave the old script to run.
    remove_file(path.c_str());
    return {};
  }
  std::string text;
  // Scripts saved from a browser on Windows carry CRs, which the shell would
  // take as part of each command.
  if (!(value.size() > 2 && value.starts_with("#!"))) text = "#!/bin/sh\n";
  for (char c : value)
    if (c != '\r') text += c;
  // Written whole with its final mode: root runs it, nobody else may write it.
  if (write_file(path, text, 0700) != 0) {
    perror(path.c_str());
    return {};
  }
  return path;
}

int start_run_rc_startup() {
  write_rc_script("rc_startup");
  if (f_exists("/tmp/.rc_startup")) eval_va("/tmp/.rc_startup");
  run_scripts_in("/opt/etc/init.d", "S**");
  return 0;
}

int start_run_rc_shutdown() {
  led_control(1, 0);
  run_user_scripts("K**");
  write_rc_script("rc_shutdown");
  if (f_exists("/tmp/.rc_shutdown")) eval_va("/tmp/.rc_shutdown");
  return 0;
}

int start_run_rc_usb() {
  write_rc_script("rc_usb");
  if (f_exists("/tmp/.rc_usb"))
    eval_va("/tmp/.rc_usb", nvram_safe_get("usb_reason"), nvram_safe_get("usb_dev"));
  nvram_unset("usb_reason");
  nvram_unset("usb_dev");
  return 0;
}

// The user's scripts run once per call; there is nothing to stop.
int stop_run_rc_shutdown() { return 0; }
int stop_run_rc_startup() { return 0; }
int stop_run_rc_usb() { return 0; }
