// Bridges: created and joined through the bridge ioctls, tuned through
// their sysfs attributes.
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/dry_run.h"
#include "platform/net.h"
#include "platform/net_internal.h"
#include "platform/shell.h"

using namespace netpriv;

namespace {

// The bridge add and delete requests take the bare name as their argument, not an ifreq, so this
// does not go through ifreq_ioctl as port_ioctl does.
int bridge_ioctl(unsigned long request, std::string_view br) {
  if (!ifname_ok(br)) return -1;
  char name[IFNAMSIZ] = {};
  // The copy has no bound of its own: it relies on ifname_ok having refused names that do not fit.
  // The buffer starts zeroed, which gives the ioctl its terminating NUL.
  memcpy(name, br.data(), br.size());
  if (dry_run()) {
    // Only a delete needs the bridge to be there already; an add is planned without looking.
    if (request == SIOCBRDELBR && !planned_interface(br)) return -1;
    plan_line(std::string(request == SIOCBRADDBR ? "bridge add " : "bridge del ") + name);
    return 0;
  }
  inet_socket s;
  if (s.fd < 0) return -1;
  return ioctl(s.fd, request, name) < 0 ? -1 : 0;
}

// The ifreq names the bridge and carries the port as an interface index, so the port must exist by
// the time of the call. That look-up comes before the dry-run branch, so a plan fails on an
// unknown port as a real run does.
int port_ioctl(unsigned long request, std::string_view br, std::string_view ifname) {
  if (!ifname_ok(br) || !ifname_ok(ifname)) return -1;
  // if_nametoindex needs a terminated string, which a string_view does not promise.
  std::string port(ifname);
  unsigned index = if_nametoindex(port.c_str());
  if (index == 0) return -1;
  if (dry_run()) {
    plan_line(strprintf("bridge %.*s %s %s", static_cast<int>(br.size()), br.data(),
                        request == SIOCBRADDIF ? "add port" : "del port", port.c_str()));
    return 0;
  }
  ifreq ifr;
  fill_ifreq(ifr, br);
  ifr.ifr_ifindex = static_cast<int>(index);
  return ifreq_ioctl(request, ifr);
}

int write_attr(const std::string &path, long long value) {
  // The longest long long, -9223372036854775808, takes 20 characters and a NUL, so 24 bytes always
  // hold it.
  char text[24];
  snprintf(text, sizeof text, "%lld", value);
  return writeproc(path, text);
}

int bridge_attr(std::string_view br, const char *attr, long long value) {
  // The name becomes part of a path, so it is checked before the path is built.
  if (!ifname_ok(br)) return -1;
  return write_attr(strprintf("/sys/class/net/%.*s/bridge/%s", static_cast<int>(br.size()),
                              br.data(), attr),
                    value);
}

// Checks nothing itself: callers pass both names through ifname_ok first. The kernel keeps an
// entry under brif only while the port belongs to that bridge, which br_set_port_stp uses as its
// test.
std::string port_dir(std::string_view br, std::string_view port) {
  return strprintf("/sys/class/net/%.*s/brif/%.*s", static_cast<int>(br.size()), br.data(),
                   static_cast<int>(port.size()), port.data());
}

int port_attr(std::string_view br, std::string_view port, const char *attr, long long value) {
  if (!ifname_ok(br) || !ifname_ok(port)) return -1;
  return write_attr(port_dir(br, port) + "/" + attr, value);
}

// The sysfs timers count in hundredths of a second.
int bridge_timer(std::string_view br, const char *attr, int seconds) {
  // The bound keeps the scaled value within int: 21474836 seconds is the largest accepted, while
  // 15 becomes 1500.
  if (seconds < 0 || seconds > INT_MAX / 100) {
    errno = ERANGE;
    return -1;
  }
  return bridge_attr(br, attr, static_cast<long long>(seconds) * 100);
}

}  // namespace

int br_add_bridge(std::string_view br) {
  return bridge_ioctl(SIOCBRADDBR, br);
}

int br_del_bridge(std::string_view br) {
  // The kernel refuses to delete a bridge that is still up.
  if (!ifname_ok(br)) return -1;
  // The result is ignored on purpose of order alone: whether or not this works, the delete below
  // decides what the caller gets.
  ifconfig(br, 0);
  return bridge_ioctl(SIOCBRDELBR, br);
}

int br_add_interface(std::string_view br, std::string_view ifname) {
  return port_ioctl(SIOCBRADDIF, br, ifname);
}

int br_del_interface(std::string_view br, std::string_view ifname) {
  return port_ioctl(SIOCBRDELIF, br, ifname);
}

int br_set_stp_state(std::string_view br, int on) {
  return bridge_attr(br, "stp_state", on ? 1 : 0);
}

int br_set_bridge_prio(std::string_view br, int prio) {
  return bridge_attr(br, "priority", prio);
}

int br_set_bridge_forward_delay(std::string_view br, int seconds) {
  return bridge_timer(br, "forward_delay", seconds);
}

int br_set_bridge_max_age(std::string_view br, int seconds) {
  return bridge_timer(br, "max_age", seconds);
}

int br_set_port_prio(std::string_view br, std::string_view port, int prio) {
  return port_attr(br, port, "priority", prio);
}

int br_set_port_hairpin(std::string_view br, std::string_view port, int on) {
  return port_attr(br, port, "hairpin_mode", on ? 1 : 0);
}

int br_set_port_stp(std::string_view br, std::string_view port, int on) {
  // The Linux bridge runs spanning tree for the whole bridge and has no
  // per-port switch, so this only confirms that the port belongs to it.
  if (!ifname_ok(br) || !ifname_ok(port)) return -1;
  if (access(port_dir(br, port).c_str(), F_OK) != 0) return -1;
  // Asking for it to be off is only logged; the call still returns 0, since the membership test
  // passed.
  if (!on) kv_debug(1, "%.*s: spanning tree runs on all ports of %.*s",
                    static_cast<int>(port.size()), port.data(), static_cast<int>(br.size()),
                    br.data());
  return 0;
}

int br_set_path_cost(std::string_view br, std::string_view port, int cost) {
  return port_attr(br, port, "path_cost", cost);
}

// Reads the link's target and keeps what follows the last slash, so a target ending in "/br0"
// gives "br0".
std::string br_master_of(std::string_view ifname) {
  if (!ifname_ok(ifname)) return {};
  // brport/bridge exists only for a bridge port, unlike master, which a
  // bond slave has as well.
  std::string link = strprintf("/sys/class/net/%.*s/brport/bridge",
                               static_cast<int>(ifname.size()), ifname.data());
  char target[256];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  // A missing link is the usual case of an interface in no bridge; other failures give "" too.
  if (n <= 0) return {};
  // readlink adds no NUL, so the view takes its length from n.
  std::string_view t(target, static_cast<size_t>(n));
  auto slash = t.rfind('/');
  if (slash != std::string_view::npos) t.remove_prefix(slash + 1);
  return std::string(t);
}
