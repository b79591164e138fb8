// Disks attached and detached at run time: find the disk, probe its file
// system, mount it, restart the services that share it, run the owner's
// hook, take a settings backup found on it, and leave a status line for the
// web interface. On removal every mount of the disk goes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dry_run.h"
#include "platform/nvram_parse.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// Attaching waits for a device, has handle_disk probe it, and tries partitions or the whole disk
// through mount_storage until one mounts. A successful mount then restarts the sharing services,
// runs the owner's hooks and looks for a settings backup. The probe's dump is both the input for
// choosing a file system and the page text to which the status line is added. Detaching keeps no
// record of its own: it works from the current mount table. Both directions set usb_reason and
// usb_dev before starting run_rc_usb, which hands them to the user's script.
constexpr const char *disk_dump = "/tmp/disktype.dump";
constexpr const char *part_dump = "/tmp/parttype.dump";
// 524288 bytes; a file of exactly this size is still accepted. The limit is checked before the
// buffer is allocated.
constexpr size_t max_backup_size = size_t{512} * 1024;

// Links a word in the probe's output to the type used for mount and for finding the row in
// module_table.
struct fs_row {
  const char *word;
  const char *type;
};
// The first row whose word the probe line holds decides. Debian's probe
// names every ext2/3/4 file system "Ext4".
constexpr fs_row fs_table[] = {
    {"FAT", "vfat"},         {"Ext2", "ext2"}, {"XFS", "xfs"},  {"UDF", "udf"},
    {"ISO9660", "iso9660"}, {"Ext3", "ext2"}, {"Ext4", "ext4"},
};

// Modules are listed with dependencies first, such as mbcache and jbd2 before ext4; keep that
// order when adding a row.
struct fs_modules {
  const char *type;
  const char *modules;
};
constexpr fs_modules module_table[] = {
    {"ext2", "mbcache ext2"},
    {"ext4", "mbcache jbd2 ext4"},
    {"vfat",
     "nls_base nls_cp932 nls_cp936 nls_cp950 nls_cp437 nls_iso8859-1 nls_iso8859-2 nls_utf8 fat "
     "vfat msdos"},
    {"xfs", "xfs"},
    {"udf", "crc-itu-t udf"},
    {"iso9660", "isofs"},
};

// dlna is stopped first and started last, so it is down while the other services restart.
constexpr const char *share_services_stop[] = {"dlna", "samba3", "nfs", "rsync", "ftpsrv"};
constexpr const char *share_services_start[] = {"samba3", "nfs", "rsync", "ftpsrv", "dlna"};

// Goes by the prefix alone, so sda1 passes too; whole_disk is what rejects partitions.
bool disk_prefix(std::string_view name) {
  for (const char *p : {"sd", "sr", "mmcblk", "nvme"})
    if (name.starts_with(p)) return true;
  return false;
}

// Letters and digits only: the name goes into /dev and /sys paths.
bool valid_node_name(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A whole disk: sda or sr0 (three characters), mmcblk0 or nvme0n1 (seven).
bool whole_disk(std::string_view name) {
  // The length tells disks from partitions: mmcblk0p1 has nine characters and sda1 has four, so
  // both are refused.
  if (name.starts_with("mmcblk") || name.starts_with("nvme")) return name.size() == 7;
  return name.size() == 3;
}

// A node can exist with no device behind it, so it is opened rather than looked up. O_NONBLOCK
// keeps the open from waiting on the device.
bool opens(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Sorting gives a stable order, with sda ahead of sdb; a directory that cannot be opened gives an
// empty list.
std::vector<std::string> sorted_entries(const char *dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir);
  if (d == nullptr) return names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// With base mnt each label has its own directory, such as /mnt/sda1. With another base, such as
// opt, the label is ignored and the mount goes on /opt itself.
std::string mount_point_of(const std::string &label) {
  std::string base = storage_mount_base();
  return base == "mnt" ? "/mnt/" + label : "/" + base;
}

// The hook the owner runs after a mount: an existing file, run with the
// device as its one argument, never through a shell.
void run_on_mount(const std::string &device) {
  auto cmd = setting_checked("usb_runonmount", valid_text, "command path");
  if (!cmd || !cmd->starts_with('/') || !f_exists(*cmd)) return;
  // setenv changes this process, not just the hook, so both paths stay in force here after the
  // hook returns.
  setenv("PATH",
         "/sbin:/bin:/usr/sbin:/usr/bin:/jffs/sbin:/jffs/bin:/jffs/usr/sbin:/jffs/usr/bin:"
         "/mmc/sbin:/mmc/bin:/mmc/usr/sbin:/mmc/usr/bin:/opt/bin:/opt/sbin:/opt/usr/bin:/opt/usr/sbin",
         1);
  setenv("LD_LIBRARY_PATH",
         "/lib:/usr/lib:/jffs/lib:/jffs/usr/lib:/mmc/lib:/mmc/usr/lib:/opt/lib:/opt/usr/lib", 1);
  eval_va(*cmd, device);
}

// A settings backup in the disk's root is taken once: it must be a
// well-formed backup within size; its digest keeps it from being taken
// twice. Every restore and refusal is logged with the disk.
void restore_backup(const std::string &device, const std::string &mount_point) {
  std::string path = mount_point + "/nvrambak.bin";
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK lets a FIFO open at once so
  // that the file type check can refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  std::string bytes;
  std::string why;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a plain file";
  } else if (static_cast<size_t>(st.st_size) > max_backup_size) {
    why = strprintf("%lld bytes, more than %zu", static_cast<long long>(st.st_size), max_backup_size);
  } else {
    // A short read counts as a failure, so the parser does not see a partly filled buffer.
    bytes.resize(static_cast<size_t>(st.st_size));
    if (read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) why = "cannot be read";
  }
  close(fd);
  std::vector<std::pair<std::string_view, std::string_view>> records;
  // A reason given by the parser is kept; the general wording is used only when it fails without
  // one.
  if (why.empty() && !nvram_parse(bytes, nvram_file::backup, records, why) && why.empty())
    why = "not a settings backup";
  if (!why.empty()) {
    kv_loginfo("usb", "settings backup on %s refused: %s", device.c_str(), why.c_str());
    return;
  }
  std::string digest = md5_hex(bytes);
  // The digest covers the whole file, so any change to it makes it a new backup. A repeat is
  // passed over without a log line.
  if (nvram_match("backup_hash", digest)) return;
  if (nvram_restore(path) != 0) {
    kv_loginfo("usb", "settings backup on %s refused by the store", device.c_str());
    return;
  }
  // Recorded only after the store has taken the backup, so a refused one is tried again at the
  // next mount.
  nvram_set("backup_hash", digest);
  nvram_commit();
  kv_loginfo("usb", "settings restored from %s (%zu settings, md5 %s)", device.c_str(), records.size(),
             digest.c_str());
  eval_va("event", "3", "1", "15");
}

// A leading dash is refused because the service command could take the name for an option.
bool valid_service_name(std::string_view v) {
  if (v.empty() || v.size() > 64 || v[0] == '-') return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Returns the first type recognised within max_lines lines; 0 means no limit.
std::string first_line_type(const std::string &dump, int max_lines) {
  int n = 0;
  for (const std::string &line : split_words(dump, "\n")) {
    if (max_lines > 0 && n++ >= max_lines) break;
    std::string t = fs_type_of(line);
    if (!t.empty()) return t;
  }
  return {};
}

// What became of one disk: attach_storage stops on either mounted value and makes another pass on
// the other two.
enum class scan_result { mounted, not_mounted, unsupported, gpt_mounted };

// One disk: probe, then mount its first partition that mounts (or the
// whole disk). Status lines go to the probe's dump for the web interface.
scan_result handle_disk(const std::string &name, const std::string &disk, bool disc_dir) {
  _evalpid({"disktype", disk}, (std::string(">") + disk_dump).c_str(), 30, nullptr);
  eval_va("hdparm", "-S", "242", disk);
  if (auto ra = setting_checked("drive_ra", [](std::string_view v) { return valid_int(v, 0, 65536); },
                                "read-ahead in sectors"))
    eval_va("blockdev", "--setra", *ra, disk);

  std::string dump = read_file(disk_dump).value_or("");
  std::string type;
  bool table = false;
  for (const std::string &line : split_words(dump, "\n")) {
    fprintf(stderr, "[USB Device] partition: %s\n", line.c_str());
    if (line.find("Partition") != std::string::npos) table = true;
    // Partitions 1 to 6 are probed one by one, so each is tried with its own type. Labels get an
    // underscore here, sda_1, where the loop further down uses sda1. If none mounts, reading of
    // the dump continues.
    if (line.find("EFI GPT") != std::string::npos && !disc_dir) {
      for (int p = 1; p <= 6; ++p) {
        std::string part = "/dev/" + partition_name(name, p);
        if (!f_exists(part)) continue;
        _evalpid({"disktype", part}, (std::string(">") + part_dump).c_str(), 30, nullptr);
        std::string t = first_line_type(read_file(part_dump).value_or(""), 5);
        // A GPT disk is mounted once.
        if (!t.empty() && mount_storage(part, t, name + "_" + std::to_string(p)) == 0) {
          append_file(disk_dump, "Status: <b>Mounted on /" + storage_mount_base() + "</b>\n");
          return scan_result::gpt_mounted;
        }
      }
    }
    std::string t = fs_type_of(line);
    // Later lines replace earlier ones, so the last recognised type is used for the attempts
    // below. Where it does not fit a partition, mount_storage tries again without a type.
    if (!t.empty()) type = t;
  }
  if (type.empty()) {
    append_file(disk_dump, "Status: <b>Not mounted - Unsupported file system or disk not formated</b>\n");
    return scan_result::unsupported;
  }
  bool mounted = false;
  if (table) {
    // Stops at the first partition that mounts; missing numbers are skipped, not taken as the end.
    for (int p = 1; p <= 6 && !mounted; ++p) {
      std::string part = disc_dir ? strprintf("/dev/discs/%s/part%d", name.c_str(), p)
                                  : "/dev/" + partition_name(name, p);
      if (f_exists(part)) mounted = mount_storage(part, type, name + std::to_string(p)) == 0;
    }
  } else {
    // Without a partition table the disk itself is mounted, labelled discsda for sda; names under
    // /dev/discs already begin with disc and are used unchanged.
    mounted = mount_storage(disk, type, disc_dir ? name : "disc" + name) == 0;
  }
  if (mounted) {
    append_file(disk_dump, "Status: <b>Mounted on /" + storage_mount_base() + "</b>\n");
    return scan_result::mounted;
  }
  append_file(disk_dump, "Status: <b>Not mounted</b>\n");
  return scan_result::not_mounted;
}

// The disk's partitions: sda -> sda1..., mmcblk0 -> mmcblk0p1...
bool of_disk(std::string_view source, std::string_view disk) {
  if (!source.starts_with(disk)) return false;
  // Taking /dev/sda from /dev/sda1 leaves 1, a match; /dev/sdaa leaves a letter and is refused. A
  // disk ending in a digit needs the p, so /dev/nvme0n10 is not mistaken for a partition of
  // /dev/nvme0n1.
  std::string_view rest = source.substr(disk.size());
  if (rest.empty()) return true;
  if (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') {
    if (!rest.starts_with('p')) return false;
    rest.remove_prefix(1);
  }
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// The p keeps two numbers apart: nvme0n1 with 2 gives nvme0n1p2, while sda with 2 gives sda2.
// of_disk undoes this rule, so change both together.
std::string partition_name(std::string_view disk, int p) {
  std::string name(disk);
  if (!name.empty() && name.back() >= '0' && name.back() <= '9') name += 'p';
  return name + std::to_string(p);
}

// Both the words "file system" and a word from fs_table must be in the line, in matching case;
// otherwise the result is empty. An Ext3 line gives ext2.
std::string fs_type_of(std::string_view line) {
  if (line.find("file system") == std::string_view::npos) return {};
  fprintf(stderr, "[USB Device] file system: %.*s\n", static_cast<int>(line.size()), line.data());
  for (const fs_row &r : fs_table)
    if (line.find(r.word) != std::string_view::npos) return r.type;
  return {};
}

// Takes the host number from the leading digits: the 0 left from disc0 gives 0, and so does sda,
// which has none.
bool usb_storage_attached(std::string_view text) {
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    // Checked after each digit, so n cannot pass 10009 and a long run of digits cannot overflow
    // it.
    if (n > 1000) return false;
  }
  std::string info = read_file(strprintf("/proc/scsi/usb-storage-%d/%d", n, n)).value_or("");
  if (info.find("Attached: Yes") != std::string::npos) return true;
  // This fallback is not tied to the number: any entry from 0 to 15 counts as attached.
  for (int i = 0; i < 16; ++i)
    if (f_exists(strprintf("/proc/scsi/usb-storage/%d", i))) return true;
  return false;
}

// Returns 0 once the disk is mounted, whatever the later steps do, and otherwise the failed
// mount's status. Callers rely on this to stop trying partitions.
int mount_storage(const std::string &device, const std::string &type, const std::string &label) {
  std::string mount_point = mount_point_of(label);
  for (const fs_modules &m : module_table)
    if (type == m.type) insmod(m.modules);
  make_dirs("/tmp/mnt/" + label, 0755);
  make_dirs(mount_point, 0755);

  int status = type == "vfat"
                   ? eval_va("/bin/mount", "-t", "vfat", "-o", "iocharset=utf8", device, mount_point)
                   : eval_va("/bin/mount", "-t", type, device, mount_point);
  // The second attempt leaves the type out so that mount can detect it; for vfat it also drops the
  // iocharset option.
  if (status != 0) status = eval_va("/bin/mount", device, mount_point);
  if (status != 0) {
    kv_loginfo("usb", "cannot mount %s (%s) on %s", device.c_str(), type.c_str(), mount_point.c_str());
    return status;
  }

  writeprocsys("vm/min_free_kbytes",
               std::to_string(setting_int("vm.min_free_kbytes", 0, 1 << 30, 4096)));
  writeprocsys("vm/overcommit_memory", std::to_string(setting_int("vm.overcommit_memory", 0, 2, 2)));
  // The kernel uses this ratio only while overcommit_memory is 2, its strict accounting mode.
  writeprocsys("vm/overcommit_ratio", std::to_string(setting_int("vm.overcommit_ratio", 0, 100, 80)));

  // The sharing services pick up the new disk; the owner's script hears of it.
  for (const char *s : share_services_stop) eval_va("stopservice", s);
  for (const char *s : share_services_start) eval_va("startservice", s, "-f");
  // The run_rc_usb start removes both keys after its script has run, so they must be set again
  // before each start.
  nvram_set("usb_reason", "blockdev_add");
  nvram_set("usb_dev", mount_point);
  eval_va("startservice", "run_rc_usb", "-f");

  run_on_mount(device);
  restore_backup(device, mount_point);

  for (const std::string &word : split_words(nvram_safe_get("custom_configs"))) {
    if (!valid_service_name(word)) {
      // A bad word is reported and skipped; the remaining services are still restarted.
      check_failed("custom_configs", word, "service name");
      continue;
    }
    eval_va("service", word, "stop");
    eval_va("service", word, "start");
  }
  return 0;
}

// An empty node means search for a disk; otherwise only that device is considered, and it must be
// a whole disk, since /dev/sda1 fails whole_disk.
void attach_storage(const std::string &node) {
  bool disc_dir = false;
  bool found = false;
  // Gives a new device time to appear: up to 15 tries when searching and 10 for a named node, with
  // a pause after each miss.
  for (int i = 0; i < (node.empty() ? 15 : 10) && !found; ++i) {
    if (!node.empty()) {
      found = opens(node);
    } else if (f_exists("/dev/discs")) {
      // The directory alone ends the wait; its entries are checked for attached disks in the
      // passes below.
      disc_dir = found = true;
    } else {
      for (const char *d : {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sr0", "/dev/sr1", "/dev/sdd"})
        found = found || opens(d);
    }
    if (!found) kv_sleep(1);
  }
  if (!found) return;

  // Up to 15 passes until something mounts; only the first three are followed by a pause.
  for (int pass = 0; pass < 15; ++pass) {
    for (const std::string &name : sorted_entries(disc_dir ? "/dev/discs" : "/dev")) {
      if (!node.empty() && "/dev/" + name != node) continue;
      std::string disk;
      if (disc_dir) {
        if (!name.starts_with("disc") || !usb_storage_attached(name.substr(4))) continue;
        disk = "/dev/discs/" + name + "/disc";
      } else {
        if (!disk_prefix(name) || !valid_node_name(name) || !whole_disk(name)) continue;
        // Memory cards do not come through usb-storage and have no entry there, so the USB check
        // is skipped for mmcblk names.
        if (!name.starts_with("mmcblk") && !usb_storage_attached(name)) continue;
        disk = "/dev/" + name;
      }
      scan_result r = handle_disk(name, disk, disc_dir);
      if (r == scan_result::mounted || r == scan_result::gpt_mounted) return;
      break;  // one disk a pass
    }
    if (pass < 3) kv_sleep(1);
  }
}

// Services stop first so that they let go of their files, and start again only after the unmount
// so that they do not reopen the old mounts.
void detach_storage(const std::string &node) {
  for (const char *s : {"run_rc_usb", "dlna", "samba3", "nfs", "rsync", "ftpsrv"}) eval_va("stopservice", s);
  // Writing 3 drops the clean page cache together with cached directory entries and inodes.
  writeprocsys("vm/drop_caches", "3");
  std::string base = "/" + storage_mount_base();
  nvram_set("usb_reason", "blockdev_remove");
  // Here usb_dev is the device node, or the mount base without one, whereas mount_storage sets it
  // to the mount point.
  nvram_set("usb_dev", node.empty() ? base : node);
  eval_va("startservice", "run_rc_usb", "-f");

  // Every mount that came from the disk (or, without a node, from a disk
  // the kernel no longer has), lazily: a share may still hold files open.
  std::vector<std::string> points;
  for (const mount_entry &m : mount_table()) {
    if (!m.source.starts_with("/dev/")) continue;
    std::string name = m.source.substr(5);
    // Without a node, /dev/sda1 is gone when /sys/class/block/sda1 is missing. The slash after the
    // base keeps /mnt2 from counting as part of /mnt.
    bool gone = node.empty() ? (m.target == base || m.target.starts_with(base + "/")) &&
                                   !f_exists("/sys/class/block/" + name)
                             : of_disk(m.source, node);
    if (gone) points.push_back(m.target);
  }
  unmount_points(points, MNT_DETACH, "usb");
  // The status line goes with the dump, so a removed disk is no longer reported as mounted.
  remove_file(disk_dump);
  for (const char *s : {"samba3", "ftpsrv", "nfs", "rsync", "dlna"}) eval_va("startservice", s, "-f");
  eval_va("stopservice", "run_rc_usb");
}
