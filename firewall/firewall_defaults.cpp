// Default settings of the firewall: the kernel's network settings made on
// every run, the connection-tracking helpers and the remote-management
// sources.
#include "platform/defaults.h"

namespace {

constexpr nvram_tuple table[] = {
    {"net.core.netdev_max_backlog", "2048"},
    {"net.ipv4.tcp_fin_timeout", "40"},
    {"net.ipv4.tcp_keepalive_intvl", "30"},
    {"net.ipv4.tcp_keepalive_probes", "5"},
    {"net.ipv4.tcp_keepalive_time", "120"},
    {"net.ipv4.tcp_retries2", "5"},
    {"net.ipv4.tcp_syn_retries", "3"},
    {"net.ipv4.tcp_synack_retries", "3"},
    {"net.ipv4.tcp_tw_recycle", "0"},
    {"net.ipv4.tcp_tw_reuse", "1"},
    {"net.ipv4.icmp_ignore_bogus_error_responses", "1"},
    {"net.ipv4.icmp_echo_ignore_broadcasts", "1"},
    {"net.ipv4.tcp_rfc1337", "1"},
    {"net.ipv4.tcp_syncookies", "1"},
    {"net.netfilter.nf_conntrack_checksum", "0"},
    {"net.ipv4.conf.default.arp_ignore", "1"},
    {"net.ipv4.conf.all.arp_ignore", "1"},
    {"net.netfilter.nf_conntrack_helper", "1"},
    {"net.ipv6.conf.all.forwarding", "1"},
    {"remote_ip_any", "1"},
    {"remote_ip", "0.0.0.0 0"},
};

}  // namespace

NVRAM_DEFAULTS(firewall, table);
