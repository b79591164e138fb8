#!/bin/sh
# Run by tests/lan/vm/lane.sh inside the VM: the flash file system on an
# mtdram device, and disks from image files on loop devices going through
# the hot-plug handler for real (vfat, ext4, GPT, no file system).
#   storage.sh BUILD_DIR
build=$1
export NVRAM_WORK_DIR=/tmp/nv/work NVRAM_FLASH_DIR=/tmp/nv/flash
mkdir -p "$NVRAM_WORK_DIR" "$NVRAM_FLASH_DIR"
service() { "$build/service" "$@"; }
nv() { for kv in "$@"; do "$build/nvram" set "$kv"; done; }
nvget() { "$build/nvram" get "$1"; }
failed=0
check() {
  if sh -c "$2"; then echo "PASS $1"; else echo "FAIL $1"; failed=1; fi
}

# Recorders for the firmware's own commands; flash_erase is recorded and
# then run for real.
mkdir -p /tmp/bin
for p in mtd startservice stopservice hdparm event; do
  printf '#!/bin/sh\necho "%s $*" >> /tmp/calls\n' "$p" > /tmp/bin/$p
done
printf '#!/bin/sh\necho "flash_erase $*" >> /tmp/calls\nexec /usr/sbin/flash_erase -q "$@"\n' > /tmp/bin/flash_erase
chmod +x /tmp/bin/*
export PATH=/tmp/bin:$PATH
: > /tmp/calls

# ---- The flash file system ------------------------------------------------------
modprobe mtdram total_size=4096 erase_size=64 && modprobe mtdblock
mtdpart add /dev/mtd0 korvan 0 0x400000
check "partition korvan" "grep -q '\"korvan\"' /proc/mtd"
n=$(sed -n 's/^mtd\([0-9]*\):.*"korvan"$/\1/p' /proc/mtd)

nv enable_jffs2=1 clean_jffs2=1
service jffs2 start
check "first boot formats" "grep -q 'flash_erase /dev/mtd$n 0 0' /tmp/calls"
check "first boot mounts /jffs" "findmnt -n -t jffs2 /jffs >/dev/null"
check "jffs_mounted 1" "[ \"\$($build/nvram get jffs_mounted)\" = 1 ]"
check "clean_jffs2 cleared" "[ \"\$($build/nvram get clean_jffs2)\" = 0 ]"
echo kept > /jffs/kept; sync
service jffs2 stop
check "stop unmounts /jffs" "! findmnt -n /jffs >/dev/null"
check "jffs_mounted 0" "[ \"\$($build/nvram get jffs_mounted)\" = 0 ]"
: > /tmp/calls
service jffs2 start
check "next boot only mounts" "! grep -q flash_erase /tmp/calls && findmnt -n -t jffs2 /jffs >/dev/null"
check "the file survived" "[ \"\$(cat /jffs/kept)\" = kept ]"
nv clean_jffs2=1
service jffs2 start
check "clean with /jffs mounted unmounts, erases, mounts" \
  "grep -q flash_erase /tmp/calls && findmnt -n -t jffs2 /jffs >/dev/null && [ ! -e /jffs/kept ]"
check "one /jffs mount" "[ \$(findmnt -n /jffs | wc -l) = 1 ]"
service jffs2 stop

# ---- Disks ----------------------------------------------------------------------
modprobe loop; modprobe vfat; modprobe nls_cp437; modprobe nls_iso8859-1; modprobe nls_utf8
# A disk image on a loop device, named as the board names a card (mmcblkN),
# which needs no USB storage check.
attach() {  # image name
  dev=$(losetup -P -f --show "$1")
  sleep 1
  maj=$(stat -c %t "$dev"); min=$(stat -c %T "$dev")
  mknod "/dev/$2" b $((0x$maj)) $((0x$min))
  for part in "$dev"p*; do
    [ -b "$part" ] || continue
    pmaj=$(stat -c %t "$part"); pmin=$(stat -c %T "$part")
    mknod "/dev/$2p${part##*p}" b $((0x$pmaj)) $((0x$pmin))
  done
}
# The probe lines the handler echoes go to a file, not the console.
plug() { ACTION=$1 DEVPATH=/devices/virtual/block/$2 service hotplug_block start 2>>/tmp/plug.err; }

truncate -s 24M /tmp/mbr.img
printf 'start=2048,size=20480,type=c\nstart=24576,size=20480,type=83\n' | sfdisk -q /tmp/mbr.img
mkfs.vfat -n USBFAT --offset=2048 /tmp/mbr.img 10240 >/dev/null 2>&1
mkfs.ext4 -q -F -L usbext -E offset=12582912 /tmp/mbr.img 10M
truncate -s 24M /tmp/gpt.img
sgdisk -n 1:2048:22527 -t 1:0700 /tmp/gpt.img >/dev/null 2>&1
mkfs.vfat -n GPTFAT --offset=2048 /tmp/gpt.img 10240 >/dev/null 2>&1
truncate -s 8M /tmp/blank.img
attach /tmp/mbr.img mmcblk1; attach /tmp/gpt.img mmcblk2; attach /tmp/blank.img mmcblk3

nv usb_automnt=1 rc_usb='echo "$1 $2" >> /tmp/rc_usb'
: > /tmp/calls
plug add mmcblk1
check "MBR: FAT partition mounted on /mnt/mmcblk11" "findmnt -n -o FSTYPE /mnt/mmcblk11 | grep -qx vfat"
check "MBR: its label" "fatlabel /dev/mmcblk1p1 | grep -qx USBFAT"
check "MBR: only the first partition" "[ \$(findmnt -n -l | grep -c '^/mnt/mmcblk1') = 1 ]"
check "MBR: disktype saw both" "grep -q 'FAT' /tmp/disktype.dump && grep -q 'Ext4 file system' /tmp/disktype.dump"
check "MBR: status line" "tail -1 /tmp/disktype.dump | grep -qx 'Status: <b>Mounted on /mnt</b>'"
check "MBR: shares restarted after the mount" "grep -q 'startservice samba3 -f' /tmp/calls && grep -q 'startservice run_rc_usb -f' /tmp/calls"
plug remove mmcblk1
check "MBR: unplug leaves no mount" "! findmnt -n -l | grep -q mmcblk1"

: > /tmp/calls
plug add mmcblk2
check "GPT: one vfat mount" "[ \$(findmnt -n -l -o SOURCE | grep -c mmcblk2) = 1 ] && findmnt -n -o FSTYPE /mnt/mmcblk2_1 | grep -qx vfat"
plug remove mmcblk2
check "GPT: unplug leaves no mount" "! findmnt -n -l | grep -q mmcblk2"

: > /tmp/calls
plug add mmcblk3
check "blank: not mounted" "! findmnt -n -l | grep -q mmcblk3"
check "blank: unsupported" "tail -1 /tmp/disktype.dump | grep -q 'Unsupported file system'"
check "blank: no service restarted" "! grep -q startservice /tmp/calls"
exit $failed
