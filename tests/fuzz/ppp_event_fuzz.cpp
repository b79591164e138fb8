// pppd's environment -> the checked link values, for ip-up and ip-down.
// Every value the reader accepts passes its check, and every refusal is one
// log line without control bytes.
#include <cstdint>
#include <string>

#include "fuzz/event_env.h"
#include "network/wan/wan.h"
#include "platform/checks.h"
#include "platform/shell.h"

namespace {

// Looks for space and tab only; the length limit and the text check stand beside it where it is
// called.
bool no_blank(const std::string &v) { return v.find_first_of(" \t") == std::string::npos; }

}  // namespace

using fuzzenv::ip_ok;
using fuzzenv::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  platform_hooks().log = fuzzenv::logged;
  fuzzenv::load(data, size);
  const ppp_event up = read_ppp_event(fuzzenv::lookup, true);
  if (up.ifname) require(valid_ifname(*up.ifname), "IFNAME");
  if (up.local) require(valid_ipv4(*up.local), "IPLOCAL");
  if (up.remote) require(valid_ipv4(*up.remote), "IPREMOTE");
  std::vector<std::string> dns = split_words(up.dns);
  require(dns.size() <= 2, "at most DNS1 and DNS2");
  for (const std::string &w : dns) require(ip_ok(w), "DNS server");
  // The empty test comes first because front() and back() are undefined on an empty string.
  require(up.dns.empty() || (up.dns.front() != ' ' && up.dns.back() != ' '), "DNS list edges");
  // Each v points to an optional, so *v asks whether there is a value and **v is the string
  // itself.
  for (const auto *v : {&up.ac_name, &up.srv_name}) {
    if (*v) require(valid_text(**v) && (*v)->size() <= 64 && no_blank(**v), "AC_NAME/SRV_NAME");
  }
  if (up.mtu) require(valid_int(*up.mtu, 68, 65535), "MTU");
  require(up.bytes_rcvd == 0 && up.bytes_sent == 0, "ip-up reads no counters");

  // The same loaded variables are read again with the flag false, so an IFNAME that ip-up has just
  // accepted must still be absent from this result.
  const ppp_event down = read_ppp_event(fuzzenv::lookup, false);
  require(down.bytes_rcvd >= 0 && down.bytes_sent >= 0, "byte counters");
  require(!down.ifname && !down.local && down.dns.empty(), "ip-down reads only the counters");
  return 0;
}
