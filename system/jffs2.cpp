// The writable flash file system on /jffs.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// Mounts the jffs2 partition on /jffs and erases it first when clean_jffs2 asks for that, or after
// a failed mount when the flash looks blank. Each path through start_jffs2 leaves the outcome in
// jffs_mounted as 0 or 1, while its return value stays 0. The mount table, not that setting,
// decides whether /jffs is in use.
constexpr const char *jffs_dir = "/jffs";
// The helpers stand before jffs2, which uses their symbols.
constexpr const char *jffs_modules = "crc32 lzma_compress lzma_decompress lzo_compress lzo_decompress jffs2";

struct partition {
  const char *name;
  int number;
};

// "korvan" wins when both partitions exist; number -1 means neither does.
partition find_partition() {
  for (const char *name : {"korvan", "jffs2"}) {
    int n = getMTD(name);
    if (n >= 0) return {name, n};
  }
  return {"", -1};
}

// devfs names the block device /dev/mtdblock/N, udev /dev/mtdblockN.
std::string block_device(int n) {
  std::string devfs = strprintf("/dev/mtdblock/%d", n);
  return f_exists(devfs) ? devfs : strprintf("/dev/mtdblock%d", n);
}

bool jffs_is_mounted() {
  for (const mount_entry &m : mount_table())
    if (m.target == jffs_dir && m.type == "jffs2") return true;
  return false;
}

// The leading tab and the newline make this match the whole name, not part of a longer one.
bool kernel_has_jffs2() {
  std::string fs = read_file("/proc/filesystems").value_or("");
  return fs.find("\tjffs2\n") != std::string::npos;
}

// Unformatted: the first erase block holds no node (every node starts with
// the magic 0x1985, in either byte order). Anything else that fails to
// mount is left alone for the owner to look at.
bool unformatted(int n) {
  int fd = open(strprintf("/dev/mtd%d", n).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fd = open(block_device(n).c_str(), O_RDONLY | O_CLOEXEC);
  // Flash that cannot be read counts as formatted, here and after an empty read, so a read error
  // never leads to an erase.
  if (fd < 0) return false;
  std::string block(size_t{64} * 1024, '\0');
  ssize_t got = read(fd, block.data(), block.size());
  close(fd);
  if (got <= 0) return false;
  block.resize(static_cast<size_t>(got));
  return block.find("\x85\x19") == std::string::npos && block.find("\x19\x85") == std::string::npos;
}

int mount_jffs(int n) {
  make_dirs(jffs_dir, 0755);
  if (mount_fs(block_device(n).c_str(), jffs_dir, "jffs2", MS_MGC_VAL | MS_NOATIME, nullptr) == 0)
    return 0;
  kv_loginfo("jffs2", "cannot mount %s on %s: %s", block_device(n).c_str(), jffs_dir, strerror(errno));
  return -1;
}

// Only a partition that nothing has mounted may be erased.
bool erase(const partition &p) {
  std::string dev = block_device(p.number);
  for (const mount_entry &m : mount_table()) {
    // Matches the partition mounted anywhere, and anything mounted on /jffs. The unmount is a
    // plain one: a lazy one would succeed while open files still use the flash.
    if (m.source == dev || m.target == jffs_dir) {
      if (umount_fs(m.target.c_str(), 0) != 0) {
        kv_loginfo("jffs2", "%s is busy on %s: not erased", dev.c_str(), m.target.c_str());
        return false;
      }
    }
  }
  eval_va("mtd", "erase", p.name);
  // Start 0 and count 0 make flash_erase cover the whole device.
  eval_va("flash_erase", strprintf("/dev/mtd%d", p.number), "0", "0");
  return true;
}

}  // namespace

int start_jffs2() {
  partition p = find_partition();
  bool enabled = nvram_matchi("enable_jffs2", 1);
  bool clean = nvram_matchi("clean_jffs2", 1);
  if (!enabled) {
    if (jffs_is_mounted()) umount_fs(jffs_dir, MNT_DETACH);
    nvram_seti("jffs_mounted", 0);
    return 0;
  }
  if (p.number < 0) {
    kv_loginfo("jffs2", "no flash partition \"korvan\" or \"jffs2\"");
    nvram_seti("jffs_mounted", 0);
    return 0;
  }
  // With a clean request pending, a mounted /jffs goes on to the erase instead of ending here.
  if (!clean && jffs_is_mounted()) {
    nvram_seti("jffs_mounted", 1);
    return 0;
  }
  insmod(jffs_modules);
  if (!kernel_has_jffs2()) {
    // Nothing to mount with: no reason to touch the flash.
    kv_loginfo("jffs2", "the kernel has no jffs2: /jffs not mounted");
    nvram_seti("jffs_mounted", 0);
    return 0;
  }

  if (clean) {
    // The request is cleared and committed before the erase, so a power cut halfway does not cause
    // another erase at the next boot.
    nvram_seti("clean_jffs2", 0);
    nvram_commit();
    if (!erase(p)) {
      nvram_seti("jffs_mounted", jffs_is_mounted() ? 1 : 0);
      return 0;
    }
    nvram_seti("jffs_mounted", mount_jffs(p.number) == 0 ? 1 : 0);
    return 0;
  }

  eval_va("mtd", "unlock", p.name);
  if (mount_jffs(p.number) == 0) {
    nvram_seti("jffs_mounted", 1);
    return 0;
  }
  // Recorded before the blank check, so the early return and a refused erase both leave 0.
  nvram_seti("jffs_mounted", 0);
  if (!unformatted(p.number)) {
    kv_loginfo("jffs2", "mtd%d holds a file system that does not mount: not erased", p.number);
    return 0;
  }
  // The one retry: erase, then mount the empty partition.
  if (erase(p)) nvram_seti("jffs_mounted", mount_jffs(p.number) == 0 ? 1 : 0);
  return 0;
}

int stop_jffs2() {
  if (find_partition().number < 0) return 0;
  // The lazy unmount is tried only when the plain one fails, for instance on open files.
  if (jffs_is_mounted() && umount_fs(jffs_dir, 0) != 0 && umount_fs(jffs_dir, MNT_DETACH) != 0)
    kv_loginfo("jffs2", "cannot unmount %s: %s", jffs_dir, strerror(errno));
  rmmod("jffs2");
  nvram_seti("jffs_mounted", 0);
  return 0;
}
