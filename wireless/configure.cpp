// The wireless configuration sequence: drivers, tear-down, and the rebuild
// of every radio's interfaces, daemons and addresses from the settings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/net.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/wifi.h"
#include "wireless/wifi_files.h"
#include "wireless/wireless.h"
#include "wireless/wireless_internal.h"

namespace {

// Builds a setting's name: wlan0 and mode give wlan0_mode, and the virtual interface wlan0.1 with
// ssid gives wlan0.1_ssid.
std::string key(std::string_view ifname, std::string_view name) {
  return std::string(ifname) + "_" + std::string(name);
}

// The number n is also the radio's place in wifi_ops().phys(); legacy radios are numbered after
// the last phy.
std::string radio_name(int n) { return "wlan" + std::to_string(n); }

bool in(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

// ---- The lock ---------------------------------------------------------------

constexpr const char *kWifiLock = "/tmp/.wifi_lock";
// In seconds; the constructor of wifi_lock turns it into a deadline in milliseconds.
constexpr int kWifiLockWait = 60;
// The descriptor that holds the lock, or -1 while this process doesn't hold it.
int lock_fd = -1;
// How many wifi_lock objects in this process share the lock. It is a plain int, so it serves
// nested calls and not several threads.
int lock_depth = 0;

// ---- Driver loading ---------------------------------------------------------

constexpr const char *kHtIds[] = {"0x0023", "0x0024", "0x0027", "0x0029", "0x002a", "0x002b", "0x002c",
                                  "0x002d", "0x002e", "0x0030", "0x0031", "0x0032", "0x0033", "0x0034",
                                  "0x0035", "0x0036", "0x0037", "0x0038", "0x000b", "0xabcd"};
constexpr const char *kLegacyIds[] = {"0x001b", "0x0013", "0x0207", "0x0007", "0xff16", "0x0012", "0x1014",
                                      "0x101a", "0x0015", "0x0016", "0x0017", "0x0018", "0x0019", "0x001a",
                                      "0x018a", "0x001c", "0x001d", "0x9013", "0xff1a"};

// Looks at function 0 of one slot on PCI bus 0, where slot is a hex digit. The result is the id as
// sysfs prints it, such as 0x0024, without the line end; an empty slot gives an empty string.
std::string pci_device_id(char slot) {
  auto t = read_file(strprintf("/sys/bus/pci/devices/0000:00:0%c.0/device", slot));
  if (!t) return {};
  std::string w = *t;
  size_t end = w.find_first_of(" \n");
  return end == std::string::npos ? w : w.substr(0, end);
}

// N is deduced from the array, so the same loop covers both id tables whatever their length. The
// comparison is plain text, which is why the tables keep the lower-case 0x form of sysfs.
template <size_t N>
bool listed(const std::string &id, const char *const (&ids)[N]) {
  for (const char *i : ids)
    if (id == i) return true;
  return false;
}

// Counts the phys; true when a load added one since the last call.
int phys_seen = -1;
// phys_seen starts at -1, so the first call is true as soon as one phy exists. If ath9k brings up
// one phy, the call after it stores 1 and returns true; if ath9k_htc then adds none, 1 <= 1
// returns false and the caller unloads that module.
bool phys_added() {
  int count = static_cast<int>(wifi_ops().phys().size());
  if (count == 0 || count <= phys_seen) return false;
  phys_seen = count;
  return true;
}

// ---- Per-interface pieces ----------------------------------------------------

// The checked words of a radio's vif list; a bad word is left out and logged.
std::vector<std::string> vif_words(std::string_view radio) {
  // Leaving out bad words shifts the positions of those after them, so an index into this list is
  // not the number k used for hostapd. Code that needs k walks the raw list, as configure_single
  // and ap_vif_position do.
  std::vector<std::string> out;
  const std::string k = key(radio, "vifs");
  for (const std::string &w : split_words(nvram_safe_get(k))) {
    if (valid_ifname(w)) out.push_back(w);
    else check_failed(k, w, "interface name");
  }
  return out;
}

// Either key can switch the interface off; other values of the two count as enabled.
bool vif_enabled(const std::string &vif) {
  return !nvram_match(key(vif, "net_mode"), "disabled") && !nvram_match(key(vif, "mode"), "disabled");
}

// Stores the defaults first, then sets the threshold or turns it off outright, so a value left by
// an earlier setup doesn't linger.
void set_rts(const std::string &ifname) {
  nvram_default_get(key(ifname, "protmode"), "None");
  nvram_default_get(key(ifname, "rts"), "0");
  nvram_default_get(key(ifname, "rtsvalue"), "500");
  if (nvram_match(key(ifname, "rts"), "1")) {
    auto v = conf_int(key(ifname, "rtsvalue"), 0, 2347, 500);
    // A value that conf_int yields nothing for runs no command, and the driver keeps its
    // threshold.
    if (v) eval_va("iwconfig", ifname, "rts", std::to_string(*v));
  } else {
    eval_va("iwconfig", ifname, "rts", "off");
  }
}

// fc picks the algorithm counting from 1, so fc = 3 uses algs[2], lz4. Zero, a refused value and
// anything above 4 end in an explicit off; the range check must stay in step with the length of
// algs.
void set_compression(const std::string &ifname) {
  static constexpr const char *algs[] = {"lzo", "lzma", "lz4", "zstd"};
  long long fc = conf_int(key(ifname, "fc"), 0, 1000, 0).value_or(0);
  if (fc >= 1 && fc <= 4) {
    auto th = conf_int(key(ifname, "fc_th"), 0, 65535, 512);
    if (th) eval_va("iw", "dev", ifname, "set", "compr", algs[fc - 1], std::to_string(*th));
  } else {
    eval_va("iw", "dev", ifname, "set", "compr", "off");
  }
}

}  // namespace

// The routed set-up of an interface: its MTU, queue length and address.
void routed_setup(const std::string &ifname) {
  eval_va("ifconfig", ifname, "mtu", getMTU(ifname));
  eval_va("ifconfig", ifname, "txqueuelen", getTXQ(ifname));
  auto ip = setting_checked(key(ifname, "ipaddr"), valid_ipv4, "IPv4 address");
  auto mask = setting_checked(key(ifname, "netmask"), valid_ipv4_netmask, "netmask");
  // The MTU and queue length apply even without an address, but the address and netmask go in
  // together or not at all.
  if (ip && mask) ifconfig(ifname, IFUP, *ip, *mask);
}

namespace {

// ifname joins the bridge, while dev is the interface brought up without an address. For a virtual
// interface radio_daemons passes the radio itself as dev.
void bridge_port(const std::string &ifname, const std::string &dev) {
  std::string br = getBridge(ifname);
  ifconfig(dev, IFUP, "0.0.0.0");
  // Without a usable bridge name the interface stays up but outside any bridge.
  if (valid_ifname(br)) br_add_interface(br, ifname);
}

// Decides whether add_mesh_interface hands the mesh id to iw. With a key the supplicant joins the
// mesh from its own file, so the interface is made without an id.
bool mesh_secured(const std::string &ifname) {
  return nvhas(key(ifname, "akm"), "psk") || nvhas(key(ifname, "akm"), "psk2") ||
         nvhas(key(ifname, "akm"), "psk3");
}

// `iw <phy> interface add <if> type mp [mesh_id <ssid>]`; an SSID that is no
// plain text leaves the interface out.
void add_mesh_interface(const std::string &phy, const std::string &ifname) {
  if (mesh_secured(ifname)) {
    eval_va("iw", phy, "interface", "add", ifname, "type", "mp");
    return;
  }
  auto id = conf_text(key(ifname, "ssid"));
  // 802.11 limits an SSID, and so a mesh id, to 32 bytes.
  if (!id || id->empty() || id->size() > 32) {
    kv_loginfo("wireless", "%s: no usable mesh id, interface not created", ifname.c_str());
    return;
  }
  eval_va("iw", phy, "interface", "add", ifname, "type", "mp", "mesh_id", *id);
}

// The frequency words iw takes after the control frequency for a mesh
// point: a HT word, or the width with its centre frequencies.
argv_t mesh_freq_words(const std::string &ifname, long long chan) {
  // Turns the words of gethtmode into iw's form. For channel 5180 at 80MHz with an offset b of 6,
  // the centre is 5180 + 5 * 6 = 5210 and the result is 80 and 5210. HT words and NOHT go through
  // as they are, with no centre.
  std::string h = gethtmode(ifname);
  if (h == "NOHT" || h.rfind("HT", 0) == 0) return {h};
  long long b = 0;
  // Offsets count in channel numbers, which are 5 MHz apart. Without an offset the centre stays at
  // the control frequency.
  if (auto o = wifi_ops().channeloffset(ifname)) b = o->b;
  std::string c = std::to_string(chan + 5 * b);
  if (h == "80+80MHz") return {"80+80", c, "5775"};
  // Cuts the three letters MHz off the width, so this depends on gethtmode ending its wide modes
  // that way.
  return {h.substr(0, h.size() - 3), c};
}

// ---- The per-radio set-up ---------------------------------------------------

struct radio_state {
  // Set when the main interface was made as type ibss; write_supplicant_config is told so for the
  // client modes that take that branch, infra and tdma.
  bool adhoc = false;
  bool ap_file = false;  // /tmp/wlanN_hostap.conf opened in this run
};

// Existence is enough as proof because deconfigure_wifi removed the earlier run's file before the
// set-up began.
bool hostap_file_written(const std::string &radio) {
  return f_exists("/tmp/" + radio + "_hostap.conf");
}

// Settles the antenna values from the settings and from what the phy offers, then sends them to
// iw. Stored values above the offer are lowered and saved back: with 3 and 3 available, stored 7
// and 7 become 3 and 3.
void set_antennas(const std::string &radio, const std::string &phy) {
  auto [tx_avail, rx_avail] = wifi_ops().antennas(phy);
  const std::string tk = key(radio, "txantenna"), rk = key(radio, "rxantenna");
  unsigned tx = tx_avail, rx = rx_avail;
  if (!nvram_safe_get(tk).empty() && !nvram_safe_get(rk).empty()) {
    auto t = conf_int(tk, 0, 255, 0), r = conf_int(rk, 0, 255, 0);
    // One refused value leaves both antennas as the driver has them.
    if (!t || !r) return;
    tx = static_cast<unsigned>(*t);
    rx = static_cast<unsigned>(*r);
    // A phy that reports 0 for tx has told nothing to compare with, so the stored values go
    // through unchanged.
    if (tx_avail && (tx > tx_avail || rx > rx_avail)) {
      tx = std::min(tx, tx_avail);
      rx = std::min(rx, rx_avail);
      nvram_set(tk, std::to_string(tx));
      nvram_set(rk, std::to_string(rx));
    }
  } else {
    nvram_default_get(tk, std::to_string(tx_avail));
    nvram_default_get(rk, std::to_string(rx_avail));
  }
  // iw takes the two values as a pair, so nothing is sent when either is 0.
  if (tx && rx) eval_va("iw", "phy", phy, "set", "antenna", std::to_string(tx), std::to_string(rx));
}

void write_debugfs(const std::string &path, std::string_view text) {
  // Only the file of the radio's own driver exists; the others fail, and
  // a driver that refuses the value keeps its own.
  writeproc(path, text);
}

// Makes the radio's interfaces and writes the files its daemons will read, but starts neither
// hostapd nor the supplicant. radio_daemons does that next from these files and from the mode
// defaults stored here, so the two run in this order for one radio.
radio_state configure_single(int n, const std::string &phy) {
  radio_state st;
  const std::string dev = radio_name(n);
  kv_debug(1, "ath9k configure_single: %s %s\n", phy.c_str(), dev.c_str());
  if (n == 0) led_control(11, 1);
  if (n == 1) led_control(12, 1);
  // A disabled radio ends here with no interface and no file, and its LED calls stay at the first
  // value.
  if (nvram_default_match(key(dev, "net_mode"), "disabled", "mixed")) return st;
  if (n == 0) led_control(11, 0);
  if (n == 1) led_control(12, 0);

  const char *qam = nvram_match(key(dev, "turbo_qam"), "1") ? "1" : "0";
  for (const char *drv : {"ath10k/", "mt76/", "brcmfmac/", ""})
    write_debugfs("/sys/kernel/debug/ieee80211/" + phy + "/" + drv + "turboqam", qam);

  // Comes before any interface is made, since mac80211 refuses an antenna change once the device
  // is running.
  set_antennas(dev, phy);

  // The default is stored as well as returned, so the plain read of the same key in radio_daemons
  // finds it.
  const std::string mode = nvram_default_get(key(dev, "mode"), "ap");
  long long chan = conf_int(key(dev, "channel"), 0, 100000, 0).value_or(0);
  if (in(mode, {"ap", "wdsap", "apup", "sta", "wet"})) {
    // Access points also start as managed; hostapd changes the interface to its AP type when it
    // takes it over.
    eval_va("iw", phy, "interface", "add", dev, "type", "managed");
  } else if (mode == "wdssta" || mode == "wdssta_mtik") {
    // Four-address frames let a client carry traffic for hosts behind it, which a bridged link
    // needs.
    eval_va("iw", phy, "interface", "add", dev, "type", "managed", "4addr", "on", "mtikwds",
            mode == "wdssta" ? "off" : "on");
  } else if (mode == "mesh") {
    add_mesh_interface(phy, dev);
    // For 5180 at 80 MHz the command becomes: iw dev wlan0 set freq 5180 80 5210.
    argv_t a{"iw", "dev", dev, "set", "freq", std::to_string(chan)};
    for (std::string &w : mesh_freq_words(dev, chan)) a.push_back(w);
    _evalpid(a, nullptr, 0, nullptr);
  } else {
    eval_va("iw", phy, "interface", "add", dev, "type", "ibss");
    // The interface has to be up before iw can join a cell with it. Without a usable SSID it stays
    // up but joins nothing.
    ifconfig(dev, IFUP);
    auto ssid = conf_text(key(dev, "ssid"));
    if (ssid && !ssid->empty() && ssid->size() <= 32) {
      // iw's ibss join takes the width word alone, no centre frequency.
      eval_va("iw", "dev", dev, "ibss", "join", *ssid, std::to_string(chan), gethtmode(dev));
    }
    st.adhoc = true;
  }

  // Read after the interface was added, since there is no address to read before. A stored address
  // is kept.
  if (nvram_safe_get(key(dev, "hwaddr")).empty()) {
    std::string mac = get_hwaddr(dev);
    if (!mac.empty()) nvram_set(key(dev, "hwaddr"), upper_mac(mac));
  }
  long long dist = conf_int(key(dev, "distance"), -1000000, 1000000, 500).value_or(500);
  nvram_default_get(key(dev, "distance"), "500");
  // Distances below 1 select iw's automatic mode, so 0 and -5 both give auto, while a refused
  // value falls back to 500.
  eval_va("iw", "phy", phy, "set", "distance", dist >= 1 ? std::to_string(dist) : std::string("auto"));
  eval_va("iw", "dev", dev, "set", "power_save", "off");
  set_rts(dev);

  // True while the main interface is a client and the first virtual interface hasn't been handled
  // yet.
  bool sta_main = false;
  if (is_client_mode(mode)) {
    // Plain sta clones the address in def_hwaddr, the other client modes the one in def_whwaddr.
    std::string src = mode == "sta" ? "def_hwaddr" : "def_whwaddr";
    std::string clone = nvram_safe_get(src);
    // An empty or all-zero address counts as no clone, even with cloning switched on.
    if (nvram_match("mac_clone_enable", "1") && !clone.empty() && clone != "00:00:00:00:00:00") {
      if (valid_mac(clone)) set_hwaddr(dev, clone);
      else check_failed(src, clone, "MAC address");
    }
    write_supplicant_config(dev, st.adhoc);
    sta_main = true;
  } else {
    // true starts the file anew and 0 selects the main BSS; the virtual ones are added below with
    // their k.
    write_hostapd_config(dev, true, 0);
    st.ap_file = hostap_file_written(dev);
  }

  // k counts every word of the list, bad and disabled ones too, because ap_vif_position counts the
  // same way and start_supplicant builds a control path from the number. Moving the increment
  // below a continue would make the two disagree.
  int k = 0;
  for (const std::string &vif : split_words(nvram_safe_get(key(dev, "vifs")))) {
    k++;
    if (!valid_ifname(vif)) {
      check_failed(key(dev, "vifs"), vif, "interface name");
      continue;
    }
    const std::string vmode = nvram_default_get(key(vif, "mode"), "ap");
    if (vmode == "disabled") continue;
    if (vmode == "mesh") {
      add_mesh_interface(phy, vif);
      // A mesh interface has a supplicant file of its own, named after the vif, and takes no part
      // in the radio's hostapd file.
      write_supplicant_config(vif, false);
    } else {
      // hostapd creates the interfaces of its further BSSs but expects the first to exist. On a
      // client radio the main interface isn't available for that, so this one is made by hand.
      if (sta_main) eval_va("iw", phy, "interface", "add", vif, "type", "managed");
      // A file this run did not open is written anew, never appended to.
      write_hostapd_config(dev, !st.ap_file, k);
      st.ap_file = st.ap_file || hostap_file_written(dev);
    }
    set_compression(vif);
    set_rts(vif);
    sta_main = false;
  }
  set_compression(dev);
  return st;
}

}  // namespace

// K: the first enabled vif in an access-point mode, else the last enabled
// one; 0 when none is enabled.
int ap_vif_position(const std::string &radio) {
  // For three enabled interfaces in the modes mesh, ap and ap the answer is 2; with mesh alone it
  // is 1. pos moves before the checks, so skipped words still count. radio_daemons takes 0 to mean
  // that a client radio needs no hostapd.
  int pos = 0, first_ap = 0, last = 0;
  for (const std::string &vif : split_words(nvram_safe_get(key(radio, "vifs")))) {
    pos++;
    if (!valid_ifname(vif) || !vif_enabled(vif)) continue;
    last = pos;
    if (!first_ap && in(nvram_safe_get(key(vif, "mode")), {"ap", "wdsap"})) first_ap = pos;
  }
  return first_ap ? first_ap : last;
}

namespace {

// -B, which puts the supplicant in the background, is in each form. The added d letters raise the
// debug level and s sends the output to syslog; unknown settings give plain -B.
std::string debug_word(const std::string &radio) {
  std::string d = nvram_safe_get(key(radio, "wpa_debug"));
  if (d == "1") return "-Bds";
  if (d == "2") return "-Bdds";
  if (d == "3") return "-Bddds";
  return "-B";
}

// Builds the command line for a radio's main interface. The file named by -c must have been
// written by configure_single beforehand.
void start_supplicant(const std::string &dev, bool bridged, int ap_k) {
  argv_t a{"wpa_supplicant", "-P", "/var/run/" + dev + "_wpa_supplicant.pid"};
  if (bridged) {
    std::string br = getBridge(dev);
    if (valid_ifname(br)) {
      a.push_back("-b");
      a.push_back(br);
    }
  }
  a.push_back(debug_word(dev));
  a.push_back("-Dnl80211");
  a.push_back("-i" + dev);
  // -H names the control socket of the hostapd that follows this client's state, for example
  // /var/run/hostapd/wlan0.1 for k = 1. That hostapd has to be started first.
  if (ap_k) {
    a.push_back("-H");
    a.push_back("/var/run/hostapd/" + dev + "." + std::to_string(ap_k));
  }
  a.push_back("-c");
  a.push_back("/tmp/" + dev + "_wpa_supplicant.conf");
  _log_evalpid(a, nullptr, 0, nullptr);
}

// iw takes power in hundredths of a dBm, so the default 16 becomes 1600. A refused setting also
// gives 1600.
std::string mbm(const std::string &radio) {
  long long dbm = conf_int(key(radio, "txpwrdbm"), 0, 100, 16).value_or(16);
  nvram_default_get(key(radio, "txpwrdbm"), "16");
  return std::to_string(dbm * 100);
}

// Starts the daemons from the files of configure_single, then attaches the interfaces to a bridge
// or gives them addresses, and last makes the WDS links. A disabled radio has no files and returns
// at once.
void radio_daemons(int n, const std::string &phy) {
  const std::string dev = radio_name(n);
  if (nvram_match(key(dev, "net_mode"), "disabled")) return;
  long long w = conf_int(key(dev, "channelbw"), -1000000, 1000000, 20).value_or(20);
  // The driver file is for narrow channels, so wider settings are cut to 20: 5 stays 5, while 80
  // and 2040 both become 20. 80+80 is no number and falls back to 20 too.
  w = std::max(2LL, std::min(20LL, w));
  write_debugfs("/sys/kernel/debug/ieee80211/" + phy + "/ath9k/chanbw", std::to_string(w));
  eval_va("iw", "phy", phy, "set", "txpower", "fixed", mbm(dev));

  const std::string mode = nvram_safe_get(key(dev, "mode"));
  // Any value but 0, including none, means bridged.
  const bool bridged = !nvram_match(key(dev, "bridged"), "0");
  const std::string conf = "/tmp/" + dev + "_hostap.conf";
  const int k = ap_vif_position(dev);
  if (is_client_mode(mode)) {
    // The bridge goes to the supplicant just for these modes; a plain sta is left out, since a
    // three-address client link can't carry frames for other hosts.
    bool br_form = bridged && in(mode, {"wdssta", "wdssta_mtik", "wet", "mesh"});
    if (k != 0) {
      if (mode == "mesh" || mode == "infra") {
        // Here the supplicant goes first and gets no hostapd socket, so it doesn't depend on
        // hostapd running.
        start_supplicant(dev, bridged, 0);
        start_hostapd(conf, dev);
      } else {
        // The reverse order: the supplicant gets k and with it the path of hostapd's socket, so
        // hostapd has to be there first.
        start_hostapd(conf, dev);
        start_supplicant(dev, br_form, k);
      }
    } else if (mode != "tdma") {
      // With no virtual access point there is no hostapd to start. A tdma radio in this position
      // starts no daemon at all.
      start_supplicant(dev, br_form, 0);
    }
  } else {
    start_hostapd(conf, dev);
  }

  if (mode == "sta") {
    // A bridged sta gets neither an address nor a bridge port here.
    if (!bridged) routed_setup(dev);
  } else if (bridged) {
    bridge_port(dev, dev);
    ifconfig(dev, IFUP, "0.0.0.0");
  } else {
    routed_setup(dev);
  }

  // The checked list is enough here, as this loop works by name and needs no k.
  for (const std::string &vif : vif_words(dev)) {
    const std::string v = nvram_safe_get(key(vif, "mode"));
    // A vif switched off stays off: no supplicant, no bridge port.
    if (!vif_enabled(vif)) continue;
    // A mesh interface runs a supplicant of its own, with the debug level of its radio. The bridge
    // is named to it only when the bridged setting is exactly 1.
    if (v == "mesh") {
      argv_t a{"wpa_supplicant"};
      std::string br = getBridge(vif);
      if (nvram_match(key(vif, "bridged"), "1") && valid_ifname(br)) {
        a.push_back("-b");
        a.push_back(br);
      }
      for (std::string s : {debug_word(dev), std::string("-Dnl80211"), "-i" + vif, std::string("-c"),
                            "/tmp/" + vif + "_wpa_supplicant.conf"})
        a.push_back(s);
      _log_evalpid(a, nullptr, 0, nullptr);
    }
    // A virtual sta gets no bridge port and no address.
    if (v != "sta") {
      if (!nvram_match(key(vif, "bridged"), "0")) bridge_port(vif, dev);
      else routed_setup(vif);
    }
  }

  if (in(mode, {"ap", "wdsap", "apup"})) {
    // Slots run from 1 to 10, with names such as wlan0_wds1_if. A slot needs a valid interface
    // name, a valid peer address and an enable value that is neither empty nor 0.
    for (int w = 1; w <= 10; w++) {
      const std::string p = dev + "_wds" + std::to_string(w);
      auto wif = setting_checked(p + "_if", valid_ifname, "interface name");
      auto peer = setting_checked(p + "_hwaddr", valid_mac, "MAC address");
      if (!wif || !peer || nvram_match(p + "_enable", "0") || nvram_safe_get(p + "_enable").empty())
        continue;
      eval_va("iw", phy, "interface", "add", *wif, "type", "wds");
      // The peer is set while the interface is still down, because the kernel refuses to change it
      // on a running one. Its address or bridge comes later from wds_links.
      eval_va("iw", "dev", *wif, "set", "peer", *peer);
      ifconfig(*wif, IFUP, "0.0.0.0");
    }
  }
  // Repeats the power by interface name, now that the daemons have been started.
  eval_va("iw", "dev", dev, "set", "txpower", "fixed", mbm(dev));
  const std::string dbg = "/sys/kernel/debug/ieee80211/" + phy + "/";
  // This file exists just for ath9k, so other drivers don't get the setting or its stored default.
  if (f_exists(dbg + "ath9k/ani")) {
    // The switch is written as a number, never through a shell.
    long long ani = conf_int(key(dev, "intmit"), -1, 1, 1).value_or(1);
    nvram_default_get(key(dev, "intmit"), "1");
    write_debugfs(dbg + "ath9k/ani", std::to_string(ani));
  }
  if (f_exists(dbg + "airtime_flags"))
    write_debugfs(dbg + "airtime_flags", nvram_default_matchi(key(dev, "atf"), 1, 1) ? "3" : "0");
}

// One country serves all radios, taken from wlan0's setting. Without a phy there is nothing for iw
// to act on.
void set_regulatory(bool any) {
  if (!any) return;
  std::string code = getIsoName(nvram_default_get("wlan0_regdomain", "UNITED_STATES"));
  // 00 is the world domain. Passing through it makes the next request a real change even when the
  // same country was already in force.
  eval_va("iw", "reg", "set", "00");
  eval_va("iw", "reg", "set", code.empty() ? std::string("DE") : code);
}

// br1 is made only when missing: a rebuild would drop its ports.
void second_bridge(int count) {
  // Stores the defaults for each radio, but all of them share the single br1. It runs before
  // wds_links, which adds ports to that bridge.
  for (int j = 0; j < count; j++) {
    const std::string p = radio_name(j) + "_br1";
    nvram_default_get(p + "_enable", "0");
    nvram_default_get(p + "_ipaddr", "0.0.0.0");
    nvram_default_get(p + "_netmask", "255.255.255.0");
    if (!nvram_match(p + "_enable", "1")) continue;
    if (!ifexists("br1")) br_add_bridge("br1");
    br_set_stp_state("br1", getBridgeSTP("br1"));
    br_set_bridge_max_age("br1", getBridgeMaxAge("br1"));
    br_set_bridge_forward_delay("br1", getBridgeForwardDelay("br1"));
    auto ip = setting_checked(p + "_ipaddr", valid_ipv4, "IPv4 address");
    auto mask = setting_checked(p + "_netmask", valid_ipv4_netmask, "netmask");
    if (ip && mask && *ip != "0.0.0.0") ifconfig("br1", IFUP, *ip, *mask);
  }
}

// Gives the WDS interfaces their place once radio_daemons has made them, so it runs after all
// radios are set up. The enable value 1 means an address of its own, 2 a port of br1, and 3 a port
// of the interface's own bridge.
void wds_links(int count) {
  for (int j = 0; j < count; j++) {
    for (int w = 1; w <= 10; w++) {
      const std::string p = radio_name(j) + "_wds" + std::to_string(w);
      nvram_default_get(p + "_enable", "0");
      if (nvram_safe_get(p + "_if").empty()) continue;
      auto wif = setting_checked(p + "_if", valid_ifname, "interface name");
      if (!wif) continue;
      // Down first, so that a named link with enable 0 or an unknown value stays down.
      ifconfig(*wif, 0);
      std::string en = nvram_safe_get(p + "_enable");
      if (en == "1") {
        auto ip = setting_checked(p + "_ipaddr", valid_ipv4, "IPv4 address");
        auto mask = setting_checked(p + "_netmask", valid_ipv4_netmask, "netmask");
        if (ip && mask) ifconfig(*wif, IFUP, *ip, *mask);
      } else if (en == "2" && nvram_match(radio_name(j) + "_br1_enable", "1")) {
        ifconfig(*wif, IFUP);
        br_add_interface("br1", *wif);
      } else if (en == "3") {
        std::string br = getBridge(*wif);
        ifconfig(*wif, IFUP);
        if (valid_ifname(br)) br_add_interface(br, *wif);
      }
    }
  }
}

// Matches the start of the name and has no wildcards: ath matches ath0.pid but not wpath. An empty
// prefix would match every name. A directory that can't be opened is passed over.
void remove_glob(const std::string &dir, std::string_view prefix) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n.substr(0, prefix.size()) == prefix) remove_file((dir + "/" + std::string(n)).c_str());
  }
  closedir(d);
}

// A legacy radio's interfaces out of br0, down and destroyed.
void destroy_legacy(const std::string &dev) {
  // The WDS interfaces go down first, then the main one, then the virtual ones; destroying starts
  // after that.
  for (int k = 0; k <= 9; k++) {
    std::string w = dev + ".wds" + std::to_string(k);
    if (!ifexists(w)) continue;
    br_del_interface("br0", w);
    ifconfig(w, 0);
  }
  bool main_there = ifexists(dev);
  if (main_there) {
    br_del_interface("br0", dev);
    ifconfig(dev, 0);
  }
  // Collects the virtual interfaces before anything is destroyed, so the second loop works from
  // what was there at the start.
  std::vector<std::string> there;
  for (int k = 1; k <= 9; k++) {
    std::string v = dev + "." + std::to_string(k);
    if (ifexists(v)) {
      ifconfig(v, 0);
      there.push_back(v);
    }
  }
  if (main_there) eval_va("wlanconfig", dev, "destroy");
  for (const std::string &v : there) eval_va("wlanconfig", v, "destroy");
}

}  // namespace

// ---- Shared with supervision and the radio switches --------------------------

bool is_client_mode(std::string_view mode) {
  // Decides between the supplicant and hostapd in both configure_single and radio_daemons, so the
  // files written and the daemons started agree. Words not listed here, unknown ones included, go
  // to the hostapd side.
  return in(mode, {"sta", "wdssta", "wdssta_mtik", "infra", "mesh", "tdma", "wet"});
}

// The radio number is a place in the list and not the number in the phy's name: if phy1 is the
// sole phy, radio 0 gives phy1. A legacy or out-of-range number gives an empty string.
std::string radio_phy(int n) {
  std::vector<std::string> phys = wifi_ops().phys();
  return n >= 0 && static_cast<size_t>(n) < phys.size() ? phys[static_cast<size_t>(n)] : std::string();
}

int wifi_radio_count() { return static_cast<int>(wifi_ops().phys().size()) + wifi_ops().legacy_count(); }

// With two phys and one legacy radio the count is 3, and only n = 2 is legacy. For other n below
// the count, phys()[n] exists, which the callers rely on when they index the list.
bool is_legacy_radio(int n) { return n >= static_cast<int>(wifi_ops().phys().size()) && n < wifi_radio_count(); }

std::string upper_mac(std::string mac) {
  for (char &c : mac)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return mac;
}

// mesh_freq_words takes these words apart, so their HT prefix and MHz ending matter. A mode
// without HT or a WEP key gives NOHT whatever the width, since 802.11n doesn't allow HT with WEP.
// The narrow widths 5 and 10 end as HT20.
std::string gethtmode(std::string_view ifname) {
  std::string bw = nvram_safe_get(key(ifname, "channelbw"));
  int width = bw == "40" ? 40 : 20;
  // std::stoi can't throw here, as just these four words reach it.
  if (bw == "5" || bw == "10" || bw == "80" || bw == "160") width = std::stoi(bw);
  if (bw == "2040") width = 40;
  if (bw == "80+80") width = 8080;
  std::string nm = nvram_safe_get(key(ifname, "net_mode"));
  if (in(nm, {"ng-only", "na-only", "n2-only", "n5-only", "axg-only", "ac-only", "acn-mixed", "ax-only",
              "xacn-mixed", "mixed"}) &&
      !nvram_match(key(ifname, "akm"), "wep")) {
    if (width == 8080) return "80+80MHz";
    if (width == 160) return "160MHz";
    if (width == 80) return "80MHz";
    if (width == 40) {
      // The sideband setting matters for 40 MHz alone: ull and upper put the second channel above
      // the control channel, while the default luu and other values put it below.
      std::string sb = nvram_default_get(key(ifname, "nctrlsb"), "luu");
      return sb == "ull" || sb == "upper" ? "HT40+" : "HT40-";
    }
    return "HT20";
  }
  return "NOHT";
}

wifi_lock::wifi_lock() {
  // configure_wifi holds the lock when it calls deconfigure_wifi, which takes it too. A second
  // flock on a new descriptor would conflict with the first even within one process and wait out
  // the full time, so a nested call just raises the count.
  if (lock_depth > 0) {
    lock_depth++;
    taken = true;
    return;
  }
  // Without a lock file the work goes on unlocked, and taken is not set, so the destructor leaves
  // the shared state alone.
  int fd = open_lock_file(kWifiLock);
  if (fd < 0) {
    kv_loginfo("wireless", "cannot open %s: %s; going on without the lock", kWifiLock, strerror(errno));
    return;
  }
  const long long deadline = now_ms() + kWifiLockWait * 1000LL;
  // Tries without blocking every 50 ms, so that the deadline can be checked between tries; a
  // blocking flock could wait forever.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (now_ms() >= deadline) {
      kv_loginfo("wireless", "%s still held by a running process after %d s", kWifiLock, kWifiLockWait);
      // Giving up isn't an error to the caller: the constructor returns with taken not set and the
      // work goes on.
      close(fd);
      return;
    }
    kv_usleep(50000);
  }
  lock_fd = fd;
  lock_depth = 1;
  taken = true;
}

wifi_lock::~wifi_lock() {
  if (!taken) return;
  // An inner object lowers the count and leaves the lock held for the outer one.
  if (--lock_depth > 0) return;
  // There is no explicit unlock: flock ends when the last descriptor of the open file is closed.
  close(lock_fd);
  lock_fd = -1;
}

// An empty phy means all of them. Each interface leaves its bridge and goes down before iw deletes
// it.
void delete_ath9k_devices(std::string_view phy) {
  std::vector<std::string> phys = phy.empty() ? wifi_ops().phys() : std::vector<std::string>{std::string(phy)};
  for (const std::string &p : phys) {
    for (const std::string &ifname : wifi_ops().phy_interfaces(p)) {
      std::string br = getBridge(ifname);
      if (valid_ifname(br)) br_del_interface(br, ifname);
      ifconfig(ifname, 0);
      eval_va("iw", ifname, "del");
    }
  }
}

// Stops the daemons before it removes the interfaces they work on, then deletes the markers and
// files of each radio. The removal matters to the next set-up, where hostap_file_written takes an
// existing file as one from the current run.
void deconfigure_wifi() {
  wifi_lock lock;
  stop_process("wrt-radauth", "Radius daemon");
  stop_process("hostapd", "hostapd daemon");
  stop_process("wpa_supplicant", "wpa_supplicant daemon");
  remove_glob("/var/run", "ath");
  std::vector<std::string> phys = wifi_ops().phys();
  for (int n = 0; n < wifi_radio_count(); n++) {
    const std::string dev = radio_name(n);
    if (n == 0) led_control(17, 1), led_control(11, 1);
    if (n == 1) led_control(18, 1), led_control(12, 1);
    if (is_legacy_radio(n)) destroy_legacy(dev);
    else delete_ath9k_devices(phys[static_cast<size_t>(n)]);
    remove_file(("/tmp/" + dev + "_configured").c_str());
    // The files the starts really write, so that none feeds a later start.
    remove_file(("/tmp/" + dev + "_hostap.conf").c_str());
    remove_file(("/tmp/" + dev + "_wpa_supplicant.conf").c_str());
    // Mesh interfaces have supplicant files under their own names, so the radio's file alone
    // wouldn't cover them.
    for (const std::string &vif : vif_words(dev)) remove_file(("/tmp/" + vif + "_wpa_supplicant.conf").c_str());
  }
}

// Loads the drivers, clears the old set-up and builds each radio anew, all under one lock.
// Regulatory domain and br1 come before the radios, WDS links after them.
void configure_wifi() {
  wifi_lock lock;
  start_wifi_drivers();
  write_debugfs("/proc/sys/dev/nss/general/redirect", in(nvram_safe_get("sfe"), {"3", "5"}) ? "1" : "0");
  deconfigure_wifi();
  // Read after the drivers are loaded and the old interfaces are gone; a list from before the load
  // could miss new radios.
  std::vector<std::string> phys = wifi_ops().phys();
  const int count = wifi_radio_count();
  set_regulatory(!phys.empty());
  second_bridge(count);
  // Works from the last radio down, so wlan0 is set up last.
  for (int n = count - 1; n >= 0; n--) {
    const std::string dev = radio_name(n);
    remove_file(("/tmp/" + dev + "_configured").c_str());
    if (n == 0) led_control(17, 1);
    if (n == 1) led_control(18, 1);
    if (is_legacy_radio(n)) {
      configure_legacy_radio(n);
    } else {
      const std::string &phy = phys[static_cast<size_t>(n)];
      configure_single(n, phy);
      radio_daemons(n, phy);
    }
    // An empty marker written once this radio's steps have run. It was removed before they began,
    // so it doesn't stand while the radio is being rebuilt.
    write_file("/tmp/" + dev + "_configured", "", 0644);
  }
  set_regulatory(!phys.empty());
  // Power by each radio's own phy: after a reload the numbers need not match.
  for (int j = 0; j < static_cast<int>(phys.size()); j++)
    eval_va("iw", "phy", phys[static_cast<size_t>(j)], "set", "txpower", "fixed", mbm(radio_name(j)));
  killall("roaming_daemon", 9);
  // Needs the interfaces that radio_daemons created and the br1 from second_bridge.
  wds_links(count);
  std::string mac = get_hwaddr("wlan0");
  if (!mac.empty()) nvram_set("wl0_hwaddr", upper_mac(mac));
  eval_va("startservice", "resetleds", "-f");
  for (const char *p : {"phy0", "phy1", "phy2"})
    write_debugfs(std::string("/sys/kernel/debug/ieee80211/") + p + "/ath11k/ext_rx_stats", "1");
}

// Picks drivers by the PCI ids in slots 0 to f. Both families can be found on one board, and then
// both are loaded, the legacy one first.
int start_wifi_drivers() {
  bool ht = false, legacy = false;
  for (char slot : std::string_view("0123456789abcdef")) {
    std::string id = pci_device_id(slot);
    if (id.empty()) continue;
    ht = ht || listed(id, kHtIds);
    legacy = legacy || listed(id, kLegacyIds);
  }
  std::string rate = nvram_default_get("rate_control", "minstrel");
  bool loaded = false;
  if (legacy) {
    kv_loginfo("sysinit", "load ATH 802.11 a/b/g Driver");
    insmod("ath_hal");
    // The rate name becomes part of a module parameter, so a value with a space or one that fails
    // the text check isn't passed on, and the modules load without it.
    if (valid_text(rate) && rate.find(' ') == std::string::npos) {
      eval_va("insmod", "ath_pci", "ratectl=" + rate);
      eval_va("insmod", "ath_ahb", "ratectl=" + rate);
    } else {
      insmod("ath_pci ath_ahb");
    }
    loaded = true;
  }
  if (ht) {
    kv_loginfo("sysinit", "load ATH9K 802.11n Driver");
    insmod("xxhash zstd_common zstd_compress zstd_decompress lzo_compress lzo_decompress lz4_compress "
           "lz4_decompress lzma_compress lzma_decompress");
    // The modules below build on compat, so nothing more is loaded without it. The result is still
    // 0, and configure_wifi goes on with the radios it finds.
    if (insmod("compat") != 0) return 0;
    insmod("compat_firmware_class cfg80211 mac80211 ath");
    bool any = false;
    if (!nvram_match("no_ath9k", "1")) {
      long long od = conf_int("power_overdrive", 0, 100, 0).value_or(0);
      eval_va("insmod", "ath9k", "overdrive=" + std::to_string(od));
      // A module that brought up no new phy is unloaded again; phys_added has to be called right
      // after each load for the count to belong to that module.
      if (phys_added()) any = true;
      else rmmod("ath9k");
      insmod("ath9k_htc");
      if (phys_added()) any = true;
      else rmmod("ath9k_htc");
    }
    // ath is the shared base of both drivers, so it can go only when neither stayed.
    if (!any) rmmod("ath");
    // mac80211 makes a default interface for a new phy. Those are deleted so that configure_single
    // can use names such as wlan0.
    delete_ath9k_devices({});
    loaded = true;
  }
  insmod("thermal_sys hwmon");
  if (!nvram_match("noath11k", "1")) insmod("ath11k qrtr mhi qrtr-mhi ath11k_pci");
  // Wait for radios only when a driver of ours was loaded: nothing else
  // brings one up.
  for (int i = 0; loaded && i < 6 && wifi_radio_count() == 0; i++) kv_sleep(1);
  return 0;
}

// Returns 0 whatever happened, since configure_wifi reports no result.
int start_configurewifi() {
  configure_wifi();
  return 0;
}

int start_deconfigurewifi() {
  deconfigure_wifi();
  return 0;
}
