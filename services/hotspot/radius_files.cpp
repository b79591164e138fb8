// The RADIUS server's files; see radius_files.h.
#include "services/hotspot/radius_files.h"

#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

// Builds the RADIUS server's text files from settings and stock text: listen ports, clients, users
// and the openssl configurations. Nothing here writes to disk; the callers take the returned
// strings and store them. The list builders cut their setting into lines here, check each entry,
// and log and skip a bad one so the others survive. A last line without a newline still counts,
// and an empty text gives no lines. Values that end up inside quotes are either escaped by
// radius_quote or were refused earlier if they held a quote.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Strips a trailing carriage return as well, so a line with CRLF ending compares equal to its
// plain form.
std::string trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return std::string(v);
}

bool valid_client_address(std::string_view v) { return valid_ipv4_cidr(v) || valid_ipv6_cidr(v); }

// Subject texts for openssl's files: no quote, "$", "#" or backslash.
bool valid_subject_text(std::string_view v) {
  // The configuration puts the common name between double quotes, so a quote inside it would end
  // the value early; "$" starts a variable and "#" a comment in openssl's files.
  if (v.empty() || !valid_text(v)) return false;
  for (char c : v)
    if (c == '"' || c == '$' || c == '#' || c == '\\') return false;
  return true;
}

// The day as "%d %b %Y" in English, counted in UTC: a day count has no
// zone, and the C library's local time would bring its time-zone reader
// into the program.
std::string expiry_date(long long days) {
  // English names are kept in a table so that the result does not depend on a locale.
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Civil date from a day count (era of 400 years, March-based years).
  const long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  // Traced for day 20000: z is 739468, era 5 and doe 8983, which gives yoe 24 and doy 217. From
  // that mp is 7, the day 4 and the month 10, so the result is "04 Oct 2024". Years start in March
  // here, which puts the leap day last; January and February therefore belong to the year before,
  // and the next line adds 1 for them. Callers pass no negative counts, so plain division is
  // enough for the era.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return strprintf("%02lld %s %lld", day, kMonths[month - 1], year);
}

}  // namespace

// A backslash is escaped as well as a quote, or a value ending in a backslash would swallow the
// closing quote.
std::string radius_quote(std::string_view v) {
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// An empty search text is found at every position and would keep the loop from ending, so it
// returns at once. The search goes on behind the inserted text, which lets the replacement contain
// the search text: "a" to "aa" turns "ba" into "baa" and stops.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The upper bound is 65534 and not 65535 because set_listen_ports adds 1 for accounting.
bool valid_radius_auth_port(std::string_view v) { return valid_int(v, 1, 65534); }

// The ranges are spelled out instead of using the C library's character classes, so the locale has
// no say. Blanks and line breaks are outside the set, which keeps the value on its one line.
bool valid_cert_word(std::string_view v) {
  if (v.empty() || v.size() > 128) return false;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("._+-=@%,:").find(c) != std::string_view::npos))
      return false;
  return true;
}

std::string set_listen_ports(const std::string &site, const std::string &port) {
  // The port must have passed valid_radius_auth_port: std::stoi throws on text that is not a
  // number. "1812" gives "1813" for accounting.
  const std::string acct = std::to_string(std::stoi(port) + 1);
  std::vector<std::string> lines = lines_of(site);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) != "listen {") {
      out += lines[i] + "\n";
      continue;
    }
    // The section runs to its closing brace at the start of a line.
    size_t end = i + 1;
    while (end < lines.size() && lines[end] != "}") ++end;
    // The whole section is searched for its type before any line is copied, because the type line
    // may come after the port line. The closing brace is compared untrimmed, so an indented brace
    // of a nested block does not end the section. Without a closing brace the section runs to the
    // end of the text, and the bounds on j keep both loops inside it.
    bool is_acct = false;
    for (size_t j = i; j < end && j < lines.size(); ++j) is_acct = is_acct || trim(lines[j]) == "type = acct";
    for (size_t j = i; j <= end && j < lines.size(); ++j)
      out += (trim(lines[j]) == "port = 0" ? replace_all(lines[j], "port = 0", "port = " + (is_acct ? acct : port))
                                           : lines[j]) +
             "\n";
    // The loop's own increment then steps past the closing brace.
    i = end;
  }
  return out;
}

std::string radius_clients_conf(const std::string &list) {
  std::string out = "$INCLUDE clients.manual\n";
  for (const std::string &line : lines_of(list)) {
    if (trim(line).empty()) continue;
    // The first blank parts the address from the secret, and everything behind it is checked as
    // the secret. A line without a blank gives an empty secret and is refused.
    size_t sp = line.find(' ');
    std::string addr = line.substr(0, sp), secret = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (!valid_client_address(addr) || secret.empty() || !valid_text(secret)) {
      check_failed("radius_clients", line, "address and secret");
      continue;
    }
    out += "client " + addr + " {\n\tipaddr = " + addr + "\n\tsecret = " + radius_quote(secret) +
           "\n\tshortname = KORVAN-RADIUS\n}\n";
  }
  return out;
}

// Each entry has six tab-separated fields in the order named in the log message below. The fixed
// head comes first and sets Fall-Through, so the server goes on to the user entries after the
// DEFAULT one matches.
std::string radius_users_file(const std::string &list) {
  std::string out = "$INCLUDE users.manual\n"
                    "DEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n\tSession-Timeout := 3600,\n"
                    "\tUser-Name := \"%{User-Name}\",\n\tAcct-Interim-Interval := 300,\n\tFall-Through = Yes\n\n";
  for (const std::string &line : lines_of(list)) {
    if (line.empty()) continue;
    std::vector<std::string> f = split_words(line, "\t");
    std::optional<long long> down, up, expiry, enabled;
    // The fields are indexed only once the count is known to be six. With any other count the
    // numbers stay unset and the entry is refused below.
    if (f.size() == 6) {
      down = int_value(f[2], 0, 1LL << 30);
      up = int_value(f[3], 0, 1LL << 30);
      expiry = int_value(f[4], 0, 1LL << 24);
      enabled = int_value(f[5], 0, 1);
    }
    if (f.size() != 6 || f[0].empty() || !valid_text(f[0]) || !valid_text(f[1]) || !down || !up || !expiry ||
        !enabled) {
      check_failed("radius_users", line, "user, password, down, up, expiry, enabled");
      continue;
    }
    // Comes after the checks, so a disabled entry with a bad field is still logged.
    if (*enabled == 0) continue;
    out += radius_quote(f[0]) + "        Cleartext-Password := " + radius_quote(f[1]);
    // An expiry of 0 means no end date and writes no Expiration item; any other value is a day
    // count since 1 January 1970.
    out += *expiry ? ", Expiration == \"" + expiry_date(*expiry) + "\"\n" : "\n";
    // One setting feeds two attributes in different units: 2048 gives 2097152 for the WISPr one
    // and 2048 for the other. The last reply item of an entry must not end in a comma, so the
    // comma is added below only when an upload limit follows.
    if (*down) out += strprintf("\tWISPr-Bandwidth-Max-Down := %lld,\n\tRP-Downstream-Speed-Limit := %lld", *down * 1024, *down);
    if (*up) {
      if (*down) out += ",\n";
      out += strprintf("\tWISPr-Bandwidth-Max-Up := %lld,\n\tRP-Upstream-Speed-Limit := %lld", *up * 1024, *up);
    }
    out += "\n";
  }
  return out;
}

cert_subject cert_subject_from_settings() {
  auto text = [](const char *key) {
    return setting_checked(key, valid_subject_text, "certificate field").value_or("none");
  };
  // The values fill cert_subject by position, so their order must match its members. When a
  // setting gives no checked value a fallback is used, which keeps the files complete enough to
  // generate from.
  return {text("radius_country"),
          text("radius_state"),
          text("radius_locality"),
          text("radius_organisation"),
          text("radius_email"),
          text("radius_common"),
          setting_checked("radius_expiration", [](std::string_view v) { return valid_int(v, 1, 36500); }, "days")
              .value_or("365"),
          setting_checked("radius_passphrase", valid_cert_word, "pass phrase (letters, digits, ._+-=@%,:)")
              .value_or("plomtura")};
}

// An openssl req/ca configuration shaped like the stock certs/*.cnf, which
// the bootstrap's Makefile reads (it takes the passwords and the lifetime
// from these lines).
std::string gen_cert(cert_kind kind, const cert_subject &s) {
  // The section name is used twice, in the req section and as the heading of the subject block,
  // and the two must agree. The pass phrase is written into the text, so the caller stores it with
  // mode 0600. The signing policy wants country, state and organisation equal in both
  // certificates, which holds when both files are built from the same subject.
  const bool ca = kind == cert_kind::authority;
  const std::string dn = ca ? "certificate_authority" : "server";
  std::string c = "[ ca ]\ndefault_ca = CA_default\n\n[ CA_default ]\ndir = ./\ncerts = $dir\ncrl_dir = $dir/crl\n"
                  "database = $dir/index.txt\nnew_certs_dir = $dir\ncertificate = $dir/" +
                  std::string(ca ? "ca.pem" : "server.pem") + "\nserial = $dir/serial\ncrl = $dir/crl.pem\n"
                  "private_key = $dir/" + (ca ? "ca.key" : "server.key") + "\nRANDFILE = $dir/.rand\n"
                  "name_opt = ca_default\ncert_opt = ca_default\ndefault_days = " + s.days +
                  "\ndefault_crl_days = 30\ndefault_md = sha256\npreserve = no\npolicy = policy_match\n"
                  "unique_subject = no\ncopy_extensions = copy\n\n"
                  "[ policy_match ]\ncountryName = match\nstateOrProvinceName = match\norganizationName = match\n"
                  "organizationalUnitName = optional\ncommonName = supplied\nemailAddress = optional\n\n"
                  "[ req ]\nprompt = no\ndistinguished_name = " + dn + "\ndefault_bits = 2048\n"
                  "input_password = " + s.pass + "\noutput_password = " + s.pass + "\n" +
                  (ca ? "x509_extensions = v3_ca\n" : "") + "\n[ " + dn + " ]\ncountryName = " + s.country +
                  "\nstateOrProvinceName = " + s.state + "\nlocalityName = " + s.locality +
                  "\norganizationName = " + s.organisation + "\nemailAddress = " + s.email + "\ncommonName = \"" +
                  s.common + "\"\n";
  // The authority's req section refers to v3_ca by name; CA:true there marks the certificate as
  // one that may sign others.
  if (ca)
    c += "\n[ v3_ca ]\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always,issuer:always\n"
         "basicConstraints = critical,CA:true\n";
  else
    c += "\n[ v3_req ]\nbasicConstraints = CA:FALSE\nkeyUsage = nonRepudiation, digitalSignature, keyEncipherment\n";
  return c;
}
