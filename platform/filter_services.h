// The access-restriction helpers: the fields of a filter_rule<n> value and
// the filter-service definitions shipped with the firmware (data/filter/).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text after marker ("$STAT:") up to the next "$" or the end; def when
// the marker is not in text.
std::string find_match_pattern(std::string_view text, std::string_view marker, std::string_view def = "");

// All service definitions, each "$NAME:%03d:<name>$PROT:%03d:<prot>$PORT:
// %03d:<ports>" followed by "<&nbsp;>", built from the definitions file;
// empty (and logged) when the file cannot be read.
std::string get_filter_services();
// The same from the text of a definitions file; lines that are not
// "name protocol ports" are left out and logged.
std::string filter_services_from(std::string_view list);

struct filter_service {
  std::string name, prot, port;
};
// The definitions of a get_filter_services text.
std::vector<filter_service> parse_filter_services(std::string_view defs);

// The networks (a.b.c.d or a.b.c.d/n, as written) of an address-table
// service such as "windows-telemetry"; empty when it has no table.
std::vector<std::string> filter_service_networks(std::string_view name);
// The words of a table file's text, "#" comments and blank lines left out.
std::vector<std::string> filter_table_words(std::string_view text);
