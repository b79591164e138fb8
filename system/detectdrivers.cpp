// Network drivers for PCI and USB adapters: the modules kept by the last
// probe are loaded again while the hardware is unchanged; otherwise every
// candidate is tried and kept only when it adds an Ethernet interface.
#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

constexpr const char *usb_net_candidates[] = {
    "aqc111", "asix", "ax88179_178a", "catc", "ch9200", "cx82310_eth", "dm9601", "gl620a",
    "int51x1", "kalmia", "kaweth", "lan78xx", "lg-vl600", "mcs7830", "net1080", "pegasus",
    "plusb", "r8152", "r8153_ecm", "rtl8150", "sierra_net", "smsc75xx", "smsc95xx", "sr9700",
    "sr9800", "usbnet", "zaurus",
};

constexpr const char *pci_net_candidates[] = {
    "hv_netvsc", "vmxnet3", "virtio_net", "3c574_cs", "3c589_cs", "3c59x", "8139cp", "8139too",
    "8390", "acenic", "altera_tse", "alx", "amd-xgbe", "amd8111e", "atl1", "atl1c", "atl1e",
    "atl2", "axnet_cs", "be2net", "bna", "bnx2x", "bnxt_en", "cassini", "cnic", "cpsw_ale",
    "cxgb4", "de2104x", "de4x5", "dl2k", "dmfe", "dnet", "dwc-xlgmac", "dwmac-intel",
    "dwmac-loongson", "e100", "e1000", "e1000e", "e1000gcu", "e1000gbe", "ec_bhf", "ena",
    "enc28j60", "encx24j600-regmap", "encx24j600", "enic", "epic100", "et131x", "ethoc",
    "fealnx", "fm10k", "fmvj18x_cs", "forcedeth", "genet", "hamachi", "hp100", "hinic", "i40e",
    "i40evf", "iavf", "ice", "igb", "igc", "ionic", "igbvf", "ipg", "ixgb", "ixgbe", "ixgbevf",
    "jme", "ks8842", "ks8851", "ks8851_mll", "ks8851_common", "ks8851_par", "ks8851_spi",
    "ksz884x", "lan743x", "libcxgb", "ll_temac", "macb", "mana", "mlx4_core", "mlx4_en",
    "mlx5_core", "mlxsw_i2c", "mlxsw_minimal", "mlxsw_pci", "mse102x", "myri10ge", "natsemi",
    "nb8800", "ne2k-pci", "netxen_nic", "nfp", "ngbe", "niu", "nmclan_cs", "ns83820", "pcnet32",
    "pcnet_cs", "qed", "qede", "qla3xxx", "qlcnic", "qlge", "r6040", "r8169", "r8125", "s2io",
    "rmnet", "samsung-sxgbe", "sc92031", "sfc", "sis190", "sis900", "skge", "sk98lin", "sky2",
    "smc91c92_cs", "smsc911x", "smsc9420", "starfire", "stmmac", "sundance", "sungem", "sunhme",
    "tehuti", "tg3", "tlan", "tulip", "txgbe", "typhoon", "uli526x", "via-rhine",
    "via-velocity", "vxge", "w5100", "w5300", "winbond-840", "xilinx_emac", "xilinx_emaclite",
    "xirc2ps_cs", "xircom_cb", "yellowfin",
};

int eth_count() {
  int n = 0;
  if (DIR *d = opendir("/sys/class/net")) {
    while (dirent *e = readdir(d))
      if (std::string_view(e->d_name).starts_with("eth")) ++n;
    closedir(d);
  }
  return n;
}

// The vendor and device ids of every PCI function, as the kernel lists them.
std::string pci_fingerprint(const std::string &path) {
  auto content = read_file(path);
  if (!content) return {};
  std::string ids;
  for (const std::string &line : split_words(*content, "\n")) {
    // Two hex fields, slot then id. strtoul rather than sscanf: scanf
    // brings the whole floating-point reader into the static binary.
    const char *slot = line.c_str();
    char *end = nullptr;
    strtoul(slot, &end, 16);
    if (end == slot) continue;
    const char *id_text = end;
    unsigned long id = strtoul(id_text, &end, 16);
    if (end == id_text) continue;
    ids += strprintf(" %x ", static_cast<unsigned>(id));
  }
  return hash_string(ids);
}

// The probe runs the module tools itself: what this process knew of the
// loaded modules is out of date after each call.
int load(const std::string &module, bool use_insmod) {
  int rc = use_insmod ? _evalpid({"insmod", module}, nullptr, 0, nullptr)
                      : _evalpid({"modprobe", module}, nullptr, 0, nullptr);
  forget_loaded_modules();
  return rc;
}

void unload(const std::string &module, bool use_insmod) {
  if (use_insmod)
    _evalpid({"rmmod", module}, nullptr, 0, nullptr);
  else
    _evalpid({"modprobe", "-r", module}, nullptr, 0, nullptr);
  forget_loaded_modules();
}

// A module name as the probe stores it. The kept list comes back from the
// store, so a word that the module tools would take as an option ("-C...")
// or as a path is refused.
bool valid_module_name(std::string_view m) {
  if (m.empty() || m.size() > 64 || m[0] == '-') return false;
  for (char c : m)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// The USB network class drivers the probe builds on.
void usb_base_modules() {
  insmod("usb-common nls_base usbcore usbnet cdc_ether cdc_ncm cdc-wdm");
}

}  // namespace

int detect_drivers(const std::string &devices, const char *fingerprint_key, const char *drivers_key,
                   std::span<const char *const> candidates, bool use_insmod) {
  std::string fp = devices == "/proc/bus/pci/devices" ? pci_fingerprint(devices)
                                                      : hash_file_string(devices);
  if (fp.empty()) return 0;

  std::string kept = nvram_safe_get(drivers_key);
  if (nvram_match(fingerprint_key, fp) && !kept.empty()) {
    for (const std::string &m : split_words(kept)) {
      if (valid_module_name(m))
        load(m, use_insmod);
      else
        check_failed(drivers_key, m, "module name");
    }
    return 1;
  }

  int result = 0;
  int count = eth_count();
  nvram_unset(drivers_key);
  std::string list;
  for (const char *m : candidates) {
    if (load(m, use_insmod) != 0) {
      unload(m, use_insmod);
      continue;
    }
    int now = eth_count();
    if (now > count) {
      list += (list.empty() ? "" : " ") + std::string(m);
      nvram_set(drivers_key, list);
      count = now;
      result = 1;
    } else {
      unload(m, use_insmod);
    }
  }
  nvram_set(fingerprint_key, fp);
  nvram_commit();
  return result;
}

int detect_usb_drivers() {
  usb_base_modules();
  return detect_drivers("/proc/bus/usb/devices", "usb_detected", "usbdrivers", usb_net_candidates, true);
}

int detect_pci_drivers() {
  return detect_drivers("/proc/bus/pci/devices", "pci_detected", "pcidrivers", pci_net_candidates, false);
}

int start_detectdrivers() {
  nvram_seti("usb_detected", 0);
  nvram_seti("pci_detected", 0);
  detect_pci_drivers();
  detect_usb_drivers();
  return 0;
}
