// Shared by the WAN sandbox tests: the router's WAN port as a veth pair to
// an "upstream" namespace, the firmware's rc program, and read-back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/sandbox.h"

#ifndef SANDBOX_RC_BIN
#error "the rc stand-in is built by tools/CMakeLists.txt"
#endif

namespace wantest {

inline bool has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

inline std::string cmd(const std::vector<std::string> &argv) {
  auto r = sandbox::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r.out;
}

inline void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
  for (const auto &[k, v] : kv) nvram_set(k, v);
}

// A fresh store; /sbin/rc is the project's rc and /sbin/service the built
// service, so event scripts reach the handlers as on the router; the
// firmware's own tools are recording stand-ins.
class WanSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    for (const auto &[link, target] :
         std::vector<std::pair<std::string, std::string>>{{"/sbin/service", sandbox::service_bin()},
                                                          {"/sbin/rc", SANDBOX_RC_BIN}}) {
      unlink(link.c_str());
      ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    }
    for (const char *p : {"/usr/sbin/gratarp", "/usr/sbin/ledtool", "/usr/sbin/startservice",
                          "/usr/sbin/stopservice", "/usr/sbin/wl", "/usr/sbin/listen"})
      ASSERT_TRUE(sandbox::install_standin(p));
    set({{"lan_ifname", "br0"}, {"lan_ipaddr", "192.168.1.1"}, {"lan_netmask", "255.255.255.0"},
         {"lan_proto", "static"}, {"dnsmasq_enable", "0"}, {"ipv6_enable", "0"},
         {"et0macaddr", "02:00:00:00:10:00"}, {"wan_ifname", "eth1"}});
  }

  // eth1 here, u0 in the namespace "up" with 10.9.0.1/24.
  static void make_uplink() {
    cmd({"ip", "netns", "add", "up"});
    cmd({"ip", "link", "add", "eth1", "type", "veth", "peer", "name", "u0", "netns", "up"});
    cmd({"ip", "netns", "exec", "up", "ip", "addr", "add", "10.9.0.1/24", "dev", "u0"});
    cmd({"ip", "netns", "exec", "up", "ip", "link", "set", "u0", "up"});
    cmd({"ip", "netns", "exec", "up", "ip", "link", "set", "lo", "up"});
  }

  static std::string addr(const std::string &ifname) {
    return cmd({"ip", "-4", "-o", "addr", "show", "dev", ifname});
  }
  static std::string default_route() { return cmd({"ip", "-4", "route", "show", "default"}); }
  static std::string file(const std::string &path) {
    return sandbox::read_file(path).value_or("<missing>");
  }
};

}  // namespace wantest
