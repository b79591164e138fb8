// Checks for values from outside: settings, event environment variables and
// data from peers. Each returns true when the value is acceptable as the
// named type. A caller that gets false leaves out the line or entry that
// needed the value and logs it once with check_failed().
#pragma once

#include <string_view>

bool valid_int(std::string_view v, long long min, long long max);
bool valid_ipv4(std::string_view v);          // dotted quad, each 0-255, no leading zeros
bool valid_ipv4_netmask(std::string_view v);  // contiguous mask in dotted form
bool valid_ipv4_cidr(std::string_view v);     // a.b.c.d or a.b.c.d/n
bool valid_ipv6(std::string_view v);
bool valid_ipv6_cidr(std::string_view v);     // address or address/n
bool valid_prefix_len(std::string_view v, int max);  // 0..max
bool valid_mac(std::string_view v);           // aa:bb:cc:dd:ee:ff
bool valid_ifname(std::string_view v);        // 1-15 bytes, no '/', blank or control
bool valid_hostname(std::string_view v);      // one label: letters, digits, '-'
bool valid_domain(std::string_view v);        // dot-separated labels
bool valid_port(std::string_view v);          // 1-65535
bool valid_port_range(std::string_view v);    // port, or first:last / first-last
bool valid_text(std::string_view v);          // no control characters

// One log line naming the key and why it was refused.
void check_failed(std::string_view key, std::string_view value, std::string_view type);
