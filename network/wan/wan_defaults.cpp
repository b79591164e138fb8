// Default settings of the uplink's bring-up, DHCP client and events.
#include "platform/defaults.h"

namespace {

constexpr nvram_tuple table[] = {
    {"wan_proto", "dhcp"},
    {"wan_ipaddr", "0.0.0.0"},
    {"wan_netmask", "0.0.0.0"},
    {"wan_gateway", "0.0.0.0"},
    {"wan_get_dns", ""},
    {"wan_get_domain", ""},
    {"wan_dns", ""},
    {"wan_hostname", ""},
    {"wan_mtu", "1500"},
    {"mtu_enable", "0"},
    {"wan_testmode", "0"},
    {"wan_priority", "0"},
    {"wanup", "0"},
    {"dhcpc_121", "1"},
    {"dhcpc_vendorclass", ""},
    {"dhcpc_requestip", ""},
    {"dhcp_userclass", ""},
    {"dhcp_authentication", ""},
    {"dhcp_clientid", ""},
    {"ppp_demand", "0"},
    {"ppp_traffic", "0"},
    {"ppp_byte_in", "0"},
    {"ppp_byte_out", "0"},
    {"duallink", "0"},
    // The password two dynamic DNS providers take from every client.
    {"ddns_fixed_passwd", "vumtrask"},
};

}  // namespace

NVRAM_DEFAULTS(wan, table);
