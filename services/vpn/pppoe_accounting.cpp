// The PPPoE server's accounting commands, run by its ip-up and ip-down
// hooks with pppd's values as arguments. Fields are compared whole (pid
// 123 is not session 1234, peer bob is not bobby) and every rewrite is
// serialised, so concurrent disconnects lose nothing.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/checks.h"
#include "platform/shell.h"
#include "services/vpn/ppp_server.h"
#include "services/vpn/vpn.h"

namespace {

constexpr const char kConnected[] = "/tmp/pppoe_connected";
constexpr const char kUptime[] = "/tmp/pppoe_uptime";
constexpr const char kPeerDb[] = "/tmp/pppoe_peer.db";
constexpr long long kTotalMax = 0x7fffffffffffffffLL / 2;

// The fields of a line split at sep; the last field keeps the rest.
std::vector<std::string> fields(std::string_view line, std::string_view sep, size_t count) {
  std::vector<std::string> out;
  while (out.size() + 1 < count) {
    size_t at = line.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(line.substr(0, at));
    line.remove_prefix(at + sep.size());
  }
  out.emplace_back(line);
  return out;
}

bool has_field(std::string_view line, std::string_view sep, std::string_view value) {
  for (const std::string &f : fields(line, sep, static_cast<size_t>(-1)))
    if (f == value) return true;
  return false;
}

// A peer name as it goes into the tab-separated files: text without
// control bytes, so no tab or line end can add a field or a line.
bool peer_ok(std::string_view cmd, std::string_view peer) {
  if (valid_text(peer) && !peer.empty()) return true;
  check_failed(std::string(cmd) + " peer", peer, "text without control characters");
  return false;
}

int usage(const char *cmd, const char *args) {
  fprintf(stderr, "usage: %s %s\n", cmd, args);
  return 1;
}

}  // namespace

int addpppoeconnected_main(int argc, char **argv) {
  if (argc < 5) return usage("addpppoeconnected", "pid interface remote-address peer");
  const std::string_view pid = argv[1], ifname = argv[2], remote = argv[3], peer = argv[4];
  if (!valid_int(pid, 2, 0x7fffffff)) return check_failed("addpppoeconnected pid", pid, "process id"), 1;
  if (!valid_ifname(ifname)) return check_failed("addpppoeconnected interface", ifname, "interface name"), 1;
  if (!valid_ipv4(remote)) return check_failed("addpppoeconnected remote", remote, "IPv4 address"), 1;
  if (!peer_ok("addpppoeconnected", peer)) return 1;
  const std::string line = strprintf("%.*s\t%.*s\t%.*s\t%.*s\n", static_cast<int>(pid.size()), pid.data(),
                                     static_cast<int>(ifname.size()), ifname.data(),
                                     static_cast<int>(remote.size()), remote.data(),
                                     static_cast<int>(peer.size()), peer.data());
  return update_locked(kConnected, [&](const std::string &old) {
           std::string text = old;
           if (!text.empty() && text.back() != '\n') text += '\n';
           return text + line;
         }) == 0
             ? 0
             : 1;
}

int delpppoeconnected_main(int argc, char **argv) {
  if (argc < 3) return usage("delpppoeconnected", "pid peer");
  const std::string_view pid = argv[1], peer = argv[2];
  int rc = 0;
  rc |= update_locked(kConnected, [&](const std::string &old) {
    std::string text;
    for (const std::string &l : text_lines(old))
      if (fields(l, "\t", 2)[0] != pid) text += l + "\n";
    return text;
  });
  rc |= update_locked(kUptime, [&](const std::string &old) {
    std::string text;
    for (const std::string &l : text_lines(old))
      if (!has_field(l, "\t", peer)) text += l + "\n";
    return text;
  });
  return rc == 0 ? 0 : 1;
}

// addpppoetime peer time sent received: the session's figures are added
// to the peer's totals while the database is locked, so two sessions of
// one peer ending together both count.
int addpppoetime_main(int argc, char **argv) {
  if (argc < 5) return usage("addpppoetime", "peer time sent received");
  const std::string_view peer = argv[1];
  if (!peer_ok("addpppoetime", peer)) return 1;
  long long add[3];
  const char *names[3] = {"time", "sent", "received"};
  for (int i = 0; i < 3; ++i) {
    std::optional<long long> v = int_value(argv[2 + i], 0, kTotalMax);
    if (!v) return check_failed(std::string("addpppoetime ") + names[i], argv[2 + i], "count"), 1;
    add[i] = *v;
  }
  return update_locked(kPeerDb, [&](const std::string &old) {
           long long total[3] = {add[0], add[1], add[2]};
           std::string text;
           for (const std::string &l : text_lines(old)) {
             std::vector<std::string> f = fields(l, "\t\t", 4);
             if (f.size() == 4 && f[3] == peer) {
               for (int i = 0; i < 3; ++i) total[i] += int_value(f[i], 0, kTotalMax).value_or(0);
               continue;
             }
             if (!l.empty()) text += l + "\n";
           }
           return text + strprintf("%lld\t\t%lld\t\t%lld\t\t%.*s\n", total[0], total[1], total[2],
                                   static_cast<int>(peer.size()), peer.data());
         }) == 0
             ? 0
             : 1;
}
