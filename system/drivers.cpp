// USB host, storage and printer drivers. Drivers stay loaded until the
// board powers off, so a stop has nothing to do; switching USB off at run
// time goes through drivers_net.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr const char *usb_host_modules =
    "nls_base usb-common usbcore ehci-hcd ehci-platform ehci-fsl ehci-pci usb-uhci uhci-hcd "
    "usb-ohci ohci-hcd ohci-pci xhci-hcd xhci-pci xhci-plat-hcd xhci-mtk dwc_otg usb-libusual "
    "fsl-mph-dr-of phy-mxs-usb extcon-core extcon ci_hdrc ci13xxx_imx usbmisc_imx ci_hdrc_imx "
    "phy-qcom-dwc3 dwc3-of-simple dwc3 dwc3-qcom phy-qcom-hsusb phy-qcom-ssusb "
    "phy-qcom-ipq806x-usb phy-qcom-ipq806x-sata phy-qcom-ipq4019-usb phy-qcom-m31 "
    "phy-qcom-usb-ss-22ull";

constexpr const char *usb_storage_modules =
    "bsg scsi_common scsi_mod scsi_wait_scan crct10dif_common crct10dif_generic "
    "crct10dif-arm-ce crc-t10dif crc64 crc64-rocksoft crc64-rocksoft_generic crct-t10dif t10-pi "
    "sd_mod cdrom sr_mod usb-storage uas libata sata_mv ehci-orion ses";

constexpr const char *usb_disk_modules =
    "libahci libahci_platform ahci ahci_platform ahci_platforms ahci_imx ahci_mvebu mmc_core "
    "pwrseq_emmc pwrseq_simple mmc_block sdhci sdhci-pltfm sdhci-esdhc-imx sdhci-pxav3";

constexpr const char *usb_printer_modules = "printer usblp";

// Users before the modules they use; fsl-mph-dr-of comes a second time,
// once the controllers that held it are gone.
constexpr const char *usb_unload_modules =
    "phy-qcom-hsusb phy-qcom-ssusb phy-qcom-ipq806x-sata phy-qcom-ipq806x-usb "
    "phy-qcom-ipq4019-usb dwc3-qcom dwc3 dwc3-of-simple phy-qcom-dwc3 usblp printer uas "
    "usb-storage sr_mod cdrom sd_mod t10-pi scsi_wait_scan ses scsi_mod scsi_common usbmisc_imx "
    "ci13xxx_imx ci_hdrc extcon phy-mxs-usb fsl-mph-dr-of ehci-fsl usb-libusual dwc_otg xhci-mtk "
    "xhci-pci xhci-plat-hcd xhci-hcd usb-ohci ohci-pci ohci-hcd uhci-hcd usb-uhci ehci-pci "
    "ehci-platform ehci-hcd fsl-mph-dr-of usbcore usb-common xfs msdos vfat fat ext2 mbcache";

// The services that keep files open on the disks.
constexpr const char *storage_services[] = {"cron", "samba3", "nfs", "rsync", "dlna", "ftpsrv"};

constexpr int usb_leds[] = {19, 20, 14, 15};

// Disks are mounted on /<mntpoint>/<label>: every mount at or below the
// folder goes.
void unmount_below(const std::string &base) {
  std::vector<std::string> points;
  for (const mount_entry &m : mount_table())
    if (m.target == base || m.target.starts_with(base + "/")) points.push_back(m.target);
  unmount_points(points, 0, "usb");
}

}  // namespace

void setup_usb_drivers(bool at_boot) {
  fprintf(stderr, "[USB] checking...\n");
  if (nvram_matchi("usb_enable", 1)) {
    for (int led : usb_leds) led_control(led, 0);
    insmod(usb_host_modules);
    if (nvram_matchi("usb_storage", 1)) {
      insmod(usb_storage_modules);
      insmod(usb_disk_modules);
    }
    if (nvram_matchi("usb_printer", 1)) insmod(usb_printer_modules);
    mount_fs("devpts", "/proc/bus/usb", "usbfs", MS_MGC_VAL, nullptr);
    return;
  }

  for (int led : usb_leds) led_control(led, 1);
  if (at_boot) return;

  for (const char *s : storage_services) eval_va("stopservice", s);
  std::string mnt = nvram_safe_get("usb_mntpoint");
  if (mnt.empty()) mnt = "mnt";
  if (valid_folder_name(mnt))
    unmount_below("/" + mnt);
  else
    check_failed("usb_mntpoint", mnt, "single folder name");
  rmmod(usb_unload_modules);
  for (const char *s : storage_services) eval_va("startservice_f", s);
}

int start_drivers() {
  setup_usb_drivers(true);
  return 0;
}

int start_drivers_net() {
  setup_usb_drivers(false);
  return 0;
}

int stop_drivers() { return 0; }
