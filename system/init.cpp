// The last boot stage and the shutdown: the network and the core services
// in a fixed order. Each step goes through run_service, so a crash report
// names the step that died.
#include <signal.h>

#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

struct step {
  const char *action;
  const char *name;
};

void run_steps(std::span<const service_entry> table, std::span<const step> steps) {
  for (const step &s : steps) run_service(table, s.action, s.name);
}

// Storage and logging first, so later steps can log and find /jffs.
constexpr step base_steps[] = {
    {"start", "jffs2"},
    {"start", "syslog"},
    {"start", "ipv6"},
    {"start", "resetbutton"},
};

// The switch VLANs are set up again after the LAN: bringing up the LAN
// ports resets the switch's port set-up.
constexpr step lan_steps[] = {
    {"start", "setup_vlans"}, {"start", "bridging"},  {"start", "lan"},
    {"start", "setup_vlans"}, {"start", "bonding"},   {"start", "stabridge"},
    {"start", "vlantagging"}, {"start", "bridgesif"},
};

constexpr step hotspot_steps[] = {
    {"start", "radio_timer"},
    {"start", "chilli"},
    {"start", "wifidog"},
};

constexpr step stop_steps[] = {
    {"stop", "radio_timer"}, {"stop", "ttraff"},      {"stop", "wan"},
    {"stop", "stabridge"},   {"stop", "bridging"},    {"stop", "bonding"},
    {"stop", "bridgesif"},   {"stop", "vlantagging"}, {"stop", "lan"},
    {"stop", "resetbutton"}, {"stop", "ipv6"},        {"start", "run_rc_shutdown"},
};

void copy_lazy_wds() { nvram_set("wl0_lazy_wds", nvram_safe_get("wl_lazy_wds")); }

}  // namespace

int start_init_start(std::span<const service_entry> table) {
  boot_preinit();
  copy_lazy_wds();
  run_steps(table, base_steps);
  run_steps(table, lan_steps);

  eval_va("startservices");
  nvram_seti("sysup", 1);

  run_service(table, "start", "wan_boot");
  run_service(table, "start", "ttraff");
  if (nvram_matchi("radiooff_button", 1) && nvram_matchi("radiooff_boot_off", 1)) {
    run_service(table, "start", "radio_off");
    for (int led : {16, 17, 18}) led_control(led, 1);
  } else {
    run_service(table, "start", "radio_on");
  }
  run_steps(table, hotspot_steps);

  kv_system("/etc/postinit&");

  run_service(table, "start", "httpd");
  led_control(1, 1);

  // The button daemon is restarted once the web server is up.
  run_service(table, "stop", "resetbutton");
  run_service(table, "start", "resetbutton");

  setup_usb_drivers(true);
  start_reset_bootfails();

  eval_va("startservice_f", "modules_wait");
  return 0;
}

int start_init_start() { return start_init_start(registered_services()); }

int start_init_stop(std::span<const service_entry> table) {
  killall("udhcpc", SIGKILL);
  eval_va("stopservices");
  run_steps(table, stop_steps);
  return 0;
}

int start_init_stop() { return start_init_stop(registered_services()); }

int start_init_restart() {
  copy_lazy_wds();
  return 0;
}

void boot_preinit() {
  eval_va("/etc/preinit");
  // The firewall room sits above this one: reached by name.
  call_service("start", "conntrack");

  std::string algo = nvram_get("tcp_congestion_control").value_or("westwood");
  if (f_exists("/proc/sys/net/ipv4/tcp_available_congestion_control")) {
    writeprocsysnet("ipv4/tcp_congestion_control", algo);
    return;
  }
  // Older kernels have one switch per algorithm; Vegas is the fallback.
  bool westwood = algo == "westwood";
  bool bic = algo == "bic";
  writeprocsysnet("ipv4/tcp_westwood", westwood ? "1" : "0");
  writeprocsysnet("ipv4/tcp_vegas_cong_avoid", !westwood && !bic ? "1" : "0");
  writeprocsysnet("ipv4/tcp_bic", bic ? "1" : "0");
  writeprocsysnet("ipv4/tcp_vegas_alpha", nvram_get("net.ipv4.vegas_alpha").value_or("3"));
  writeprocsysnet("ipv4/tcp_vegas_beta", nvram_get("net.ipv4.vegas_beta").value_or("3"));
}
