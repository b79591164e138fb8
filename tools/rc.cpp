// A stand-in for the firmware's multi-call program /sbin/rc. The event
// scripts of udhcpc, pppd, pppoecd and the heartbeat client are links to
// it; it hands each event to `service <name> main <args...>`, the name
// taken from the link's base name.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

struct mapping {
  std::string_view script;
  const char *service;
};

constexpr mapping table[] = {
    {"dhcpc", "dhcpc"},
    {"dhcpc_tv", "dhcpc_tv"},
    {"ip-up", "ipup"},
    {"ip-down", "ipdown"},
    {"dhcp6c-state", "dhcp6c_state"},
    {"ddns_success", "ddns_success"},
    {"hb_connect", "hb_connect"},
    {"hb_disconnect", "hb_disconnect"},
    {"disconnected_pppoe", "disconnected_pppoe"},
    {"set-pppoepid", "set-pppoepid"},
    {"filter", "filter"},
};

constexpr const char *kService = "/sbin/service";

}  // namespace

int main(int argc, char **argv) {
  std::string_view self = argc > 0 && argv[0] ? argv[0] : "rc";
  if (size_t slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  const char *service = nullptr;
  for (const mapping &m : table)
    if (m.script == self) service = m.service;
  if (service == nullptr) {
    fprintf(stderr, "rc: no event named %.*s\n", static_cast<int>(self.size()), self.data());
    return 127;
  }
  std::vector<char *> args = {const_cast<char *>(kService), const_cast<char *>(service),
                              const_cast<char *>("main")};
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(kService, args.data());
  fprintf(stderr, "rc: %s: %s\n", kService, strerror(errno));
  return 126;
}
