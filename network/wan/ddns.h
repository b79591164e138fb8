// Dynamic DNS: inadyn's configuration from the store, apart from the
// handlers so that tests check it against inadyn itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

// What the provider number in ddns_enable selects.
struct ddns_setup {
  int number = 0;
  std::string suffix;    // "" for provider 1, else "_<number>"
  std::string v4, v6;    // inadyn's identifiers; v6 "" when none
  bool use_v6 = false;   // IPv6 on, ddns_ipv6 1 and the provider has one
  bool v6_only = false;
  std::string cache4, cache6;  // cache files; "" when none can be named
};

// A value as a quoted text of inadyn's file: '\' and '"' escaped; nullopt
// for a value with a control character, which could end the line.
std::optional<std::string> inadyn_quote(std::string_view v);
// The identifiers of a provider number in the providers table text
// ("NUMBER IPV4 [IPV6]" lines); empty when it has no line.
std::pair<std::string, std::string> ddns_identifiers(int number, std::string_view table);
// nullopt when dynamic DNS is off (ddns_enable not 1 to 65).
std::optional<ddns_setup> ddns_setup_from(std::string_view table);
// The user-agent line and the provider sections.
std::string ddns_providers_text(const ddns_setup &s);
// The whole of /tmp/ddns/inadyn.conf.
std::string inadyn_conf_text(const ddns_setup &s);
