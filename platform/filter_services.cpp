// The fields of filter_rule<n> and the filter-service definitions. The
// definitions are data shipped with the firmware (see data/filter/README.md).
#include "platform/filter_services.h"

#include "platform/checks.h"
#include "platform/file.h"
#include "platform/shell.h"

namespace {

// Turns a plain-text list of services into one long string of length-prefixed fields, and turns
// such a string back into structs. The list is read from a fixed folder, checked line by line and
// encoded; the parser relies on exactly that encoding, so the writer and the reader must change
// together. Address tables in the same folder are read by service name and flattened into words.
// Nothing is cached here, so a changed table shows at the next call.
constexpr const char *kServiceDir = "/usr/share/service/filter/";
constexpr std::string_view kSeparator = "<&nbsp;>";
constexpr std::string_view kProtocols[] = {"tcp", "udp", "both", "icmp", "l7", "p2p", "addr"};

// The name becomes part of a path in filter_service_networks, so '/' and '.' must stay out of this
// set. The limit of 64 also keeps its length within the three digits of the field header.
bool name_ok(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool ports_ok(std::string_view prot, std::string_view v) {
  // A range is written with something other than '-', because a lone "-" is the placeholder for
  // protocols that have no ports.
  if (prot == "tcp" || prot == "udp" || prot == "both") return valid_port_range(v) && v.find('-') == v.npos;
  return v == "-";
}

// One "$MARK:%03d:value" field at text; advances text past it.
bool read_field(std::string_view &text, std::string_view mark, std::string &out) {
  // The 4 is three digits and a colon. On any failure text is left as it was.
  if (!text.starts_with(mark) || text.size() < mark.size() + 4 || text[mark.size() + 3] != ':') return false;
  size_t n = 0;
  for (char c : text.substr(mark.size(), 3)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  size_t at = mark.size() + 4;
  // The count decides where the value ends, so a '$' inside it does no harm. For "$NAME:004:http"
  // n is 4 and at is 10, so 14 bytes are needed.
  if (text.size() < at + n) return false;
  out.assign(text.substr(at, n));
  text.remove_prefix(at + n);
  return true;
}

}  // namespace

std::string find_match_pattern(std::string_view text, std::string_view marker, std::string_view def) {
  size_t at = text.find(marker);
  // An empty marker would be found at position 0, so it is turned into def explicitly.
  if (marker.empty() || at == std::string_view::npos) return std::string(def);
  std::string_view rest = text.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find('$')));
}

std::vector<std::string> filter_table_words(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = line.substr(0, line.find('#'));
    for (std::string &w : split_words(line, " \t\r")) out.push_back(std::move(w));
  }
  return out;
}

std::string filter_services_from(std::string_view list) {
  std::string out;
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list.remove_prefix(nl == std::string_view::npos ? list.size() : nl + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string> w = split_words(line, " \t\r");
    if (w.empty()) continue;
    bool known = false;
    // The size test also guards the reads of w[1] and w[2] below, since a line of another length
    // never becomes known.
    for (std::string_view p : kProtocols) known = known || (w.size() == 3 && w[1] == p);
    if (!known || !name_ok(w[0]) || !ports_ok(w[1], w[2])) {
      check_failed("filter services", line, "name protocol ports");
      continue;
    }
    out += strprintf("$NAME:%03zu:%s$PROT:%03zu:%s$PORT:%03zu:%s", w[0].size(), w[0].c_str(), w[1].size(),
                     w[1].c_str(), w[2].size(), w[2].c_str());
    out += kSeparator;
  }
  return out;
}

std::string get_filter_services() {
  std::string path = std::string(kServiceDir) + "services.list";
  std::optional<std::string> text = read_file(path);
  if (!text) {
    kv_loginfo("filter", "cannot read %s", path.c_str());
    return {};
  }
  return filter_services_from(*text);
}

std::vector<filter_service> parse_filter_services(std::string_view defs) {
  std::vector<filter_service> out;
  while (!defs.empty()) {
    filter_service s;
    // A malformed field ends the parse, but the definitions already collected are kept.
    if (!read_field(defs, "$NAME:", s.name) || !read_field(defs, "$PROT:", s.prot) ||
        !read_field(defs, "$PORT:", s.port))
      break;
    out.push_back(std::move(s));
    size_t sep = defs.find(kSeparator);
    if (sep == std::string_view::npos) break;
    defs.remove_prefix(sep + kSeparator.size());
  }
  return out;
}

std::vector<std::string> filter_service_networks(std::string_view name) {
  if (!name_ok(name)) return {};
  std::string path = std::string(kServiceDir) + std::string(name) + ".nets";
  std::optional<std::string> text = read_file(path);
  if (!text) return {};
  return filter_table_words(*text);
}
