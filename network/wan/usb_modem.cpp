// The mobile modem on the USB bus: its id looked up in the modem table
// shipped with the firmware (data/wan/usb_modems), its serial ports found
// in sysfs, and 3gcontrol/3gdata set from them before each dial.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/wan/wan.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

constexpr const char kUsbDevices[] = "/sys/bus/usb/devices";
constexpr const char kModemTable[] = "/usr/share/service/wan/usb_modems";
// A switched modem drops off the bus and comes back under its modem id.
constexpr int kSwitchWaitSeconds = 20;

// usb_modeswitch's flag for each way of leaving the CD-ROM mode.
constexpr std::pair<const char *, const char *> kSwitchFlags[] = {
    {"eject", "-K"}, {"huawei", "-J"}, {"sierra", "-S"}, {"option", "-O"}};

bool hex4(std::string_view v) {
  return v.size() == 4 && std::all_of(v.begin(), v.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Only lower-case hex passes, since find_usb_modem compares ids as plain strings and id_file
// lower-cases what it reads. "12d1:1001" is taken, while "12D1:1001" gets its whole table line
// refused.
bool valid_usb_id(std::string_view v) {
  return v.size() == 9 && v[4] == ':' && hex4(v.substr(0, 4)) && hex4(v.substr(5));
}

// Anything but a whole number from 0 to 15 gives -1, which parse_line takes as a refused field.
// valid_int runs first, so std::stoi sees only text that converts.
int port_field(std::string_view v) { return valid_int(v, 0, 15) ? std::stoi(std::string(v)) : -1; }

// Needs exactly five fields in the order id, control, data, variant, switch, with "-" for an empty
// one. "12d1:1001 0 2 - -" gives control 0 and data 2, with no variant and no switch. One bad
// field refuses the line, so no half-filled entry reaches the table.
std::optional<usb_modem_entry> parse_line(const std::vector<std::string> &f) {
  if (f.size() != 5 || !valid_usb_id(f[0])) return std::nullopt;
  usb_modem_entry e;
  e.usb_id = f[0];
  if (f[4] != "-") {
    // A CD-ROM mode has no ports yet.
    if (std::none_of(std::begin(kSwitchFlags), std::end(kSwitchFlags),
                     [&](const auto &s) { return f[4] == s.first; }) ||
        f[1] != "-" || f[2] != "-" || f[3] != "-")
      return std::nullopt;
    e.modeswitch = f[4];
    return e;
  }
  // An hso entry keeps control at -1. find_usb_modem tests hso before it looks up a control port,
  // so that -1 is not used as an index.
  if (f[1] == "hso") {
    e.hso = true;
  } else if ((e.control = port_field(f[1])) < 0) {
    return std::nullopt;
  }
  // One of these words stands in for a port number and is later stored in 3gdata as it is. A "-"
  // leaves data at -1 and data_kind empty, which ends as an empty 3gdata.
  if (f[2] == "qmi" || f[2] == "sierradirectip" || f[2] == "mbim")
    e.data_kind = f[2];
  else if (f[2] != "-" && (e.data = port_field(f[2])) < 0)
    return std::nullopt;
  if (f[3] != "-") {
    if (!valid_int(f[3], 1, 99)) return std::nullopt;
    e.variant = f[3];
  }
  return e;
}

struct dir_closer {
  void operator()(DIR *d) const { closedir(d); }
};

// A directory that cannot be opened gives an empty list, the same as an empty one. readdir
// promises no order, so the names are sorted to make the choice of the first listed modem
// repeatable.
std::vector<std::string> dir_names(const std::string &path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, dir_closer> d(opendir(path.c_str()));
  if (!d) return names;
  while (dirent *e = readdir(d.get()))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  return names;
}

// "ttyUSB3", "ttyACM0", "ttyHS1": a serial port name safe for /dev.
bool tty_name(std::string_view n) {
  for (std::string_view p : {"ttyUSB", "ttyACM", "ttyHS"}) {
    if (!n.starts_with(p)) continue;
    // "ttyUSB12" leaves "12" and passes. A bare "ttyUSB" leaves nothing and is refused, as is a
    // number of more than three digits.
    std::string_view num = n.substr(p.size());
    return !num.empty() && num.size() <= 3 && valid_int(num, 0, 999);
  }
  return false;
}

std::string id_file(const std::string &dev, const char *name) {
  // A missing file reads as "". The id built from it, such as ":" or "12d1:", cannot match,
  // because valid_usb_id admits only full ids to the table.
  std::string v = read_file(dev + "/" + name).value_or("");
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v;
}

// The device's serial ports in the order of its interfaces ("1-1:1.2" is
// interface 2), each interface's own ports by number.
std::vector<std::string> serial_ports(const std::string &root, const std::string &dev) {
  // The interface number is kept as an int and leads the pair, so interface 2 sorts before
  // interface 10; sorted as text, "10" would come first.
  std::vector<std::pair<int, std::string>> ifaces;
  for (const std::string &n : dir_names(root + "/" + dev)) {
    if (!n.starts_with(dev + ":")) continue;
    // The last dot is the one that counts, because a device behind a hub has a dot in its own
    // name: "1-1.4:1.2" must give 2.
    std::size_t dot = n.rfind('.');
    std::string num = dot == std::string::npos ? "" : n.substr(dot + 1);
    if (valid_int(num, 0, 255)) ifaces.emplace_back(std::stoi(num), n);
  }
  std::sort(ifaces.begin(), ifaces.end());
  std::vector<std::string> ports;
  auto by_number = [](const std::string &a, const std::string &b) {
    // The shorter name goes first, so ttyUSB9 comes before ttyUSB10. Names of equal length compare
    // correctly as text.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  };
  for (const auto &[num, name] : ifaces) {
    const std::string dir = root + "/" + dev + "/" + name;
    std::vector<std::string> found;
    for (const std::string &n : dir_names(dir))
      if (tty_name(n)) found.push_back(n);
    // cdc-acm keeps its port one level down.
    for (const std::string &n : dir_names(dir + "/tty"))
      if (tty_name(n)) found.push_back(n);
    std::sort(found.begin(), found.end(), by_number);
    ports.insert(ports.end(), found.begin(), found.end());
  }
  return ports;
}

// The index counts from 0 over the whole device, not within one interface. A negative index, as in
// an entry with no port, gives nullopt.
std::optional<std::string> port_path(const std::vector<std::string> &ports, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= ports.size()) return std::nullopt;
  return "/dev/" + ports[static_cast<std::size_t>(index)];
}

const char *switch_flag(std::string_view how) {
  for (const auto &[name, flag] : kSwitchFlags)
    if (how == name) return flag;
  return nullptr;
}

}  // namespace

std::vector<usb_modem_entry> parse_modem_table(std::string_view text) {
  std::vector<usb_modem_entry> table;
  for (const std::string &raw : split_words(text, "\n")) {
    // Without a '#' find returns npos and substr keeps the whole line. A line that is only a
    // comment ends up with no fields and is skipped without a log entry.
    std::string line = raw.substr(0, raw.find('#'));
    std::vector<std::string> fields = split_words(line, " \t");
    if (fields.empty()) continue;
    std::optional<usb_modem_entry> e = parse_line(fields);
    if (!e)
      check_failed("usb_modems", line, "modem line: id control data variant switch");
    else if (std::any_of(table.begin(), table.end(), [&](const usb_modem_entry &t) { return t.usb_id == e->usb_id; }))
      check_failed("usb_modems", line, "modem line whose id is not listed before");
    else
      table.push_back(std::move(*e));
  }
  return table;
}

std::optional<usb_modem_found> find_usb_modem(const std::string &root, const std::vector<usb_modem_entry> &table) {
  for (const std::string &dev : dir_names(root)) {
    // Interfaces ("1-1:1.0") are listed beside their devices.
    if (dev.find(':') != std::string::npos) continue;
    const std::string path = root + "/" + dev;
    const std::string id = id_file(path, "idVendor") + ":" + id_file(path, "idProduct");
    auto e = std::find_if(table.begin(), table.end(), [&](const usb_modem_entry &t) { return t.usb_id == id; });
    if (e == table.end()) continue;
    usb_modem_found m;
    m.usb_id = id;
    m.variant = e->variant;
    // A device in CD-ROM mode ends the search at once, before its ports are looked at and without
    // trying the devices after it. The caller recognises this result by its non-empty modeswitch.
    if (!e->modeswitch.empty()) {
      m.modeswitch = e->modeswitch;
      return m;
    }
    const std::vector<std::string> ports = serial_ports(root, dev);
    if (e->hso) {
      m.control = "hso";
    } else if (auto ctl = port_path(ports, e->control)) {
      m.control = *ctl;
    } else {
      // The search goes on with the next device here. A modem whose ports have not appeared yet
      // also lands here, and the wait loop in get3GControlDevice_at then looks again a second
      // later.
      kv_loginfo("wan", "modem %s at %s: no serial port %d (it has %zu)", id.c_str(), dev.c_str(), e->control,
                 ports.size());
      continue;
    }
    if (!e->data_kind.empty())
      m.data = e->data_kind;
    else if (auto data = port_path(ports, e->data))
      m.data = *data;
    return m;
  }
  return std::nullopt;
}

// Reads the table, searches the bus, switches a CD-ROM mode if needed and searches again, then
// stores the result. Each failure returns before the first nvram call, so the settings of an
// earlier modem stay as they were.
int get3GControlDevice_at(const std::string &usb_root, const std::string &table_path) {
  std::optional<std::string> text = read_file(table_path);
  if (!text) {
    kv_loginfo("wan", "cannot read the modem table %s", table_path.c_str());
    return -1;
  }
  const std::vector<usb_modem_entry> table = parse_modem_table(*text);
  std::optional<usb_modem_found> m = find_usb_modem(usb_root, table);
  if (m && !m->modeswitch.empty()) {
    // usb_modeswitch takes the two halves as separate hex numbers: "12d1:1446" becomes 0x12d1 and
    // 0x1446.
    const std::string vendor = "0x" + m->usb_id.substr(0, 4), product = "0x" + m->usb_id.substr(5);
    kv_loginfo("wan", "modem %s is in its CD-ROM mode: switching it", m->usb_id.c_str());
    // switch_flag finds a flag here because parse_line accepts only switch names listed in
    // kSwitchFlags.
    eval_va("usb_modeswitch", "-v", vendor, "-p", product, switch_flag(m->modeswitch));
    const std::string was = m->usb_id;
    m.reset();
    // Looks once a second, at most 20 times, and stops at the first usable modem. A result still
    // in CD-ROM mode is dropped, so the old id lingering on the bus does not end the wait.
    for (int waited = 0; waited < kSwitchWaitSeconds && !m; waited++) {
      kv_sleep(1);
      m = find_usb_modem(usb_root, table);
      if (m && !m->modeswitch.empty()) m.reset();
    }
    if (!m) {
      kv_loginfo("wan", "modem %s did not come back as a modem within %d s", was.c_str(), kSwitchWaitSeconds);
      return -1;
    }
  }
  if (!m) {
    kv_loginfo("wan", "no known USB modem found");
    return -1;
  }
  nvram_set("3gcontrol", m->control);
  nvram_set("3gdata", m->data);
  // The variant is removed when the table has none, so that the value of a modem used before does
  // not carry over to this one.
  if (m->variant.empty())
    nvram_unset("3gnmvariant");
  else
    nvram_set("3gnmvariant", m->variant);
  kv_loginfo("wan", "modem %s: control %s, data %s", m->usb_id.c_str(), m->control.c_str(),
             m->data.empty() ? "none" : m->data.c_str());
  return 0;
}

int get3GControlDevice() { return get3GControlDevice_at(kUsbDevices, kModemTable); }
