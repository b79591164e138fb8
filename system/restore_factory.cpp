// The restore_defaults service.
// Early in every boot: reset the store to the factory table when a reset is
// wanted or the store is empty, otherwise only add the keys it lacks; then
// set the per-boot state.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/board.h"
#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "system/system.h"

#include "system/build_info.h"

namespace {

// Written before the factory table and taking precedence over it.
constexpr nvram_tuple board_overrides[] = {
    {"lan_ifname", "br0"},   {"lan_ifnames", "ixp0 wlan0 wlan1 wlan2 wlan3"},
    {"wan_ifname2", "ixp1"}, {"wan_ifname", "ixp1"},
    {"wan_default", "ixp1"}, {"wan_ifnames", "ixp1"},
};

// Removed on every boot, with or without a reset, so that values left from the previous run are
// not taken for current ones.
constexpr const char *boot_deleted[] = {"shutdown", "cert_running", "probe_working",
                                        "probe_blacklist"};
// Set to 0 rather than removed, so the keys exist from this stage on.
constexpr const char *per_boot_zero[] = {"service_running", "ntp_success", "wanup", "sysup",
                                         "ddns_once"};
constexpr const char *per_boot_deleted[] = {"rc_opt_run", "ipv6_get_dns", "ipv6_get_domain",
                                            "ipv6_get_sip_name", "ipv6_get_sip_servers"};

// Provider and account settings that a reset must not carry over.
constexpr const char *reset_deleted[] = {
    "ppp_username_1",        "ppp_passwd_1",         "ppp_idletime_1",      "ppp_demand_1",
    "ppp_redialperiod_1",    "ppp_service_1",        "mpppoe_enable",       "mpppoe_dname",
    "hsiab_mode",            "hsiab_provider",       "hsiab_device_id",     "hsiab_device_password",
    "hsiab_admin_url",       "hsiab_registered",     "hsiab_configured",    "hsiab_register_ops",
    "hsiab_session_ops",     "hsiab_config_ops",     "hsiab_manual_reg_ops", "hsiab_proxy_host",
    "hsiab_proxy_port",      "hsiab_conf_time",      "hsiab_stats_time",    "hsiab_session_time",
    "hsiab_sync",            "hsiab_config",         "artemis_enable",      "artemis_SVCGLOB",
    "artemis_HB_DB",         "artemis_provisioned",
};

bool overridden(std::string_view key) {
  return std::any_of(std::begin(board_overrides), std::end(board_overrides),
                     [&](const nvram_tuple &t) { return key == t.name; });
}

// A nonzero sv_restore_defaults, a product_name of INSPECTION or a store without router_name each
// lead to a full reset. The INSPECTION mark is removed as it is read, so a second call can answer
// differently.
bool full_reset_wanted() {
  bool wanted = nvram_geti("sv_restore_defaults") != 0;
  if (nvram_match("product_name", "INSPECTION")) {
    nvram_unset("product_name");
    wanted = true;
  }
  return wanted || !nvram_exists("router_name");
}

// Collects the board's values first, then the table's, leaving out table keys that the board
// overrides so that no key is queued with two competing values. Without a full reset only missing
// keys are queued. The table ends at the entry whose name is null.
void apply_factory_table(const nvram_tuple *table, bool full, int radios) {
  // One batch: a full reset sets thousands of keys.
  std::vector<std::pair<std::string, std::string>> batch;
  for (const nvram_tuple &t : board_overrides)
    if (full || !nvram_exists(t.name)) batch.emplace_back(t.name, t.value);
  for (const nvram_tuple *t = table; t->name != nullptr; ++t) {
    std::string_view key = t->name;
    if (!full && nvram_exists(key)) continue;
    if (overridden(key)) continue;
    // Keys of radios this board lacks are not kept.
    bool absent_radio = (radios <= 1 && (key.starts_with("wl1_") || key.starts_with("wl2_"))) ||
                        (radios == 2 && key.starts_with("wl2_"));
    // With one radio the wl1_ and wl2_ keys are left out, with two only wl2_, with three none.
    // Such a key already in the store is not removed here.
    if (absent_radio) continue;
    batch.emplace_back(key, t->value);
  }
  nvram_set_many(batch);
}

// The result points into the table, so use it before free_defaults; null means the table has no
// such key.
const char *factory_value(const nvram_tuple *table, std::string_view key) {
  for (const nvram_tuple *t = table; t->name != nullptr; ++t)
    if (key == t->name) return t->value;
  return nullptr;
}

// The web interface's style: the setting must name an installed one.
void fix_router_style(bool full) {
  std::vector<std::string> styles;
  if (DIR *d = opendir("/www/style")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') styles.emplace_back(e->d_name);
    closedir(d);
  }
  if (styles.empty()) return;
  // readdir promises no order; sorting makes the fallback the same for the same set of installed
  // styles.
  std::sort(styles.begin(), styles.end());
  std::string current = nvram_safe_get("router_style");
  if (std::find(styles.begin(), styles.end(), current) != styles.end()) return;
  // Takes the first style other than pwc; if pwc is the only one installed, the setting stays as
  // it is.
  for (const std::string &s : styles) {
    if (s == "pwc") continue;
    nvram_set("router_style", s);
    // After a full reset the caller commits everything later, so a commit here is needed only on
    // an ordinary boot.
    if (!full) nvram_async_commit();
    return;
  }
}

// A bare last octet becomes a whole address in the LAN's network.
void fix_dhcp_start() {
  std::string start = nvram_safe_get("dhcp_start");
  if (start.empty() || start.size() > 3 ||
      !std::all_of(start.begin(), start.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); }))
    return;
  if (auto lan = setting_checked("lan_ipaddr", valid_ipv4, "IPv4 address"))
    nvram_set("dhcp_start", lan->substr(0, lan->rfind('.') + 1) + start);
}

}  // namespace

// The reset decision comes before nvram_clear, which wipes the keys it depends on. The table is
// loaded first and released last because the credentials step still reads from it.
int start_restore_defaults() {
  const nvram_tuple *table = load_defaults();
  bool full = full_reset_wanted();
  if (full) nvram_clear();

  long brand = getRouterBrand();
  // Two board numbers have a fixed count of 2; the others count what the kernel has registered, so
  // their radio drivers must be up by now.
  int radios = brand == 43797 || brand == 46106 ? 2 : system_radio_count();
  // Scripts run ahead of the table: a factory key they set is overwritten on a full reset, but
  // otherwise counts as existing and stays.
  run_user_scripts(".pf");
  apply_factory_table(table, full, radios);

  std::string user = nvram_safe_get("http_username");
  if (user.empty() || user == "admin") {
    const char *u = factory_value(table, "http_username");
    const char *p = factory_value(table, "http_passwd");
    // Both values must be in the table before either is written, so name and password change
    // together.
    if (u != nullptr && p != nullptr) {
      if (!full) kv_loginfo("init", "web administrator account reset to the factory credentials");
      nvram_set("http_username", u);
      nvram_set("http_passwd", p);
    }
  }
  // Follows the table so that this address wins, and precedes fix_dhcp_start, which builds on it.
  if (full) nvram_set("lan_ipaddr", "192.168.1.1");

  nvram_set("os_version", ROUTER_BUILD_REVISION);
  nvram_set("os_date", ROUTER_BUILD_DATE);

  for (const char *k : boot_deleted) nvram_unset(k);
  // Carries the first field of clkfreq over once: 800,400 gives 800, and a value without a comma
  // is taken whole.
  if (!nvram_exists("overclocking") && nvram_exists("clkfreq")) {
    std::string f = nvram_safe_get("clkfreq");
    nvram_set("overclocking", f.substr(0, f.find(',')));
  }

  nvram_unset("flash_active");
  for (const char *k : per_boot_zero) nvram_seti(k, 0);
  for (const char *k : per_boot_deleted) nvram_unset(k);

  fix_dhcp_start();
  if (check_now_boot()) nvram_seti("portprio_support", 0);
  fix_router_style(full);

  // Runs after the table is applied, so a factory value for one of these keys is removed as well.
  if (full) {
    for (const char *k : reset_deleted) nvram_safe_unset(k);
    nvram_unset("3gnetmodetoggle");
    setWifiPass();
    nvram_async_commit();
    for (int unit = 0; unit < 2; ++unit)
      for (int i = 0; i < 256; ++i) del_wds_wsec(unit, i);
  }
  free_defaults(table);
  return 0;
}
