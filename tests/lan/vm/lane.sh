#!/bin/bash
# The second lane: run one test script inside a Debian kernel under qemu,
# for what this machine's kernel lacks (802.1Q VLANs, bonding).
#
#   tests/lan/vm/lane.sh BUILD_DIR SCRIPT
#
# The VM sees the machine's root read-only over 9p with a tmpfs overlay on
# top, so it runs the machine's own programs and writes nothing to the host.
# The kernel package is downloaded (not installed) and unpacked into
# $ROUTER_VM_CACHE (default /var/cache/router-vm); its modules are bound
# over /lib/modules/<version> inside the VM. Needs qemu-system-x86 and
# busybox-static. Exit status: the script's, 125 when the lane cannot run.
set -eu
die() { echo "lane: $*" >&2; exit 125; }
[ $# -eq 2 ] || die "usage: lane.sh BUILD_DIR SCRIPT"
build=$(readlink -f "$1"); script=$(readlink -f "$2")
src=$(cd "$(dirname "$script")/../../.." && pwd)
cache=${ROUTER_VM_CACHE:-/var/cache/router-vm}
command -v qemu-system-x86_64 >/dev/null || die "qemu-system-x86_64 not found (apt-get install qemu-system-x86)"
[ -x /bin/busybox ] || die "/bin/busybox not found (apt-get install busybox-static)"
mkdir -p "$cache"

pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
[ -n "$pkg" ] || die "cannot resolve linux-image-amd64"
ver=${pkg#linux-image-}
tree=$cache/kernel-$ver
if [ ! -e "$tree/boot/vmlinuz-$ver" ]; then
  (cd "$cache" && apt-get download "$pkg" >/dev/null 2>&1) || die "apt-get download $pkg failed"
  rm -rf "$tree.tmp" && mkdir -p "$tree.tmp"
  dpkg-deb -x "$cache"/"$pkg"_*.deb "$tree.tmp"
  depmod -b "$tree.tmp" "$ver"
  mv "$tree.tmp" "$tree"
fi

# A small initramfs: busybox, the modules for 9p and overlay, and /init.
initrd=$cache/initrd-$ver.gz
if [ ! -e "$initrd" ] || [ "$0" -nt "$initrd" ]; then
  work=$(mktemp -d)
  mkdir -p "$work"/{bin,mod,proc,sys,dev,lower,upper,newroot}
  cp /bin/busybox "$work/bin/busybox"
  mods=$tree/lib/modules/$ver/kernel
  for m in drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev \
           drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci net/9p/9pnet \
           fs/netfs/netfs fs/fscache/fscache fs/9p/9p net/9p/9pnet_virtio fs/overlayfs/overlay; do
    cp "$mods/$m.ko" "$work/mod/"
  done
  cat > "$work/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
for m in virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci 9pnet netfs fscache 9p 9pnet_virtio overlay; do
  insmod /mod/\$m.ko || echo "init: insmod \$m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /lower || { echo "init: no 9p root"; echo o > /proc/sysrq-trigger; }
mount -t tmpfs tmpfs /upper; mkdir -p /upper/u /upper/w
mount -t overlay overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w /newroot
mkdir -p /newroot/lib/modules/$ver
mount -o bind /lower$tree/lib/modules/$ver /newroot/lib/modules/$ver
script=\$(sed -n 's/.*lane_script=\([^ ]*\).*/\1/p' /proc/cmdline)
build=\$(sed -n 's/.*lane_build=\([^ ]*\).*/\1/p' /proc/cmdline)
src=\$(sed -n 's/.*lane_src=\([^ ]*\).*/\1/p' /proc/cmdline)
for d in proc sys dev; do mount -o move /\$d /newroot/\$d; done
cat > /newroot/lane-run <<RUN
# The checkout may itself live below /tmp: keep it visible through the
# fresh scratch folders.
for p in \$src \$build; do mkdir -p /lane\\\$p; mount --bind \\\$p /lane\\\$p; done
mount -t tmpfs tmpfs /tmp; mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /var/tmp
for p in \$src \$build; do mkdir -p \\\$p; mount --bind /lane\\\$p \\\$p; done
ip link set lo up
cd /
sh \$script \$build
echo "LANE-STATUS=\\\$?"
echo o > /proc/sysrq-trigger
sleep 10
RUN
exec switch_root /newroot /bin/sh /lane-run
INIT
  chmod +x "$work/init"
  (cd "$work" && find . | /bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$work"
fi

# Software emulation: nested KVM hangs in early boot on this kind of
# machine, while the emulated kernel reaches /init in about two seconds.
accel=(-machine accel=tcg)
log=$(mktemp)
timeout 600 qemu-system-x86_64 "${accel[@]}" -m 1024 -smp 2 -nographic -no-reboot -nic none \
  -kernel "$tree/boot/vmlinuz-$ver" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 quiet lane_script=$script lane_build=$build lane_src=$src" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  </dev/null >"$log" 2>&1 || true
# The console carries the firmware's and the kernel's terminal controls
# (ESC c, ESC [2J, title strings...), which would reset the reader's
# terminal or wipe its scroll-back: only plain text and tabs are shown.
# Kernel log lines ("[    1.234] ...") are left out too.
perl -pe 's/\e\][^\a\e]*(?:\a|\e\\)//g; s/\e[P^_][^\e]*\e\\//g;
          s/\e\[[0-?]*[ -\/]*[@-~]//g; s/\e[ -\/]*[0-~]//g; s/[\x00-\x08\x0b-\x1f\x7f]//g' <"$log" |
  grep -v "^\[ *[0-9.]*\]" || true
status=$(tr -d '\r' <"$log" | sed -n 's/^LANE-STATUS=\([0-9]*\)$/\1/p' | tail -1)
rm -f "$log"
[ -n "$status" ] || die "the VM gave no result"
exit "$status"
