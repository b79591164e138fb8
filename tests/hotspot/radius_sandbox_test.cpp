// The RADIUS server against Debian's FreeRADIUS: the generated tree passes
// freeradius -XC, the daemon answers radtest (accept, and reject for a
// wrong password, a disabled and an expired user), accounting on the
// next port is acknowledged, a second start reloads, disabled stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/nvram.h"
#include "services/hotspot/hotspot.h"
#include "support/check_log.h"
#include "support/sandbox.h"

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

std::string radtest(const std::string &user, const std::string &pass) {
  sandbox::run_result r = sandbox::run({"radtest", user, pass, "127.0.0.1:1812", "0", "s3cr#t x", "0", "127.0.0.1"}, {}, {}, 20000);
  return r.out + r.err;
}

class Radius : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    sandbox::run({"ip", "link", "set", "lo", "up"});
    // Debian calls the daemon freeradius; the firmware radiusd.
    unlink("/usr/sbin/radiusd");
    ASSERT_EQ(symlink("/usr/sbin/freeradius", "/usr/sbin/radiusd"), 0);
    for (const char *d : {"/var/log/freeradius", "/var/run/freeradius"}) sandbox::run({"install", "-d", d});
    // The firmware's daemon runs as root over its 0700 tree; Debian's stock
    // file (in the sandbox's own overlay) would switch to freerad.
    sandbox::run({"sed", "-i", "s/^\\tuser = freerad$/#&/; s/^\\tgroup = freerad$/#&/",
                  "/etc/freeradius/3.0/radiusd.conf"});
  }
};

TEST_F(Radius, ServesItsUsersAndClients) {
  nvram_set("radius_enabled", "1");
  nvram_set("radius_clients", "127.0.0.1 s3cr#t x\n");
  nvram_set("radius_users",
            "alice\tpw\t64\t32\t0\t1\ncarol\tpw\t0\t0\t0\t0\ndave\tpw\t0\t0\t1\t1\n"
            "eve\" Auth-Type := Accept\tx\t0\t0\t0\t1\n");
  start_freeradius();
  EXPECT_EQ(nvram_safe_get("radius_passphrase"), "plomtura");
  EXPECT_EQ(nvram_safe_get("cert_running"), "0");
  EXPECT_TRUE(sandbox::read_file("/jffs/etc/freeradius/certs/server.pem")) << "certificates made";
  sandbox::run_result xc = sandbox::run({"freeradius", "-XC", "-d", "/jffs/etc/freeradius"});
  EXPECT_EQ(xc.status, 0) << xc.out.substr(xc.out.size() > 3000 ? xc.out.size() - 3000 : 0);
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("radiusd").empty(); }, 10000));
  std::string ok = radtest("alice", "pw");
  EXPECT_TRUE(has(ok, "Access-Accept")) << ok;
  EXPECT_TRUE(has(ok, "RP-Upstream-Speed-Limit")) << ok;
  for (const auto &[user, pass] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "wrong"}, {"carol", "pw"}, {"dave", "pw"}, {"eve", "anything"}, {"mallory", "x"}})
    EXPECT_TRUE(has(radtest(user, pass), "Access-Reject")) << user;
  sandbox::run_result acct = sandbox::run({"radclient", "-x", "127.0.0.1:1813", "acct", "s3cr#t x"},
                                          {}, "User-Name = alice, Acct-Status-Type = Start, Acct-Session-Id = 1\n", 20000);
  EXPECT_TRUE(has(acct.out, "Accounting-Response")) << acct.out << acct.err;
  // A second start reloads the running daemon.
  std::vector<pid_t> before = sandbox::pids_named("radiusd");
  start_freeradius();
  EXPECT_EQ(sandbox::pids_named("radiusd"), before);
  nvram_set("radius_enabled", "0");
  start_freeradius();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("radiusd").empty(); }));
}

TEST_F(Radius, RefusedPortStartsNothingWrong) {
  nvram_set("radius_enabled", "1");
  nvram_set("radius_port", "1812/g;s/x");
  nvram_set("radius_passphrase", "a$(touch /tmp/pwned)");
  check_log log;
  start_freeradius();
  EXPECT_FALSE(check_log::about("radius_port").empty());
  EXPECT_FALSE(check_log::about("radius_passphrase").empty());
  EXPECT_FALSE(sandbox::read_file("/tmp/pwned"));
  std::string site = sandbox::read_file("/jffs/etc/freeradius/sites-available/default").value_or("");
  EXPECT_TRUE(has(site, "port = 1812")) << "the default port stands in";
  EXPECT_TRUE(has(site, "port = 1813"));
  stop_freeradius();
}

}  // namespace
