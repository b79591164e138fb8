// Handlers of boot and shutdown, early initialisation, setting fix-ups,
// storage, housekeeping and the small board daemons.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct service_entry;

// Boot and shutdown sequence.
int start_drivers();
int stop_drivers();
int start_drivers_net();
int start_init_restart();
int start_init_start();
int start_init_stop();
int start_reset_bootfails();
int start_resetbutton();
int stop_resetbutton();
// The same sequences over any service table: each step is looked up there.
int start_init_start(std::span<const service_entry> table);
int start_init_stop(std::span<const service_entry> table);
// Board preparation before the services; also run from post_sysinit.
void boot_preinit();
// USB host, storage and printer drivers by usb_enable, usb_storage and
// usb_printer. Not at boot, USB switched off also stops the storage
// services, unmounts the disks and unloads the drivers.
void setup_usb_drivers(bool at_boot);

// Early system initialisation.
int start_defaults();
int start_detectdrivers();
int start_devinit();
int start_devinit_arch();
int start_hostname();
int start_mkfiles();
// Accounts other services add to the account files (SMB users, cron's).
// start_mkfiles is their one writer and keeps them on every rewrite. They
// have no password of their own.
struct service_account {
  std::string name;
  int uid = 0, gid = 0;
  std::string gecos, home, shell;
};
// Letters, digits, '.', '_' and '-', not starting with '-', 1-32 bytes.
bool valid_account_name(std::string_view v);
// Replaces owner's accounts (owner is a fixed word such as "samba") and
// rewrites the files; an account that fails its check is left out and
// logged. 0 or -1.
int set_service_accounts(std::string_view owner, const std::vector<service_account> &accounts);
int start_modules();
int stop_modules();
int start_modules_wait();
int start_overclocking();
int start_post_sysinit();
int start_sysctl_cleanup();
int start_sysctl_config();
int start_sysinit();
// The number of the flash partition of that name in /proc/mtd, or -1.
int getMTD(std::string_view name);
// SHA-1 of a text or of a file's content, as 40 lower-case hex digits;
// "" when the file cannot be read. Stored as fingerprints: never change.
std::string hash_string(std::string_view text);
std::string hash_file_string(const std::string &path);
// MD5 of a text as 32 lower-case hex digits (the digest of a settings
// backup found on a disk).
std::array<uint8_t, 16> md5(std::string_view data);
std::string md5_hex(std::string_view data);
// Driver probe: see detectdrivers.cpp. 1 when drivers were loaded.
int detect_drivers(const std::string &devices, const char *fingerprint_key,
                   const char *drivers_key, std::span<const char *const> candidates,
                   bool use_insmod);
// The two probes of detectdrivers (PCI through modprobe, USB through insmod).
int detect_pci_drivers();
int detect_usb_drivers();
// The user's scripts of one kind: a file-name ending (".startup", ".wanup",
// ...) or "S**" / "K**" for start and kill scripts. run_user_scripts goes
// through every user-script folder in order, run_scripts_in one folder.
void run_user_scripts(std::string_view kind);
void run_scripts_in(const std::string &dir, std::string_view kind);

// Configuration fix-ups, migrations and factory defaults.
// Sets every key of the factory table (nothing is removed).
void set_factory_defaults();
int start_nvram();
int start_restore_defaults();

// Flash file system, storage hot-plug and user scripts.
int start_hotplug_block();
int start_hotplug_usb();
int stop_hotplug_usb();
int start_jffs2();
int stop_jffs2();
int start_run_rc_shutdown();
int stop_run_rc_shutdown();
int start_run_rc_startup();
int stop_run_rc_startup();
int start_run_rc_usb();
int stop_run_rc_usb();
// Storage: see storage.cpp. node is a device path, or "" for "whatever
// disk shows up" (USB events carry none).
void attach_storage(const std::string &node);
void detach_storage(const std::string &node);
int mount_storage(const std::string &device, const std::string &type, const std::string &label);
// The mount type for one line of the disk-type probe; "" when the line
// names no file system this board mounts.
std::string fs_type_of(std::string_view line);
bool usb_storage_attached(std::string_view text);
// The partition p of a disk: sda -> sda1, mmcblk0 and nvme0n1 -> ...p1.
std::string partition_name(std::string_view disk, int p);
// Mounts as /proc/mounts lists them, its escapes undone.
struct mount_entry {
  std::string source, target, type;
};
std::vector<mount_entry> mount_table();
// Unmounts every one of points, deepest first and the last mounted first
// on one point; flags as for umount2 (MNT_DETACH: lazily). Failures are
// logged under tag.
void unmount_points(std::vector<std::string> points, int flags, const char *tag);
// One folder name: no '/', not "." or "..", no control bytes.
bool valid_folder_name(std::string_view v);
// usb_mntpoint when it is one folder name ("mnt" when unset, or refused
// and logged).
std::string storage_mount_base();
// Writes the script kept in the setting key to /tmp/.<key> (0700, "#!/bin/sh"
// first unless it has its own "#!" line, CRs removed) and returns its path;
// "" when the setting is empty, and then no old script is left behind.
std::string write_rc_script(std::string_view key);

// Process monitor, cron, syslog and watchdog.
// The job files of /tmp/cron.d in writing order; no content: the file is
// not written (its condition does not hold or a setting was refused).
struct cron_job_file {
  const char *name;
  std::optional<std::string> content;
};
std::vector<cron_job_file> cron_job_files(const struct tm &now);
int start_cron();
int stop_cron();
int start_process_monitor();
int stop_process_monitor();
int start_syslog();
int stop_syslog();
const char *syslog_deps();
const char *syslog_proc();
int start_watchdog();
int stop_watchdog();

// Boot-failure counter, LEDs and small daemons.
// Radios of this board (the kernel's wireless PHYs).
int system_radio_count();
int beep_main(int argc, char **argv);
int start_check_bootfails();
int start_crashtest();
int gpio_main(int argc, char **argv);
int start_httpd();
int stop_httpd();
int start_hwmon();
int stop_hwmon();
int ledtracking_main(int argc, char **argv);
int start_notifier();
int stop_notifier();
const char *notifier_deps();
const char *notifier_proc();
int start_radio_timer();
int stop_radio_timer();
int start_ses_led_control();
int start_ttraff();
int stop_ttraff();
const char *ttraff_deps();
const char *ttraff_proc();
