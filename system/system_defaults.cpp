// Defaults of boot, early initialisation, the migrations and the small
// board daemons.
#include "platform/defaults.h"

// The web administrator's factory account, as MD5-crypt texts of "root"
// and "admin". A firmware build sets its own.
#ifndef ROUTER_FACTORY_HTTP_USERNAME
#define ROUTER_FACTORY_HTTP_USERNAME "$1$korvanus$FaJivhi6GycUq3HIgk.5B/"
#endif
#ifndef ROUTER_FACTORY_HTTP_PASSWD
#define ROUTER_FACTORY_HTTP_PASSWD "$1$korvanpw$4GwesrQ8trxJOaHkHDCqF."
#endif

namespace {

constexpr nvram_tuple table[] = {
    // Store schema and reset requests. nvram_ver is the current version, so
    // a store refilled from this table is not migrated again.
    {"nvram_ver", "10"},
    {"sv_restore_defaults", "0"},
    {"router_name", "korvan"},
    {"http_username", ROUTER_FACTORY_HTTP_USERNAME},
    {"http_passwd", ROUTER_FACTORY_HTTP_PASSWD},

    // Boot and shutdown.
    {"sysup", "0"},
    {"wl_lazy_wds", "0"},
    {"radiooff_button", "0"},
    {"radiooff_boot_off", "0"},
    {"usb_enable", "0"},
    {"usb_storage", "0"},
    {"usb_printer", "0"},
    {"usb_mntpoint", "mnt"},
    {"tcp_congestion_control", "westwood"},
    {"net.ipv4.vegas_alpha", "3"},
    {"net.ipv4.vegas_beta", "3"},

    // Early initialisation.
    {"console_loglevel", "1"},
    {"svqos_aqd", "sfq"},
    {"mtdoops", "0"},
    {"mtdoops_dev", ""},
    {"vm.dirty_writeback_centisecs", "1500"},
    {"wan_domain", ""},
    {"rc_custom", ""},

    // Boot-failure counter. After an automatic reset the radios stay off
    // (a refilled store has no wireless key of the owner's) and the router
    // keeps its LAN address, so the owner can still reach it.
    {"boot_fails", "0"},
    {"no_bootfails", "0"},
    {"boot_fail_open", "0"},
    {"boot_fail_keepip", "1"},

    // Small daemons.
    {"http_enable", "1"},
    {"http_lanport", "80"},
    {"https_enable", "0"},
    {"https_lanport", "443"},
    {"radio0_timer_enable", "0"},
    {"radio1_timer_enable", "0"},
    {"radio2_timer_enable", "0"},
    {"ttraff_enable", "0"},
    {"ttraff_iface", ""},
    {"warn_enabled", "0"},
    {"hwmon_temp_max", "60"},
    {"hwmon_temp_hyst", "50"},
};

}  // namespace

NVRAM_DEFAULTS(system, table);
