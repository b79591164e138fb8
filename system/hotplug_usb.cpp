// The kernel's hot-plug events for block and USB devices. Their values come
// from the event's environment and are checked before any path is built.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// Turns one kernel event into a call of attach_storage or detach_storage, and only while
// usb_automnt is 1. The block handler takes the device name from DEVPATH, makes its /dev node if
// needed and passes that node on. The USB handler decides by class numbers alone and passes an
// empty name. Both return 0 on every path, so a refused event looks like a handled one to the
// caller.
bool valid_action(std::string_view v) { return v == "add" || v == "remove"; }

// A sysfs device path: '/'-separated parts of letters, digits and "_-.:",
// no "." or ".." part.
bool valid_devpath(std::string_view v) {
  if (!v.starts_with('/') || v.size() > 255) return false;
  for (const std::string &part : split_words(v, "/")) {
    if (part == "." || part == "..") return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("_-.:", c) != nullptr))
        return false;
  }
  // Doubled slashes are looked for in the text itself, as the parts need not show them. A trailing
  // slash passes here.
  return v.find("//") == std::string_view::npos;
}

bool valid_node(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// "class/subclass/protocol", three decimals.
bool valid_usb_type(std::string_view v) {
  std::vector<std::string> f = split_words(v, "/");
  // All three fields must be there: "8/6/80" passes, "8/6/" does not. The handlers index the parts
  // without a further check.
  if (f.size() != 3 || v.find("//") != std::string_view::npos || v.ends_with('/')) return false;
  for (const std::string &n : f)
    if (!valid_int(n, 0, 255)) return false;
  return true;
}

}  // namespace

int start_hotplug_block() {
  if (!nvram_matchi("usb_automnt", 1)) return 0;
  auto action = env_checked("ACTION", valid_action, "hot-plug action");
  auto devpath = env_checked("DEVPATH", valid_devpath, "sysfs device path");
  if (!action || !devpath) return 0;
  // "/devices/x/block/sda" gives "sda". A path ending in a slash gives an empty name, which
  // valid_node refuses.
  std::string name = devpath->substr(devpath->rfind('/') + 1);
  if (!valid_node(name)) {
    check_failed("DEVPATH", *devpath, "device name of letters and digits");
    return 0;
  }
  bool known = false;
  for (const char *p : {"disc", "sd", "sr", "mmcblk", "nvme"}) known = known || name.starts_with(p);
  if (!known) return 0;

  std::string node = "/dev/" + name;
  writeproc("/sys/block/" + name + "/queue/read_ahead_kb", "1024");
  // Partitions end here, so only whole disks get a node and reach the attach or detach below.
  if (f_exists("/sys" + *devpath + "/partition")) return 0;

  if (auto dev = read_file("/sys" + *devpath + "/dev")) {
    // "MAJOR:MINOR\n" (read without sscanf, which would bring scanf's 40 KB in).
    std::string_view text = *dev;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // "8:16" gives major 8 and minor 16. The limits are the 12 and 20 bits Linux has for the two
    // numbers; a value outside them leaves its optional empty and no node is made.
    const size_t colon = text.find(':');
    std::optional<long long> major, minor;
    if (colon != std::string_view::npos) {
      major = int_value(text.substr(0, colon), 0, 4095);
      minor = int_value(text.substr(colon + 1), 0, 1048575);
    }
    if (major && minor && !f_exists(node) &&
        make_node(node.c_str(), S_IFBLK | 0600,
              makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor))) != 0)
      kv_loginfo("usb", "cannot make %s: %s", node.c_str(), strerror(errno));
  }
  if (*action == "add")
    attach_storage(node);
  else
    detach_storage(node);
  return 0;
}

int start_hotplug_usb() {
  if (!nvram_matchi("usb_automnt", 1)) return 0;
  auto action = env_checked("ACTION", valid_action, "hot-plug action");
  auto type = env_checked("TYPE", valid_usb_type, "USB class/subclass/protocol");
  if (!action || !type) return 0;
  // valid_usb_type has held each field to 0-255, so stoi gets a number that fits.
  std::vector<std::string> f = split_words(*type, "/");
  int cls = std::stoi(f[0]), sub = std::stoi(f[1]);
  // Class 0 means that the interfaces carry the class: TYPE "0/0/0" with INTERFACE "8/6/80" ends
  // as 8 and 6.
  if (cls == 0) {
    if (auto iface = env_checked("INTERFACE", valid_usb_type, "USB class/subclass/protocol")) {
      f = split_words(*iface, "/");
      cls = std::stoi(f[0]);
      sub = std::stoi(f[1]);
    }
  }
  // Class 8, subclass 6 is SCSI mass storage. 0/0 also passes, which covers a device whose
  // INTERFACE is unset or refused.
  if (!((cls == 8 && sub == 6) || (cls == 0 && sub == 0))) return 0;
  if (*action == "add")
    attach_storage("");
  else
    detach_storage("");
  return 0;
}

// A hot-plug event is handled once; it leaves nothing to stop.
int stop_hotplug_usb() { return 0; }
