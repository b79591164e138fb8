// Disks from image files made here, probed by Debian's real disktype: the
// type, the mount point and label, the services restarted around the mount,
// the settings backup on a disk, and the unplug that leaves no mount behind.
// The mounts themselves are recorded (this kernel has no loop devices or
// vfat); the VM lane mounts for real.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/check_log.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

// Command lines caught by record_run, in call order. A test runs the storage code and then reads
// this list through runs_starting and service_runs. SetUp empties it, and a test clears it between
// steps when a later check must see only its own commands.
std::vector<std::string> g_runs;
// The match is on the whole joined line, so a different option, path or word order makes the mount
// fail.
std::set<std::string> g_mount_ok;  // mount command lines that succeed

// Words are joined by one space and not quoted, so a word that holds a space looks like two in the
// recorded line.
std::string joined(const argv_t &argv) {
  std::string line;
  for (const std::string &w : argv) line += (line.empty() ? "" : " ") + w;
  return line;
}

// Everything is recorded; the probe runs for real.
int record_run(const argv_t &argv, const char *out, int timeout, pid_t *ppid) {
  // A caller that asks for a pid gets 0, even for the probe, since the pointer is not passed on
  // below.
  if (ppid != nullptr) *ppid = 0;
  std::string line = joined(argv);
  if (argv[0] == "disktype") {
    // The hook is taken out for this one call so that _evalpid starts the program instead of
    // coming back here. It is put back afterwards, or later commands would run for real.
    auto saved = platform_hooks().run;
    platform_hooks().run = nullptr;
    int r = _evalpid(argv, out, timeout, nullptr);
    platform_hooks().run = saved;
    return r;
  }
  g_runs.push_back(line);
  // 32 is the status mount itself gives for a failed mount. A mount fails here unless the test
  // listed its exact line; other commands report success.
  if (argv[0] == "/bin/mount") return g_mount_ok.count(line) ? 0 : 32;
  return 0;
}

void no_sleep(unsigned) {}

// A plain prefix test that keeps the call order: "service" finds "service minidlna stop" but not
// "stopservice dlna".
std::vector<std::string> runs_starting(std::string_view prefix) {
  std::vector<std::string> r;
  for (const std::string &l : g_runs)
    if (l.starts_with(prefix)) r.push_back(l);
  return r;
}

// With -e the shell stops at the first failing command. ASSERT_EQ leaves only this helper, so the
// calling test records the failure and goes on.
void sh(const std::string &line) { ASSERT_EQ(sandbox::run({"sh", "-ec", line}).status, 0) << line; }

class Storage : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, which matters because the tests
    // create files under /dev and mount file systems.
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_runs.clear();
    g_mount_ok.clear();
    platform_hooks().run = record_run;
    platform_hooks().sleep_us = no_sleep;
    nvram_set("usb_automnt", "1");
  }
  void TearDown() override {
    // The hooks outlive the fixture object, so they are set back to null here; otherwise code run
    // after this test would still be recorded.
    platform_hooks().run = nullptr;
    platform_hooks().sleep_us = nullptr;
  }
};

// A 24 MiB MBR disk: a FAT partition at 1 MiB, an ext4 one at 12 MiB. Each
// partition's bytes are also its own node, as the kernel would show them.
void make_mbr_disk(const std::string &disk) {
  // The same places appear in different units. sfdisk and mkfs.vfat's offset count 512-byte
  // sectors, mkfs.ext4's offset counts bytes: 24576 * 512 = 12582912, which is 12 MiB. Both
  // partitions are 20480 sectors, or 10 MiB, which mkfs.vfat wants as 10240 blocks of 1 KiB.
  // Change one number and the others must follow.
  sh("truncate -s 24M " + disk +
     " && printf 'start=2048,size=20480,type=c\\nstart=24576,size=20480,type=83\\n' | sfdisk -q " + disk +
     " && mkfs.vfat -n USBFAT --offset=2048 " + disk + " 10240 >/dev/null" +
     " && mkfs.ext4 -q -F -L usbext -E offset=12582912 " + disk + " 10M" + " && dd if=" + disk +
     " of=" + disk + "p1 bs=512 skip=2048 count=20480 status=none" + " && dd if=" + disk + " of=" +
     disk + "p2 bs=512 skip=24576 count=20480 status=none");
}

// Compared with its order: five stops, then the starts, where dlna comes after the other shares
// and run_rc_usb last. run_rc_usb has no stop in this list.
const std::vector<std::string> share_restart = {
    "stopservice dlna",        "stopservice samba3",     "stopservice nfs",
    "stopservice rsync",       "stopservice ftpsrv",     "startservice samba3 -f",
    "startservice nfs -f",     "startservice rsync -f",  "startservice ftpsrv -f",
    "startservice dlna -f",    "startservice run_rc_usb -f",
};

// Stops and starts go into one list so that their order relative to each other can be checked; two
// calls of runs_starting would lose it.
std::vector<std::string> service_runs() {
  std::vector<std::string> r;
  for (const std::string &l : g_runs)
    if (l.starts_with("stopservice") || l.starts_with("startservice")) r.push_back(l);
  return r;
}

TEST_F(Storage, MbrDiskWithFatAndExtMountsItsFirstPartitionOnce) {
  make_mbr_disk("/dev/mmcblk1");
  // Checks the made disk first: if the probe did not name both file systems, the mount
  // expectations below would prove nothing.
  auto whole = sandbox::run({"disktype", "/dev/mmcblk1"}).out;
  ASSERT_NE(whole.find("FAT"), std::string::npos) << whole;
  ASSERT_NE(whole.find("Ext4 file system"), std::string::npos) << whole;
  // Each call takes one line of probe text. Leading blanks are accepted and Ext3 maps to ext2.
  // NTFS gives an empty string, and so does a partition line that names FAT without being a file
  // system line.
  EXPECT_EQ(fs_type_of("FAT16 file system (hints score 4 of 5)"), "vfat");
  EXPECT_EQ(fs_type_of("    Ext4 file system"), "ext4");
  EXPECT_EQ(fs_type_of("Ext3 file system"), "ext2");
  EXPECT_EQ(fs_type_of("NTFS file system"), "");
  EXPECT_EQ(fs_type_of("Partition 1: FAT"), "");

  // The disk's type is the last one the probe names; its first partition
  // takes it by the kernel's own detection when the typed mount fails.
  g_mount_ok.insert("/bin/mount /dev/mmcblk1p1 /mnt/mmcblk11");
  attach_storage("/dev/mmcblk1");
  // The mount point is the disk's name followed by the partition number, mmcblk1 and 1. The list
  // ends with the mount that worked, so p2 is not tried after it.
  EXPECT_EQ(runs_starting("/bin/mount"),
            (std::vector<std::string>{"/bin/mount -t ext4 /dev/mmcblk1p1 /mnt/mmcblk11",
                                      "/bin/mount /dev/mmcblk1p1 /mnt/mmcblk11"}));
  EXPECT_EQ(service_runs(), share_restart);
  EXPECT_EQ(runs_starting("hdparm"), std::vector<std::string>{"hdparm -S 242 /dev/mmcblk1"});
  std::string dump = sandbox::read_file("/tmp/disktype.dump").value_or("");
  EXPECT_TRUE(dump.ends_with("Status: <b>Mounted on /mnt</b>\n")) << dump;
  struct stat st;
  // The mount was only recorded, so this folder was made by the code that asked for the mount.
  EXPECT_EQ(stat("/tmp/mnt/mmcblk11", &st), 0);
  // The proc file ends in a newline, so only its first character is compared.
  EXPECT_EQ(sandbox::read_file("/proc/sys/vm/overcommit_memory").value_or("").substr(0, 1), "2");

  // Another mount point name: every partition goes there.
  g_runs.clear();
  nvram_set("usb_mntpoint", "usbdisk");
  // The assignment replaces the whole set, so the untyped mount that worked above would now fail.
  g_mount_ok = {"/bin/mount -t ext4 /dev/mmcblk1p1 /usbdisk"};
  attach_storage("/dev/mmcblk1");
  EXPECT_EQ(runs_starting("/bin/mount"),
            std::vector<std::string>{"/bin/mount -t ext4 /dev/mmcblk1p1 /usbdisk"});
  EXPECT_EQ(stat("/tmp/mnt/mmcblk11", &st), 0);
}

TEST_F(Storage, GptDiskIsMountedOnceFromItsPartition) {
  // sgdisk's end sector is inclusive: 2048 to 22527 is 20480 sectors, the count that dd copies to
  // the partition's node.
  sh("truncate -s 24M /dev/mmcblk2 && sgdisk -n 1:2048:22527 -t 1:0700 /dev/mmcblk2 >/dev/null 2>&1"
     " && mkfs.vfat -n GPTFAT --offset=2048 /dev/mmcblk2 10240 >/dev/null"
     " && dd if=/dev/mmcblk2 of=/dev/mmcblk2p1 bs=512 skip=2048 count=20480 status=none");
  ASSERT_NE(sandbox::run({"disktype", "/dev/mmcblk2"}).out.find("EFI GPT"), std::string::npos);
  // The GPT disk's mount point has an underscore before the partition number, mmcblk2_1, where the
  // MBR disk's has none. The vfat mount also carries a character set option.
  g_mount_ok.insert("/bin/mount -t vfat -o iocharset=utf8 /dev/mmcblk2p1 /mnt/mmcblk2_1");
  attach_storage("/dev/mmcblk2");
  EXPECT_EQ(runs_starting("/bin/mount"),
            std::vector<std::string>{"/bin/mount -t vfat -o iocharset=utf8 /dev/mmcblk2p1 /mnt/mmcblk2_1"});
  EXPECT_EQ(service_runs(), share_restart);
  EXPECT_NE(sandbox::read_file("/tmp/disktype.dump").value_or("").find("Mounted on /mnt"), std::string::npos);
}

TEST_F(Storage, DiskWithoutFileSystemOrFailedMountRestartsNothing) {
  // A file grown by truncate reads as zeros, so the probe has no file system to find.
  sh("truncate -s 8M /dev/mmcblk3");
  attach_storage("/dev/mmcblk3");
  EXPECT_TRUE(runs_starting("/bin/mount").empty());
  EXPECT_TRUE(service_runs().empty());
  std::string dump = sandbox::read_file("/tmp/disktype.dump").value_or("");
  EXPECT_TRUE(dump.ends_with("Status: <b>Not mounted - Unsupported file system or disk not formated</b>\n"))
      << dump;

  // A formatted disk whose mounts all fail: nothing is told or restarted.
  make_mbr_disk("/dev/mmcblk1");
  // g_mount_ok is still empty in this test, so each mount tried returns 32.
  g_runs.clear();
  nvram_set("usb_runonmount", "/bin/true");
  attach_storage("/dev/mmcblk1");
  // Shows that mounts were tried, so the empty lists below come from their failure and not from a
  // skipped disk.
  EXPECT_FALSE(runs_starting("/bin/mount").empty());
  EXPECT_TRUE(service_runs().empty());
  EXPECT_TRUE(runs_starting("/bin/true").empty());
  EXPECT_FALSE(nvram_exists("usb_reason"));
  EXPECT_TRUE(sandbox::read_file("/tmp/disktype.dump").value_or("").ends_with("Status: <b>Not mounted</b>\n"));
}

TEST_F(Storage, HookRunsAsArgumentsAndCustomServicesAreChecked) {
  make_mbr_disk("/dev/mmcblk1");
  // The ext4 mount may succeed on a partition that holds FAT because record_run looks only at the
  // command line.
  g_mount_ok.insert("/bin/mount -t ext4 /dev/mmcblk1p1 /mnt/mmcblk11");
  ASSERT_TRUE(sandbox::write_file("/tmp/on mount", "#!/bin/sh\n"));
  nvram_set("usb_runonmount", "/tmp/on mount");
  // One usable name and one with a shell separator: the first is restarted, the second leads to a
  // single log entry.
  nvram_set("custom_configs", "minidlna bad;name");
  check_log log;
  attach_storage("/dev/mmcblk1");
  // The line begins with the script's own path, so it was started directly, with the partition's
  // node as its argument, and not through a shell.
  EXPECT_EQ(runs_starting("/tmp/on"), std::vector<std::string>{"/tmp/on mount /dev/mmcblk1p1"});
  EXPECT_EQ(runs_starting("service"),
            (std::vector<std::string>{"service minidlna stop", "service minidlna start"}));
  EXPECT_EQ(check_log::about("custom_configs").size(), 1u);
}

TEST_F(Storage, ASettingsBackupOnADiskIsCheckedAndTakenOnce) {
  make_mbr_disk("/dev/mmcblk1");
  g_mount_ok.insert("/bin/mount -t ext4 /dev/mmcblk1p1 /mnt/mmcblk11");
  // The mount is only recorded, so this plain folder plays the disk's contents, and a file placed
  // in it is what attach_storage finds.
  ASSERT_EQ(make_dirs("/mnt/mmcblk11", 0755), 0);
  nvram_set("from_backup", "yes");
  ASSERT_EQ(nvram_backup("/mnt/mmcblk11/nvrambak.bin"), 0);
  // The key is removed after the backup is written, so only a restore can bring "yes" back.
  nvram_unset("from_backup");
  // md5sum prints 32 hex digits and then the file name; only the digits are kept.
  std::string digest = sandbox::run({"md5sum", "/mnt/mmcblk11/nvrambak.bin"}).out.substr(0, 32);

  attach_storage("/dev/mmcblk1");
  EXPECT_EQ(nvram_safe_get("from_backup"), "yes");
  EXPECT_EQ(nvram_safe_get("backup_hash"), digest);
  EXPECT_EQ(runs_starting("event"), std::vector<std::string>{"event 3 1 15"});
  EXPECT_TRUE(sandbox::wait_for_log("settings restored from /dev/mmcblk1p1"));

  // The same file again changes nothing.
  nvram_set("from_backup", "changed since");
  g_runs.clear();
  attach_storage("/dev/mmcblk1");
  // A second restore would have put "yes" back over this value.
  EXPECT_EQ(nvram_safe_get("from_backup"), "changed since");
  EXPECT_TRUE(runs_starting("event").empty());

  // A file that is no backup is refused, named with the disk and why.
  ASSERT_TRUE(sandbox::write_file("/mnt/mmcblk11/nvrambak.bin", "http_passwd=\nremote_management=1\n"));
  attach_storage("/dev/mmcblk1");
  EXPECT_EQ(nvram_safe_get("from_backup"), "changed since");
  // g_runs was last cleared before the second attach, so this covers both later attaches.
  EXPECT_TRUE(runs_starting("event").empty());
  EXPECT_TRUE(sandbox::wait_for_log("settings backup on /dev/mmcblk1p1 refused"));
}

// findmnt exits with 0 only when it finds the target, so the answer comes from the real mount
// table and not from g_runs.
bool mounted_at(const std::string &target) {
  return sandbox::run({"findmnt", "-n", target}).status == 0;
}

TEST_F(Storage, UnplugUnmountsEveryMountOfTheDiskOnly) {
  ASSERT_EQ(make_dirs("/mnt/mmcblk11", 0755), 0);
  // tmpfs accepts any text as its source, so the mount table shows the partition's name although
  // no such device is needed.
  ASSERT_EQ(mount("/dev/mmcblk1p1", "/mnt/mmcblk11", "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(make_dirs("/mnt/mmcblk11/inner", 0755), 0);
  // A mount inside the first one: the outer cannot be unmounted normally while the inner is there,
  // so the order of unmounting counts.
  ASSERT_EQ(mount("/dev/mmcblk1p2", "/mnt/mmcblk11/inner", "tmpfs", 0, nullptr), 0);
  ASSERT_EQ(make_dirs("/mnt/mmcblk10", 0755), 0);
  // The name mmcblk10 begins with mmcblk1, so matching by bare prefix would unmount this disk too.
  ASSERT_EQ(mount("/dev/mmcblk10", "/mnt/mmcblk10", "tmpfs", 0, nullptr), 0);
  ASSERT_TRUE(sandbox::write_file("/tmp/disktype.dump", "x\n"));
  nvram_set("rc_usb", "true");

  detach_storage("/dev/mmcblk1");
  EXPECT_FALSE(mounted_at("/mnt/mmcblk11/inner"));
  EXPECT_FALSE(mounted_at("/mnt/mmcblk11"));
  EXPECT_TRUE(mounted_at("/mnt/mmcblk10")) << "another disk stays";
  EXPECT_FALSE(sandbox::read_file("/tmp/disktype.dump"));
  EXPECT_EQ(nvram_safe_get("usb_reason"), "blockdev_remove");
  EXPECT_EQ(nvram_safe_get("usb_dev"), "/dev/mmcblk1");
  std::vector<std::string> want = {"stopservice run_rc_usb", "stopservice dlna",  "stopservice samba3",
                                   "stopservice nfs",        "stopservice rsync", "stopservice ftpsrv",
                                   "startservice run_rc_usb -f"};
  std::vector<std::string> got = service_runs();
  // The range below takes seven entries, so a shorter list must end the test before it is read.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 7), want);
  EXPECT_EQ(got.back(), "stopservice run_rc_usb");
}

TEST_F(Storage, HotplugEventValuesAreCheckedFirst) {
  // The disk exists for each row, so an empty g_runs comes from the event's values and not from a
  // missing device.
  make_mbr_disk("/dev/mmcblk1");
  struct row {
    std::vector<std::string> env;
    const char *refused_key;  // nullptr: quietly ignored
  };
  // ACTION must stay first and DEVPATH second, since the trace below prints env[1]. The last two
  // rows are well formed but name a loop device and a partition instead of a whole disk.
  const row rows[] = {
      {{"ACTION=add", "DEVPATH=/devices/x/../../block/mmcblk1"}, "DEVPATH"},
      {{"ACTION=add", "DEVPATH=/devices/x/block/mmc;blk1"}, "DEVPATH"},
      {{"ACTION=add\nremove", "DEVPATH=/devices/x/block/mmcblk1"}, "ACTION"},
      {{"ACTION=add", "DEVPATH=/devices/x/block/loop0"}, nullptr},
      {{"ACTION=add", "DEVPATH=/devices/x/block/mmcblk1/mmcblk1p1"}, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.env[1]);
    for (const std::string &kv : r.env) {
      size_t eq = kv.find('=');
      // These are set in the test's own process and stay there, so each row sets both variables to
      // overwrite those of the row before.
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    check_log log;
    g_runs.clear();
    start_hotplug_block();
    EXPECT_TRUE(g_runs.empty());
    if (r.refused_key) {
      EXPECT_EQ(check_log::about(r.refused_key).size(), 1u);
    }
  }
  // A whole disk that is there: probed and mounted.
  setenv("ACTION", "add", 1);
  setenv("DEVPATH", "/devices/x/block/mmcblk1", 1);
  g_mount_ok.insert("/bin/mount -t ext4 /dev/mmcblk1p1 /mnt/mmcblk11");
  start_hotplug_block();
  EXPECT_EQ(runs_starting("/bin/mount").size(), 1u);
  // A USB event of another class is not storage.
  g_runs.clear();
  // ACTION is still "add" from the step above, so the class at the start of TYPE is what makes
  // this event ignored.
  setenv("TYPE", "9/0/0", 1);
  start_hotplug_usb();
  EXPECT_TRUE(g_runs.empty());
  // Class 8 is USB mass storage, so this event is handled, and its removal begins with the same
  // stop as detach_storage does.
  setenv("TYPE", "8/6/80", 1);
  setenv("ACTION", "remove", 1);
  start_hotplug_usb();
  EXPECT_EQ(service_runs().front(), "stopservice run_rc_usb");
}

}  // namespace
