// udhcpc's environment -> the checked lease values. Whatever the server
// sent, every value the reader accepts passes its check, and every refusal
// is one log line without control bytes.
#include <cstdint>
#include <string>

#include "fuzz/event_env.h"
#include "network/wan/wan.h"
#include "platform/checks.h"
#include "platform/shell.h"

using fuzzenv::ip_ok;
using fuzzenv::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  platform_hooks().log = fuzzenv::logged;
  fuzzenv::load(data, size);
  const dhcp_event ev = read_dhcp_event(fuzzenv::lookup);
  if (ev.ifname) require(valid_ifname(*ev.ifname), "interface");
  if (ev.ip) require(valid_ipv4(*ev.ip), "ip");
  if (ev.subnet) require(valid_ipv4_netmask(*ev.subnet), "subnet");
  if (ev.router) require(valid_ipv4(*ev.router), "router");
  if (ev.domain) require(valid_domain(*ev.domain), "domain");
  if (ev.dns) {
    for (const std::string &w : split_words(*ev.dns)) require(ip_ok(w), "dns server");
    require(ev.dns->find_first_of("\t\n\r") == std::string::npos, "dns list separators");
  }
  if (ev.lease) {
    require(valid_int(*ev.lease, 0, 0xffffffffLL), "lease");
    require(std::to_string(ev.lease_seconds) == *ev.lease, "lease seconds");
  } else {
    require(ev.lease_seconds == 0, "lease seconds without a lease");
  }
  return 0;
}
