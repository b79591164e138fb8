// The first boot stage: kernel file systems, device nodes, run-time
// folders, hot-plug, the default queueing discipline and the oops logger.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/qos.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

struct node {
  const char *path;
  unsigned major, minor;
  mode_t mode;
};

// /dev/null must be writable by every daemon; the store and the watchdog
// (opening it arms it) are for root only.
constexpr node early_nodes[] = {
    {"/dev/console", 5, 1, 0644},
    {"/dev/null", 1, 3, 0666},
};
constexpr node root_nodes[] = {
    {"/dev/nvram", 229, 0, 0600},
    {"/dev/watchdog", 10, 130, 0600},
};

struct kernel_fs {
  const char *type;
  const char *target;
};
constexpr kernel_fs early_mounts[] = {
    {"proc", "/proc"}, {"sysfs", "/sys"}, {"debugfs", "/sys/kernel/debug"}, {"ramfs", "/tmp"}};

// Shared scratch folders: anyone may create, nobody may replace another's files.
constexpr const char *shared_dirs[] = {"/tmp/var", "/tmp/services", "/tmp/eap_identities",
                                       "/var/lock", "/var/lock/subsys", "/var/log",
                                       "/var/run",  "/var/tmp"};

// A new folder gets exactly mode (umask aside); an existing one is left.
void make_dir(const char *path, mode_t mode) {
  if (make_folder(path, mode) == 0) set_mode(path, mode);
}

void make_node(const node &n) {
  if (::make_node(n.path, S_IFCHR | n.mode, makedev(n.major, n.minor)) == 0) set_mode(n.path, n.mode);
}

// A partition or device name for the oops logger's parameter.
bool valid_mtd_device(std::string_view v) {
  if (v.empty() || v.size() > 32 || v[0] == '-') return false;
  for (char c : v)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

void start_oops_logger() {
  int n = getMTD("oops");
  if (n > 0) {
    insmod("mtdoops mtddev=" + std::to_string(n));
    return;
  }
  if (!nvram_match("mtdoops", "1")) return;
  if (auto dev = setting_checked("mtdoops_dev", valid_mtd_device, "flash device name"))
    insmod("mtdoops mtddev=" + *dev);
}

}  // namespace

int start_devinit() {
  remove_file("/etc/nvram/.lock");
  for (const kernel_fs &m : early_mounts) mount_fs(m.type, m.target, m.type, MS_MGC_VAL, nullptr);
  // No kernel hot-plug helper: hotplug2 takes the events.
  kv_system("echo >/proc/sys/kernel/hotplug");
  mount_fs("none", "/dev", "tmpfs", MS_MGC_VAL, "size=512K");

  for (const node &n : early_nodes) make_node(n);
  make_dir("/dev/pts", 0700);
  for (const node &n : root_nodes) make_node(n);
  mount_fs("devpts", "/dev/pts", "devpts", MS_MGC_VAL, nullptr);
  mount_fs("devpts", "/proc/bus/usb", "usbfs", MS_MGC_VAL, nullptr);

  make_dir("/tmp/www", 0700);
  remove_file("/tmp/nvram/.lock");
  make_dir("/tmp/nvram", 0700);
  // A commit still waiting for its confirmation when the router went down
  // is undone before anything reads the settings.
  nvram_confirm_at_boot();
  for (const char *d : shared_dirs) make_dir(d, 01777);

  fprintf(stderr, "starting hotplug\n");
  kv_system("/etc/hotplug2.startup");

  set_default_qdisc();
  start_oops_logger();
  fprintf(stderr, "done\n");
  return 0;
}
