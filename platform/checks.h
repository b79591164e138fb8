// Checks for values from outside: settings, event environment variables and
// data from peers. Each returns true when the value is acceptable as the
// named type. A caller that gets false leaves out the line or entry that
// needed the value and logs it once with check_failed().
//
// Numbers are plain decimal everywhere: no '+', no blanks, no leading zeros
// ("010" and "0x10" are refused, since peers that read numbers with base 0
// would take them as octal or hex). "0" itself is fine; "-0" is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

bool valid_int(std::string_view v, long long min, long long max);
bool valid_ipv4(std::string_view v);          // dotted quad, each 0-255, no leading zeros
// The value of a valid IPv4 address, most significant octet first (host
// order); nullopt for anything valid_ipv4 refuses.
std::optional<uint32_t> ipv4_value(std::string_view v);
bool valid_ipv4_netmask(std::string_view v);  // contiguous mask in dotted form
bool valid_ipv4_cidr(std::string_view v);     // a.b.c.d or a.b.c.d/n
bool valid_ipv6(std::string_view v);          // any inet_pton form, no zone id ("%eth0")
bool valid_ipv6_cidr(std::string_view v);     // address or address/n
bool valid_prefix_len(std::string_view v, int max);  // 0..max
bool valid_mac(std::string_view v);           // aa:bb:cc:dd:ee:ff
// Interface names: 1-15 bytes of letters, digits, '.', '-' and '_', not
// starting with '-' (it would read as an option in an argument vector), not
// "." or "..". ':' is refused: the kernel does not allow it in a device
// name, and alias labels ("br0:1") are built from a checked name by the
// caller.
bool valid_ifname(std::string_view v);
// One label of 1-63 letters, digits, '-' and '_', with no '-' at either end.
// '_' is accepted because Windows clients use it and dnsmasq takes it both
// in dhcp-host names and in hosts files.
bool valid_hostname(std::string_view v);
// Labels as for valid_hostname separated by single dots, at most 253 bytes.
// A trailing dot is refused: settings hold the name without it, and
// resolv.conf and dnsmasq's domain= want it that way.
bool valid_domain(std::string_view v);
bool valid_port(std::string_view v);          // 1-65535
bool valid_port_range(std::string_view v);    // port, or first:last / first-last, first <= last
bool valid_text(std::string_view v);          // no byte below 0x20, no 0x7f; UTF-8 is fine
// Bytes spelled as hex digit pairs ("01ab"): 1 to max_bytes of them.
bool valid_hex_bytes(std::string_view v, size_t max_bytes);

// The number a valid_int spelling stands for, when it lies in [min, max];
// nullopt otherwise.
std::optional<long long> int_value(std::string_view v, long long min, long long max);
// A plain decimal of any length (the valid_int spelling, without its range)
// clamped into [min, max]: "99999999999999999999" is max. nullopt for any
// other spelling. For values that mean "this much or more".
std::optional<long long> int_clamped(std::string_view v, long long min, long long max);

// A gateway that routes can go via: a valid IPv4 address other than
// 0.0.0.0, which means none.
bool usable_gateway(std::string_view v);
// The netmask of a host route.
inline constexpr const char kHostMask[] = "255.255.255.255";

// Reading a checked value. Every setting and event variable that reaches a
// file, rule or argument vector goes through one of these. An unset or
// empty value is none, silently; a value that is set but fails its check
// is none too, and is logged once through check_failed naming the key.
using value_check = bool (*)(std::string_view);
// Where event variables come from: getenv for the handlers, a table for
// tests and fuzzers. nullptr means unset.
using env_source = const char *(*)(const char *name);
const char *process_env(const char *name);  // getenv

// The core: value as found under key (nullopt: unset).
std::optional<std::string> value_checked(std::string_view key, std::optional<std::string> value,
                                         value_check check, std::string_view type);
std::optional<std::string> setting_checked(std::string_view key, value_check check,
                                           std::string_view type);
// An event variable, its trailing line ends (CR, LF) removed.
std::optional<std::string> env_checked(const char *name, value_check check, std::string_view type,
                                       env_source env = process_env);
// An integer setting in [min, max]: def when unset or empty; def and a log
// line when it is not a number or out of range.
long long setting_int(std::string_view key, long long min, long long max, long long def);
// The same for a setting read as a threshold ("2 or more"): any valid
// decimal is clamped into [min, max], so a huge level keeps its meaning.
// def (and a log line) only for what is no number at all.
long long setting_int_clamped(std::string_view key, long long min, long long max, long long def);

// One log line under the tag "service" naming the key and why it was
// refused: "lan_ipaddr: not an IPv4 address: `1.2.3.999'". type is a noun
// phrase; "a"/"an" is added when it does not start with one. The value is
// cut to 64 bytes and its control bytes escaped, so the line stays one line.
// A refusal already logged by this process is not logged again.
void check_failed(std::string_view key, std::string_view value, std::string_view type);
// Forgets what was logged: a later refusal is logged afresh (tests catching
// the lines of one scope).
void check_failed_forget();
// The text of that line, without the tag.
std::string check_failed_text(std::string_view key, std::string_view value, std::string_view type);


// One time field of a crontab line: a comma-separated list of "*", n or
// n-m, each optionally followed by "/step", every number in [min, max]
// (minutes 0-59, hours 0-23, weekdays 0-7 ...). No names, no blanks.
bool valid_cron_field(std::string_view v, int min, int max);
// The command part of a crontab line, as the Linux cron reads it: a '%'
// ends the command (the rest becomes its input), so each is written "\%".
// Refuses (nullopt) a command with a line end or other control byte.
std::optional<std::string> cron_command_quote(std::string_view command);
// A value for a URL's query: every byte but letters, digits and "-._~"
// as %XX (upper-case hex).
std::string url_query_escape(std::string_view v);
// One word as pppd reads it (options files and secrets alike): quoted,
// with the quote and backslash escaped, so blanks and quotes stay inside
// the word. nullopt for text with a control byte: a newline would end
// the word's line whatever the quoting.
std::optional<std::string> pppd_word(std::string_view value, char quote = '\'');
// The setting as a pppd word, logged by name when refused.
std::optional<std::string> pppd_word_setting(std::string_view key, char quote = '\'');
