// The README's first command, kept working: demo/router.sh boots the router
// between its LAN client and upstream, prints the status and, with no
// terminal on stdin, takes it all down at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/sandbox.h"

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

TEST(Demo, RouterComesUpShowsItsStatusAndGoesDown) {
  ASSERT_TRUE(sandbox::in_sandbox());
  // The build folder holds service, nvram, tools/rc and tests/standin.
  std::string build = std::filesystem::path(sandbox::service_bin()).parent_path();
  sandbox::run_result r = sandbox::run({sandbox::source_dir() + "/demo/router.sh", build}, {}, {}, 60000);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string wan = "10.9.0.";
  EXPECT_TRUE(has(r.out, "WAN lease: " + wan)) << r.out;
  EXPECT_TRUE(has(r.out, "address 192.168.1.")) << r.out;
  // Upstream saw the router's WAN address: the client went through source NAT.
  EXPECT_TRUE(has(r.out, "Hello from upstream; you came from " + wan)) << r.out;
  EXPECT_TRUE(has(r.out, " laptop ")) << "no lease in the router's leases file\n" << r.out;
  EXPECT_TRUE(has(r.out, "-j SNAT --to-source " + wan)) << r.out;
  for (const char *f : {"/tmp/dnsmasq.conf (", "/tmp/.ipt (", "/tmp/hosts (", "/tmp/resolv.dnsmasq ("})
    EXPECT_TRUE(has(r.out, f)) << f << "\n" << r.out;
  EXPECT_FALSE(has(r.out, ": missing")) << r.out;
  // Taken down: no bridge, no daemon.
  std::string after = r.out.substr(r.out.find("Taking it all down"));
  EXPECT_FALSE(has(after, "br0 ")) << after;
  EXPECT_TRUE(has(after, "its daemons left: none")) << after;
}

}  // namespace
