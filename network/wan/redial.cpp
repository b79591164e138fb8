// Keeping a dialled link alive and reporting on it: the redial daemon, the
// heartbeat login client, the dial request of a demand link, the WAN
// address for the dynamic-DNS client and the modem status script.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "network/wan/ppp_files.h"
#include "network/wan/wan.h"
#include "network/wan/wanhelpers.h"
#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"

namespace {

// Starts the redial daemon and the bpalogin client, and answers which address the WAN currently
// has. start_heartbeat picks a login server, writes the client's file, runs the client and, on a
// boot start of a link without demand, goes on to start_redial. start_redial replaces a running
// daemon and holds a file lock while doing so. The address lookup stands apart: it reads the store
// and the interface list and changes neither.
constexpr const char kRedialLock[] = "/tmp/ppp/.redial_lock";
constexpr const char kBpaloginConf[] = "/tmp/bpalogin.conf";
// How long a redial program that goes to the background gets to do so.
constexpr int kRedialDetachMs = 3000;

void ppp_dir() {
  make_dirs(kPppDir, 0700);
  struct stat st {};
  // An existing folder may have other permissions, so they are corrected here. lstat does not
  // follow a symlink, so the mode of a link's target is left alone. The mask includes the special
  // bits: 01700 is also reset to 0700.
  if (lstat(kPppDir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != 0700) set_mode(kPppDir, 0700);
}

// Starts of the redial daemon follow one another: two callers at the same
// time would each find none running and start one each.
struct redial_lock {
  int fd = -1;
  redial_lock() {
    // When the lock file cannot be opened, fd stays negative and the start goes ahead without a
    // lock.
    fd = open_lock_file(kRedialLock);
    if (fd < 0) return;
    // Tries every 100 ms, 600 times, so about 60 seconds. After that the caller proceeds anyway; a
    // plain blocking flock could hang for as long as the holder does.
    for (int i = 0; i < 600 && flock(fd, LOCK_EX | LOCK_NB) != 0; i++) kv_usleep(100000);
  }
  ~redial_lock() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after other code had been given
  // that number.
  redial_lock(const redial_lock &) = delete;
  redial_lock &operator=(const redial_lock &) = delete;
};

void start_heartbeat(int redial) {
  if (!nvram_match("wan_proto", "heartbeat")) return;
  const std::string ip = nvram_safe_get("hb_server_ip");
  const std::string domain_in = nvram_safe_get("wan_get_domain");
  kv_debug(1, "hb_server_ip[%s] wan_get_domain[%s]", ip.c_str(), domain_in.c_str());
  std::string server, domain;
  if (!ip.empty() && ip != "0.0.0.0") {
    if (auto s = setting_checked("hb_server_ip", valid_server, "host name or IPv4 address")) server = *s;
  } else if (heartbeat_domain(domain_in)) {
    server = heartbeat_server();
    domain = domain_in;
  } else {
    kv_loginfo("heartbeat", "Can't find HB server from domain! Use gateway.");
    if (auto gw = setting_checked("wan_gateway", valid_ipv4, "IPv4 address")) server = *gw;
  }
  if (server.empty()) {
    kv_loginfo("heartbeat", "no login server; the heartbeat client is not started");
    return;
  }
  // The full name is only for the store and the log; the client's file gets server and domain as
  // separate lines.
  const std::string name = domain.empty() ? server : server + "." + domain;
  nvram_set("hb_server_name", name);
  kv_loginfo("heartbeat", "Connecting to HB server [%s]", name.c_str());
  // Mode 0600 because the text includes the login password. If the write fails, the client is not
  // started with an old file.
  if (write_file(kBpaloginConf, bpalogin_conf(server, domain), 0600) != 0) {
    kv_loginfo("heartbeat", "Can't write %s", kBpaloginConf);
    perror(kBpaloginConf);
    return;
  }
  ppp_dir();
  if (access("/tmp/hb_connect_success", R_OK) == 0)
    log_eval_va("bpalogin", "-c", kBpaloginConf, "-t");
  else
    log_eval_va("bpalogin", "-c", kBpaloginConf);
  // With redial 1 this is skipped, as start_redial would stop the running daemon and start
  // another.
  if (redial == 0 && !nvram_match("ppp_demand", "1")) start_redial();
}

// The first global address of the interface in that family ("" when none).
std::string if_address(const std::string &ifname, int family) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (struct ifaddrs *a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // getifaddrs lists some interfaces with a null address, so that test has to come before the
    // family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family || ifname != a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET6) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
      // An fe80:: entry is passed over and the search goes on to the next one. IPv4 addresses are
      // taken without such a filter.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr, text, sizeof text);
    }
    found = text;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

int start_redial() {
  ppp_dir();
  // Comes after ppp_dir because the lock file lies in that folder. It is held until return, so the
  // next caller looks for a daemon only after this one has had its time to detach.
  redial_lock lock;
  if (pidof("redial") > 0) stop_redial();
  const std::string link = std::string(kPppDir) + "/redial";
  remove_file(link.c_str());
  // A failed link is only reported; the start is still tried and its result logged.
  if (make_symlink("/sbin/redial", link.c_str()) != 0) perror(link.c_str());
  const long long period = setting_int("ppp_redialperiod", 1, 86400, 30);
  pid_t pid = 0;
  int rc = _evalpid({link, std::to_string(period)}, nullptr, 0, &pid);
  // The daemon goes to the background, so its starter exits soon; one that
  // stays in front is the daemon itself and is left running, not waited for.
  if (rc == 0 && pid > 0) {
    int status = 0;
    // Checks every 20 ms for up to 3 seconds whether the starter has exited. If it has not, rc
    // keeps the 0 of the successful start.
    for (long long end = now_ms() + kRedialDetachMs; now_ms() < end; kv_usleep(20000)) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // A starter ended by a signal is logged the way a shell reports it: signal 15 gives 143.
        rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (r < 0) break;
    }
  }
  // The outcome goes to the log only; callers get 0 even after a failed start.
  kv_logstart("ppp_redial", rc);
  return 0;
}

int stop_redial() {
  stop_process("redial", "ppp redial daemon");
  return 0;
}

int start_heartbeat_boot() {
  start_heartbeat(0);
  return 0;
}

int start_heartbeat_redial() {
  start_heartbeat(1);
  return 0;
}

int stop_heartbeat() {
  stop_process("bpalogin", "bpalogin");
  remove_file("/tmp/ppp/link");
  return 0;
}

// Makes a waiting link connect now. L2TP and heartbeat have their own start calls; for the rest,
// traffic is what triggers the dial.
int start_force_to_dial() {
  kv_sleep(1);
  const std::string proto = nvram_safe_get("wan_proto");
  if (proto == "l2tp") {
    l2tp_control_connect();
  } else if (proto == "heartbeat") {
    start_heartbeat_boot();
  } else if (auto gw = setting_checked("wan_gateway", valid_ipv4, "IPv4 address")) {
    // One packet towards the gateway is the trigger; whether a reply comes is not looked at.
    _evalpid({"ping", "-c", "1", *gw}, nullptr, 3, nullptr);
  }
  return 0;
}

std::optional<std::string> checkwanip_address(env_source env) {
  if (!check_wan_link(0)) return std::nullopt;
  const std::string proto = nvram_safe_get("wan_proto");
  if (proto == "disabled") return std::nullopt;
  // ipup_main stores a tunnel's own address under these keys and leaves wan_ipaddr unchanged.
  const char *key = proto == "pptp" ? "pptp_get_ip" : proto == "l2tp" ? "l2tp_get_ip" : "wan_ipaddr";
  std::string addr = setting_checked(key, valid_ipv4, "IPv4 address").value_or("0.0.0.0");
  const char *provider = env("INADYN_PROVIDER");
  // Only a provider name containing "ipv6" asks for an IPv6 address. If none is found, the IPv4
  // address is kept.
  if (provider != nullptr && std::strstr(provider, "ipv6") != nullptr) {
    const std::string typ = nvram_safe_get("ipv6_typ");
    if (typ == "ipv6native" || typ == "ipv6pd" || typ == "ipv6in4") {
      const std::string face = safe_get_wan_face();
      // With ipv6in4 the tunnel interface is asked first and the WAN interface is the fallback.
      std::string v6 = if_address(typ == "ipv6in4" ? "ip6tun" : face, AF_INET6);
      if (v6.empty()) v6 = if_address(face, AF_INET6);
      if (!v6.empty()) addr = v6;
    }
  }
  // Tested after the IPv6 step, so a link with no IPv4 address can still report its IPv6 one.
  if (addr == "0.0.0.0") return std::nullopt;
  return addr;
}

int checkwanip_main(int, char **) {
  std::optional<std::string> addr = checkwanip_address(process_env);
  if (!addr) return -1;
  std::printf("%s\n", addr->c_str());
  return 0;
}

// The script runs only with a checked /dev name; a refused or unset device means nothing is run,
// and the result is 0 either way.
int start_check_sierradirectip() {
  if (auto ctl = setting_checked("3gcontrol", valid_tty, "device path"))
    eval_va("/etc/comgt/sierrastatus.sh", *ctl, "dip");
  return 0;
}

int start_check_sierrappp() {
  if (auto ctl = setting_checked("3gcontrol", valid_tty, "device path")) eval_va("/etc/comgt/sierrastatus.sh", *ctl);
  return 0;
}
