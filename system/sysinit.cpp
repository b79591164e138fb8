// The second boot stage on boards with the Intel IXP4xx network processor:
// board drivers, MAC addresses, clock, the saved file tree and the LED
// triggers. Every step runs whatever the one before it did.
#include <fcntl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/board.h"
#include "platform/dry_run.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// Finds the Ethernet addresses of ixp0 and ixp1 and loads the drivers the board needs. The
// addresses come from the board EEPROM, then a marked block in the RedBoot flash partition, then
// the setmac tool, so a later source overrides an earlier one. The store keys et0macaddr and
// et0macaddr_safe follow ixp0 only. Order matters in start_sysinit: Ethernet modules load before
// the ports are configured, and the root is remounted writable before the saved archive is
// unpacked over it.
struct node {
  const char *path;
  unsigned major, minor;
};
constexpr node board_nodes[] = {{"/dev/gpio", 127, 0}, {"/dev/rtc", 254, 0}, {"/dev/crypto", 10, 70}};

// Two sysfs spellings of one EEPROM; macs_from_eeprom uses the first that opens.
constexpr const char *eeproms[] = {
    "/sys/devices/platform/IXP4XX-I2C.0/i2c-adapter:i2c-0/0-0051/eeprom",
    "/sys/devices/platform/IXP4XX-I2C.0/i2c-0/0-0051/eeprom",
};

constexpr const char *cf_boards[] = {"Gateworks Avila GW2348-4", "Gateworks Cambria GW2358-4",
                                     "Gateworks Avila GW2355", "Gateworks Avila GW2345"};

constexpr unsigned compex_magic = 0x20021103;

void say(const char *text) { fputs(text, stderr); }

void ports(const char *state) {
  for (const char *p : {"ixp0", "ixp1"}) eval_va("ifconfig", p, "0.0.0.0", state);
}

std::string format_mac(const unsigned char *b) {
  return strprintf("%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

void set_first_mac(const std::string &mac) {
  nvram_set("et0macaddr_safe", mac);
  nvram_set("et0macaddr", mac);
  set_hwaddr("ixp0", mac);
}

// A short read counts as failure, so callers never use a partly filled buffer.
bool read_at(int fd, off_t offset, unsigned char *buf, size_t len) {
  return pread(fd, buf, len, offset) == static_cast<ssize_t>(len);
}

void macs_from_eeprom() {
  for (const char *path : eeproms) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned char b[16];
    bool ok = read_at(fd, 0, b, sizeof b);
    close(fd);
    if (ok) {
      // Bytes 0-5 are the address of ixp0 and bytes 6-11 that of ixp1; the last four of the 16 are
      // not used.
      set_first_mac(format_mac(b));
      set_hwaddr("ixp1", format_mac(b + 6));
    }
    // The first file that opens settles it, even if its read failed; the second path is tried only
    // when the open fails.
    return;
  }
}

void compex_macs() {
  int part = getMTD("RedBoot");
  if (part < 0) return;
  int fd = open(strprintf("/dev/mtdblock/%d", part).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char w[4], mac0[6], mac1[6];
  // The word is put together byte by byte, so the bytes 20 02 11 03 match on either byte order.
  // The addresses are read only after the match, and nothing is changed unless both reads are
  // complete.
  if (read_at(fd, 0x1F800, w, 4) &&
      ((unsigned{w[0]} << 24) | (unsigned{w[1]} << 16) | (unsigned{w[2]} << 8) | w[3]) == compex_magic &&
      read_at(fd, 0x1F810, mac0, 6) && read_at(fd, 0x1F818, mac1, 6)) {
    say("Compex WP188 detected\n");
    ports("down");
    std::string m0 = format_mac(mac0), m1 = format_mac(mac1);
    fprintf(stderr, "configure IXP0 to %s\n", m0.c_str());
    set_first_mac(m0);
    fprintf(stderr, "configure IXP1 to %s\n", m1.c_str());
    set_hwaddr("ixp1", m1);
    ports("up");
  }
  close(fd);
}

void setmac_step() {
  eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "0", "-r", "npe_eth0_esa");
  eval_va("setmac", "-f", "/dev/mtdblock/7", "-n", "1", "-i", "1", "-r", "npe_eth1_esa");
  // The address is read back from the interface, so the store holds what ixp0 really uses; an
  // empty answer keeps the stored values.
  std::string mac = get_hwaddr("ixp0");
  if (!mac.empty()) {
    nvram_set("et0macaddr", mac);
    nvram_set("et0macaddr_safe", mac);
  }
}

}  // namespace

int start_sysinit() {
  // The mode given at creation is cut by the umask (0644 under 077 becomes 0600), hence the second
  // call to set it.
  for (const node &n : board_nodes)
    if (make_node(n.path, S_IFCHR | 0644, makedev(n.major, n.minor)) == 0) set_mode(n.path, 0644);
  eval_va("mount", "-o", "remount,rw", "/");

  say("set console loglevel\n");
  klogctl(8, nullptr, nvram_geti("console_loglevel"));

  say("try modules for ethernet adapters\n");
  // Cleared first, so a 1 from an earlier boot does not outlast a probe that finds nothing.
  nvram_seti("intel_eth", 0);
  int pci = detect_pci_drivers();
  int usb = detect_usb_drivers();
  if (pci == 1 || usb == 1) nvram_seti("intel_eth", 1);

  say("load IXP helper\n");
  insmod("ixp400th");
  say("load IXP Core Driver\n");
  insmod("ixp400");
  say("load IXP Ethernet Driver\n");
  insmod("ixp400_eth");
  say("initialize Ethernet\n");
  ports("up");

  say("Load OCF Drivers\n");
  insmod("ocf cryptodev");
  say("Load Sensor Driver\n");
  insmod("ad7418");

  say("Read MAC Addresses from EEPROM\n");
  macs_from_eeprom();
  ports("up");

  std::string board = nvram_safe_get("KV_BOARD");
  if (getRouterBrand() == 11023) {
    say("Load SPI Kendin Switch Driver\n");
    insmod("spi-algo-bit");
    insmod(board == "Gateworks Avila GW2355" ? "spi-ixp4xx-gw2355" : "spi-ixp4xx");
    insmod("ks8995m");
    kv_sleep(1);
    writeproc("/proc/driver/KS8995M", "R01=01");
  }

  say("Detect additional Device capabilities\n");
  compex_macs();
  if (board == "ADI Engineering Pronghorn Metro") {
    say("Pronghorn Metro detected\n");
    setmac_step();
  }
  setmac_step();

  for (const char *b : cf_boards)
    if (board == b) {
      say("Load CF Card Driver\n");
      // Dependencies stand before their users, such as scsi_mod before sd_mod and libata before
      // pata_ixp4xx_cf.
      insmod("scsi_common bsg scsi_mod scsi_wait_scan crct10dif_common crct10dif_generic "
             "crct10dif-arm-ce crc-t10dif crc64 crc64-rocksoft crc64-rocksoft_generic crct-t10dif "
             "t10-pi sd_mod libata pata_ixp4xx_cf");
      break;
    }

  say("Load Hardware Watchdog\n");
  insmod("ixp4xx_wdt");
  say("blink led\n");
  eval_va("ledtool", "4", "1");
  say("Enable Watchdog\n");

  set_clock(0);
  nvram_set("wl0_ifname", "wlan0");
  // Sets the system clock from the hardware clock, read as UTC; it follows set_clock so that the
  // hardware time wins.
  eval_va("hwclock", "-s", "-u");
  nvram_seti("use_crypto", 0);

  eval_va("/bin/tar", "-xzf", "/dev/mtdblock/4", "-C", "/");

  // An old-format store: the flash copy is erased only once it converted.
  if (f_exists("/tmp/nvram/nvram.db")) {
    if (eval_va("/usr/sbin/convertnvram") == 0) {
      eval_va("/sbin/mtd", "erase", "nvram");
      nvram_commit();
    } else {
      kv_loginfo("nvram", "converting the old store failed; the flash copy is kept");
    }
  }

  // Radio phy2, for example, drives generic_6 through the trigger phy2tpt.
  for (int phy = 0; phy <= 3; ++phy)
    writeproc(strprintf("/sys/devices/platform/leds-gpio/leds/generic_%d/trigger", phy + 4),
              strprintf("phy%dtpt", phy));
  return 0;
}
