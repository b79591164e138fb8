// The hotspot gateway chilli, in the plain mode (the administrator's
// RADIUS servers and portal) or the provider mode (HotSpotSystem's). The
// daemon runs the two tunnel hooks; they only call back into this program
// (service chilli main ip-up|ip-down), which checks the daemon's DEV, NET
// and MASK and adds or removes the rules with argument vectors. What ip-up
// added is recorded, so ip-down and a stop after a dead daemon remove
// exactly that.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/hotspot/chilli_files.h"
#include "services/hotspot/hotspot.h"
#include "system/system.h"

namespace {

constexpr const char kDir[] = "/tmp/chilli";
constexpr const char kConf[] = "/tmp/chilli/chilli.conf";
constexpr const char kHotssConf[] = "/tmp/chilli/hotss.conf";
constexpr const char kUsers[] = "/tmp/chilli/fonusers.local";
constexpr const char kIpUp[] = "/tmp/chilli/ip-up.sh";
constexpr const char kIpDown[] = "/tmp/chilli/ip-down.sh";
// What the start decided for the hooks, and what the last ip-up added.
constexpr const char kHookConf[] = "/tmp/chilli/hook.conf";
constexpr const char kHookUp[] = "/tmp/chilli/hook.up";
constexpr const char kStateDir[] = "/var/run/chilli1";
constexpr const char kJffsDir[] = "/jffs/etc/chilli";
constexpr const char kProviderFile[] = "/usr/share/service/hotspot/hotspotsystem.conf";

constexpr const char kUpScript[] = "#!/bin/sh\nexec /sbin/service chilli main ip-up\n";
constexpr const char kDownScript[] = "#!/bin/sh\nexec /sbin/service chilli main ip-down\n";

void write_or_say(const char *path, std::string_view text, mode_t mode) {
  if (write_file(path, text, mode) != 0) std::perror(path);
}

void remove_state_dir() {
  for (const std::string &name : list_folder(kStateDir)) remove_file(std::string(kStateDir) + "/" + name);
  remove_folder(kStateDir);
}

void remove_rules(const chilli_hook &h) {
  for (const argv_t &rule : hook_rules(h, "-D")) _evalpid(rule, ">/dev/null", 10, nullptr);
}

// The rules of the tunnel that ip-up brought up, if its record is there.
void remove_recorded_rules() {
  if (std::optional<std::string> rec = read_file(kHookUp)) remove_rules(parse_hook(*rec));
  remove_file(kHookUp);
}

// The start's decisions plus the daemon's tunnel; nullopt without a usable device.
std::optional<chilli_hook> tunnel_from_env() {
  std::optional<std::string> conf = read_file(kHookConf);
  if (!conf) {
    kv_loginfo("chillispot", "no %s: hook not run", kHookConf);
    return std::nullopt;
  }
  chilli_hook h = parse_hook(*conf);
  std::optional<std::string> dev = env_checked("DEV", valid_ifname, "interface name");
  if (!dev) return std::nullopt;
  h.dev = *dev;
  h.net = env_checked("NET", valid_ipv4, "IPv4 address").value_or("");
  h.mask = env_checked("MASK", [](std::string_view v) { return valid_ipv4_netmask(v) || valid_prefix_len(v, 32); },
                       "netmask")
               .value_or("");
  return h;
}

int hook_up() {
  std::optional<chilli_hook> h = tunnel_from_env();
  if (!h) return 1;
  // A tunnel whose ip-down never ran leaves nothing behind.
  remove_recorded_rules();
  if (write_file(kHookUp, hook_text(*h), 0600) != 0) std::perror(kHookUp);
  int failed = 0;
  for (const argv_t &rule : hook_rules(*h, "-I")) {
    argv_t del = rule;
    for (std::string &w : del)
      if (w == "-I") w = "-D";
    _evalpid(del, ">/dev/null", 10, nullptr);
    if (_evalpid(rule, nullptr, 10, nullptr) != 0) ++failed;
  }
  if (!h->served.empty() && writeprocsysnet("ipv4/conf/" + h->served + "/rp_filter", "1") != 0)
    kv_loginfo("chillispot", "cannot set rp_filter of %s", h->served.c_str());
  if (failed) kv_loginfo("chillispot", "ip-up: %d rules not added", failed);
  return failed ? 1 : 0;
}

int hook_down() {
  if (f_exists(kHookUp)) {
    remove_recorded_rules();
    return 0;
  }
  std::optional<chilli_hook> h = tunnel_from_env();
  if (!h) return 1;
  remove_rules(*h);
  return 0;
}

bool persistent_hooks() {
  return (nvram_matchi("usb_enable", 1) && nvram_matchi("usb_storage", 1) && nvram_matchi("usb_automnt", 1) &&
          nvram_match("usb_mntpoint", "jffs")) ||
         nvram_matchi("jffs_mounted", 1);
}

// The hooks' half decided at the start: served interface, targets by the
// log level, and source NAT to the WAN address (MASQUERADE without one).
chilli_hook start_decisions(const std::string &served) {
  const int level = nvram_matchi("log_enable", 1) ? static_cast<int>(setting_int_clamped("log_level", 0, 2, 0)) : 0;
  chilli_hook h;
  h.served = served;
  h.accept = level >= 2 ? "logaccept" : "ACCEPT";
  h.drop = level >= 1 ? "logdrop" : "DROP";
  if (!nvram_match("wan_proto", "disabled")) {
    const std::string face = safe_get_wan_face(), addr = get_wan_ipaddr();
    if (valid_ifname(face) && usable_gateway(addr)) {
      h.wan_face = face;
      h.wan_addr = addr;
    }
  }
  return h;
}

void write_persistent_hooks() {
  make_dirs("/jffs/etc", 0700);
  make_dirs(kJffsDir, 0700);
  set_mode(kJffsDir, 0700);
  for (const char *name : {"con-up.sh", "con-down.sh"}) {
    const std::string path = std::string(kJffsDir) + "/" + name;
    if (!f_exists(path)) write_or_say(path.c_str(), "#!/bin/sh\n", 0700);
    set_mode(path, 0700);
  }
}

// Once, until the key is cleared: a key from the router's MAC, and the
// provider told of it.
void register_router(const hotspot_provider &p, const std::optional<std::string> &op,
                     const std::optional<std::string> &loc) {
  std::string mac = get_router_mac();
  if (mac.empty()) mac = setting_checked("et0macaddr_safe", valid_mac, "MAC address").value_or("");
  if (mac.size() != 17) {
    kv_loginfo("hotspotsystem", "registration left out: no router MAC address");
    return;
  }
  const std::string key = registration_key(mac);
  nvram_set("hotss_remotekey", key);
  nvram_async_commit();
  std::optional<std::string> radio = setting_checked("wl0_hwaddr", valid_mac, "MAC address");
  if (p.register_url.empty() || !radio || !op || !loc) {
    kv_loginfo("hotspotsystem", "registration left out: no address, radio MAC, operator or location");
    return;
  }
  int rc = _evalpid({"/usr/bin/wget", "-q", "-O", "/dev/null", "-T", "20",
                     registration_url(p.register_url, *radio, *op, *loc, key)},
                    nullptr, 30, nullptr);
  if (rc != 0) kv_loginfo("hotspotsystem", "registration failed (%d)", rc);
}

void start_provider_mode(const chilli_setup &setup) {
  stop_cron();
  if (!nvram_matchi("chilli_enable", 1)) {
    nvram_set("chilli_enable", "1");
    nvram_set("chilli_def_enable", "0");
  }
  std::optional<std::string> text = read_file(kProviderFile);
  if (!text) kv_loginfo("hotspotsystem", "cannot read %s", kProviderFile);
  const hotspot_provider p = parse_provider(text.value_or(""));
  const auto op = setting_checked("hotss_operatorid", valid_hotss_id, "letters and digits");
  const auto loc = setting_checked("hotss_locationid", valid_hotss_id, "letters and digits");
  if (!nvram_matchi("hotss_preconfig", 1) && op && loc && !p.ssid_prefix.empty()) {
    nvram_set("hotss_preconfig", "1");
    nvram_set("wl0_ssid", p.ssid_prefix + "-" + *op + "_" + *loc);
  }
  if (nvram_safe_get("hotss_remotekey").size() != 12) register_router(p, op, loc);
  write_or_say(kHotssConf, hotss_conf(setup, p), 0600);
  // The plain mode's file must not be the one a later start finds.
  remove_file(kConf);
  start_cron();
}

void start_plain_mode(const chilli_setup &setup) {
  nvram_unset("chilli_def_enable");
  write_or_say(kUsers, fon_users(nvram_safe_get("fon_userlist")), 0600);
  if (std::string own = nvram_safe_get("chilli_additional"); own.find('\r') != std::string::npos) {
    std::erase(own, '\r');
    nvram_set("chilli_additional", own);
    nvram_async_commit();
  }
  write_or_say(kConf, chilli_conf(setup), 0600);
  remove_file(kHotssConf);
}

}  // namespace

int stop_chilli() {
  stop_process("chilli", "daemon");
  // Also when the daemon had died and ran no ip-down.
  remove_recorded_rules();
  for (const char *f : {kConf, kHotssConf, kIpUp, kIpDown, kHookConf}) remove_file(f);
  remove_state_dir();
  return 0;
}

int start_chilli() {
  const bool plain = nvram_matchi("chilli_enable", 1), provider = nvram_matchi("hotss_enable", 1);
  if (plain && nvram_match("chilli_def_enable", "0") && !provider) {
    // Switched on only by an earlier provider-mode start: off again.
    nvram_unset("chilli_def_enable");
    nvram_set("chilli_enable", "0");
    stop_chilli();
    return 0;
  }
  if (!plain && !provider) {
    nvram_unset("chilli_def_enable");
    stop_chilli();
    return 0;
  }
  insmod("tun");
  // An empty interface means the radio, for this run only.
  const char *if_key = provider ? "hotss_interface" : "chilli_interface";
  std::string served = nvram_empty(if_key) ? get_wdev() : nvram_safe_get(if_key);
  if (!valid_ifname(served)) {
    check_failed(if_key, served, "interface name");
    served.clear();
  }
  const chilli_setup setup{served, persistent_hooks()};

  make_dirs(kDir, 0700);
  set_mode(kDir, 0700);
  write_or_say(kHookConf, hook_text(start_decisions(served)), 0600);
  write_or_say(kIpUp, kUpScript, 0700);
  write_or_say(kIpDown, kDownScript, 0700);
  if (setup.persistent) write_persistent_hooks();
  if (provider)
    start_provider_mode(setup);
  else
    start_plain_mode(setup);

  if (reload_process("chilli") == 0) return 0;
  setenv("CHILLISTATEDIR", kStateDir, 1);
  make_dirs(kStateDir, 0700);
  const char *conf = provider ? kHotssConf : kConf;
  if (!f_exists(conf)) {
    kv_loginfo("chillispot", "not started: no %s", conf);
    return 0;
  }
  const int rc = _log_evalpid({"chilli", std::string("--statedir=") + kStateDir,
                               std::string("--pidfile=") + kStateDir + "/chilli.pid", "-c", conf},
                              nullptr, 30, nullptr);
  kv_logstart("chillispot", rc);
  if (provider) kv_logstart("hotspotsystem", rc);
  return 0;
}

int restart_chilli() { return start_chilli(); }

int chilli_main(int argc, char **argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "ip-up") return hook_up();
  if (what == "ip-down") return hook_down();
  std::fprintf(stderr, "usage: chilli main ip-up|ip-down (DEV, NET and MASK from the daemon)\n");
  return 1;
}
