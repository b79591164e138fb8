// Default settings of the DNS and DHCP server, the relay and discovery.
#include "platform/defaults.h"

namespace {

constexpr nvram_tuple table[] = {
    {"dnsmasq_enable", "1"},
    {"dhcpfwd_enable", "0"},
    {"dns_dnsmasq", "1"},
    {"dnsmasq_cachesize", "1500"},
    {"dnsmasq_forward_max", "150"},
    {"upnp_enable", "0"},
};

}  // namespace

NVRAM_DEFAULTS(dns, table);
