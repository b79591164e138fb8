// A host name's IPv4 address: the hosts file, then the name servers of
// resolv.conf over UDP. glibc's resolver does the same, but its static form
// (NSS, the DNS stub, dlopen) weighs about 170 KB of the static service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The dotted address of name, from /etc/hosts or /etc/resolv.conf's name
// servers; nullopt when neither knows it. Waits at most 5 s per server and
// try, two tries.
std::optional<std::string> resolve_ipv4(std::string_view name);

// ---- The pure parts, for the tests -------------------------------------------

struct resolv_conf {
  std::vector<std::string> servers;  // numeric, IPv4 or IPv6; 127.0.0.1 when none is listed
  std::vector<std::string> search;   // the search list (or domain) to try short names in
};
resolv_conf parse_resolv_conf(std::string_view text);

// The first IPv4 address a hosts file gives name (any case), or nullopt.
std::optional<std::string> hosts_lookup(std::string_view hosts, std::string_view name);

// The names to ask for, in order: a name without a dot tries the search
// domains first, one with a dot tries itself first; a trailing dot means
// the name itself only.
std::vector<std::string> dns_candidates(std::string_view name, const std::vector<std::string> &search);

// A recursive query for the A record of name; empty when name cannot be
// put in a query (an empty or overlong label, more than 253 bytes).
std::string dns_query(uint16_t id, std::string_view name);

enum class dns_outcome {
  found,    // address holds the first A record of the answer
  no_name,  // the server says the name, or its A record, does not exist
  failed,   // no usable answer: ask the next server
};
// Reads a reply to query (same id, same question, any case).
dns_outcome dns_read_reply(std::string_view query, std::string_view reply, std::string &address);
