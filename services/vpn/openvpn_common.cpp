// What the OpenVPN client and server share: the daemon start, table 10, the
// value checks for openvpn.conf, the policy-routing parser and the shell
// helpers of the hook scripts.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "services/vpn/openvpn.h"

// Starts the daemon for both the OpenVPN client and the server, clears the policy routes, and
// checks text before it reaches openvpn.conf, ip or iptables. The validators are plain predicates
// over one word. The policy parser looks each selector up in kSelectors, runs its check on the
// following word, and collects the parts a firewall rule can reuse. Refused lines come back with a
// reason instead of disappearing. The shell helpers are returned as text, to be placed at the top
// of a generated hook before its first use of them.
int start_openvpn_daemon(const char *prog, const char *dir) {
  argv_t argv{prog, "--config", strprintf("/tmp/%s/openvpn.conf", dir), "--daemon"};
  // The module is loaded before the engine option is added, because devcrypto works through the
  // device that cryptodev provides.
  if (nvram_matchi("use_crypto", 1)) {
    insmod("cryptodev");
    argv.insert(argv.end(), {"--engine", "devcrypto"});
  } else {
    rmmod("cryptodev");
  }
  // openvpn parses, opens its sockets and then detaches; a parent that
  // hangs that long is given up on.
  int status = _evalpid(argv, nullptr, 30, nullptr);
  kv_logstart("openvpn", status);
  return status;
}

void flush_vpn_table() {
  eval_va_silence("ip", "route", "flush", "table", "10");
  // One delete removes one rule, so the call repeats until it fails: with three rules for table
  // 10, the fourth call ends the loop. The cap of 1000 stops it even if the command keeps
  // succeeding.
  for (int i = 0; i < 1000; i++)
    if (eval_va_silence("ip", "rule", "delete", "from", "0/0", "to", "0/0", "table", "10") != 0)
      break;
}

// Accepts 1 to 255 printable ASCII bytes. Blanks, quotes, backslashes, # and ; are refused because
// openvpn's config parser gives them meaning: they could split the value, quote it or turn the
// rest of the line into a comment.
bool valid_ovpn_word(std::string_view v) {
  if (v.empty() || v.size() > 255) return false;
  return std::all_of(v.begin(), v.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '#' && c != ';';
  });
}

bool valid_ovpn_host(std::string_view v) {
  return valid_ipv4(v) || valid_ipv6(v) || valid_domain(v);
}

namespace {

constexpr std::string_view kProtos[] = {"udp",         "udp4",       "udp6",        "tcp",
                                        "tcp4",        "tcp6",       "tcp-client",  "tcp4-client",
                                        "tcp6-client", "tcp-server", "tcp4-server", "tcp6-server"};

// a.b.c.d, or a.b.c.d/n with n from 1 to 32 ("/0" would catch everything).
bool valid_policy_address(std::string_view w) {
  // Without a slash, substr(0, npos) yields the whole word, so one call checks both forms.
  size_t slash = w.find('/');
  if (!valid_ipv4(w.substr(0, slash))) return false;
  return slash == std::string_view::npos || int_value(w.substr(slash + 1), 1, 32).has_value();
}

// Limits characters and length only, so a value with a mask such as 0x10/0xff passes; the shape is
// not parsed here.
bool valid_mark(std::string_view w) {
  return !w.empty() && w.size() <= 23 && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == '/';
  });
}

bool valid_port_or_range(std::string_view w) {
  size_t dash = w.find('-');
  if (dash == std::string_view::npos) return valid_port(w);
  // Both ends must be ports and in order: 80-90 passes, 90-80 does not, and 80-80 is a valid range
  // of one.
  auto lo = int_value(w.substr(0, dash), 1, 65535), hi = int_value(w.substr(dash + 1), 1, 65535);
  return lo && hi && *lo <= *hi;
}

bool valid_small_word(std::string_view w) {
  return !w.empty() && w.size() <= 32 && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == 'x';
  });
}

// The selectors of "ip rule" that a policy line may use, each with the
// check of the word after it. Anything else is refused, so no word reaches
// ip or the firewall script unchecked.
struct selector {
  std::string_view name;
  bool (*check)(std::string_view);
};
constexpr selector kSelectors[] = {
    {"from", [](std::string_view w) { return w == "all" || valid_policy_address(w); }},
    {"to", [](std::string_view w) { return w == "all" || valid_policy_address(w); }},
    {"iif", valid_ifname},
    {"oif", valid_ifname},
    {"fwmark", valid_mark},
    {"tos", valid_small_word},
    {"dsfield", valid_small_word},
    {"ipproto", valid_small_word},
    {"sport", valid_port_or_range},
    {"dport", valid_port_or_range},
    {"priority", [](std::string_view w) { return int_value(w, 0, 4294967295LL).has_value(); }},
    {"pref", [](std::string_view w) { return int_value(w, 0, 4294967295LL).has_value(); }},
    {"preference", [](std::string_view w) { return int_value(w, 0, 4294967295LL).has_value(); }},
};

}  // namespace

bool valid_ovpn_proto(std::string_view v) {
  return std::find(std::begin(kProtos), std::end(kProtos), v) != std::end(kProtos);
}

bool ovpn_proto_is_udp(std::string_view proto) {
  // These are the UDP names in kProtos; a UDP name added there has to be added here too, or it
  // would be treated as TCP.
  return proto == "udp" || proto == "udp4" || proto == "udp6";
}

std::optional<policy_line> parse_policy_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  size_t cut = line.find('#');
  if (cut == std::string_view::npos) cut = line.find('\r');
  std::string text(line.substr(0, cut));
  if (!text.empty() && text.front() >= '0' && text.front() <= '9') text = "from " + text;
  std::vector<std::string> words = split_words(text, " \t");
  if (words.empty()) return std::nullopt;

  policy_line out;
  out.text = text;
  bool negate = false;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string &w = words[i];
    if (w == "not") {
      // Holds for the next selector only; the flag is cleared once that selector's value has been
      // taken.
      negate = true;
      continue;
    }
    const selector *sel = nullptr;
    for (const selector &s : kSelectors)
      if (s.name == w) sel = &s;
    if (!sel) {
      out.refused = "unknown word `" + w + "'";
      break;
    }
    // The bounds test comes first, so words[i + 1] is read only when it exists.
    if (i + 1 >= words.size() || !sel->check(words[i + 1])) {
      out.refused = i + 1 < words.size() ? "bad value `" + words[i + 1] + "' after " + w
                                         : "no value after " + w;
      break;
    }
    // Steps over the value, so the loop's own increment lands on the next selector.
    const std::string &value = words[++i];
    // Only the plain (not negated) forms describe a source the firewall
    // rules can name.
    if (!negate && w == "from" && value != "all") out.source = value;
    if (!negate && w == "iif") out.iif = value;
    if (!negate && (w == "sport" || w == "dport")) {
      // iptables spells a range with ':'.
      std::string range = value;
      if (size_t d = range.find('-'); d != std::string::npos) range[d] = ':';
      out.port_match = {"--" + w, range};
    }
    negate = false;
  }
  if (out.refused.empty() && negate) out.refused = "nothing after not";
  if (out.refused.empty()) {
    // Words are handed over only for an accepted line, so a refused one carries its text and
    // reason but no words to run.
    out.words = std::move(words);
  } else {
    // A refused line names nothing for the firewall either.
    out.source.clear();
    out.iif.clear();
    out.port_match.clear();
  }
  return out;
}

std::vector<policy_line> parse_policy_lines(std::string_view text) {
  std::vector<policy_line> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Refused lines are kept in the result along with the good ones; only blank and comment lines
    // drop out.
    if (auto p = parse_policy_line(line)) out.push_back(std::move(*p));
  }
  return out;
}

std::string hook_shell_helpers() {
  return "ipv4_ok() {\n"
         "\tcase \"$1\" in \"\"|*[!0-9.]*|.*|*.|*..*) return 1 ;; esac\n"
         "\toldifs=$IFS\n"
         "\tIFS=.\n"
         "\tset -- $1\n"
         "\tIFS=$oldifs\n"
         "\t[ $# -eq 4 ] || return 1\n"
         "\tfor part in \"$@\"; do\n"
         "\t\t[ ${#part} -le 3 ] && [ \"$part\" -le 255 ] || return 1\n"
         "\tdone\n"
         "}\n"
         "wanface_ok() {\n"
         "\twanface=$(get_wanface 2>/dev/null)\n"
         "\tcase \"$wanface\" in \"\"|-*|*[!A-Za-z0-9._-]*)\n"
         "\t\tlogger -p user.warning \"OpenVPN no WAN interface, its WAN rules are left out\"\n"
         "\t\twanface=\"\"\n"
         "\t\treturn 1 ;;\n"
         "\tesac\n"
         "}\n";
}
