// The resolver against Debian's dnsmasq on the sandbox's loopback.
#include <gtest/gtest.h>

#include <string>

#include "platform/resolve.h"
#include "support/sandbox.h"

namespace {

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    ASSERT_TRUE(sandbox::write_file("/etc/hosts", "127.0.0.1 localhost\n"));
    // It forks once its socket is bound, so it answers from here on.
    sandbox::run_result r = sandbox::run(
        {"dnsmasq", "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
         "--address=/vpn.example/10.9.8.7", "--address=/vpn.lan.example/10.9.8.8",
         "--address=/gone.example/", "--pid-file=/tmp/test-dnsmasq.pid"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(Resolve, AsksTheServersOfResolvConf) {
  // The first server is not there: the next one answers.
  ASSERT_TRUE(sandbox::write_file("/etc/resolv.conf",
                                  "nameserver 127.0.0.2\nnameserver 127.0.0.1\nsearch lan.example\n"));
  EXPECT_EQ(resolve_ipv4("vpn.example"), "10.9.8.7");
  EXPECT_EQ(resolve_ipv4("VPN.example."), "10.9.8.7");
  EXPECT_EQ(resolve_ipv4("vpn"), "10.9.8.8");  // through the search list
  EXPECT_EQ(resolve_ipv4("gone.example"), std::nullopt);
  EXPECT_EQ(resolve_ipv4("unknown.test"), std::nullopt);  // refused: no upstream
}

TEST_F(Resolve, TheHostsFileComesFirst) {
  ASSERT_TRUE(sandbox::write_file("/etc/resolv.conf", "nameserver 127.0.0.1\n"));
  ASSERT_TRUE(sandbox::write_file("/etc/hosts", "127.0.0.1 localhost\n10.1.2.3 vpn.example\n"));
  EXPECT_EQ(resolve_ipv4("vpn.example"), "10.1.2.3");
}

}  // namespace
