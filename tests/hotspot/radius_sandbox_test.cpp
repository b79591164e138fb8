// The RADIUS server against Debian's FreeRADIUS: the generated tree passes
// freeradius -XC, the daemon answers radtest (accept, and reject for a
// wrong password, a disabled and an expired user), accounting on the
// next port is acknowledged, a second start reloads, disabled stops.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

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

// What a watcher saw in every process's argument vector and environment
// while fn ran: the pids that showed needle, and the openssl pids seen.
struct sightings {
  std::set<pid_t> showed, openssl;
};
sightings watch_processes(const std::string &needle, const std::function<void()> &fn) {
  sightings seen;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      DIR *proc = opendir("/proc");
      if (proc == nullptr) return;
      while (dirent *e = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string dir = std::string("/proc/") + e->d_name;
        const std::string cmdline = sandbox::read_file(dir + "/cmdline").value_or("");
        if (cmdline.starts_with("openssl")) seen.openssl.insert(pid);
        if (has(cmdline, needle) || has(sandbox::read_file(dir + "/environ").value_or(""), needle))
          seen.showed.insert(pid);
      }
      closedir(proc);
    }
  });
  fn();
  done = true;
  watcher.join();
  return seen;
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
    // The firmware's EAP module loads the tree's own certificates (Debian's
    // points at its snake-oil pair), so -XC opens our key with our phrase.
    sandbox::run({"sed", "-i",
                  "s|^\\t\\tprivate_key_file = .*|\\t\\tprivate_key_file = ${certdir}/server.pem|;"
                  "s|^\\t\\tcertificate_file = .*|\\t\\tcertificate_file = ${certdir}/server.pem|;"
                  "s|^\\t\\tca_file = .*|\\t\\tca_file = ${cadir}/ca.pem|;"
                  "s|^\\t#\\tdh_file = .*|\\tdh_file = ${certdir}/dh|",
                  "/etc/freeradius/3.0/mods-available/eap"});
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

// The pass phrase reaches openssl through a 0600 file, never an argument
// vector: a watcher over every process sees openssl run and never the
// phrase. The watcher itself catches a phrase put on a command line.
TEST_F(Radius, PassPhraseNeverShowsInAnyProcess) {
  const std::string phrase = "Qz7-pass.phrase";
  sightings canary = watch_processes(phrase, [&] { sandbox::run({"sh", "-c", "sleep 0.3", phrase}); });
  EXPECT_FALSE(canary.showed.empty()) << "the watcher sees a phrase on a command line";

  nvram_set("radius_passphrase", phrase);
  sightings gen = watch_processes(phrase, [] { start_gen_radius_cert(); });
  EXPECT_TRUE(gen.showed.empty());
  EXPECT_GE(gen.openssl.size(), 5u) << "the watcher saw the steps run";
  EXPECT_EQ(nvram_safe_get("cert_running"), "0");

  const std::string certs = "/jffs/etc/freeradius/certs/";
  for (const char *f : {"ca.pem", "ca.key", "ca.der", "ca.crl", "server.key", "server.crt", "server.pem", "dh"})
    EXPECT_TRUE(sandbox::read_file(certs + f)) << f;
  EXPECT_FALSE(sandbox::read_file(certs + ".pass")) << "the phrase file is gone";
  sandbox::run_result verify = sandbox::run({"openssl", "verify", "-CAfile", certs + "ca.pem", certs + "server.pem"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // The key opens with the phrase, and only with it.
  auto opens = [&](const std::string &pass) {
    return sandbox::run({"openssl", "pkey", "-in", certs + "server.key", "-passin", "stdin", "-noout"}, {},
                        pass + "\n").status == 0;
  };
  EXPECT_TRUE(opens(phrase));
  EXPECT_FALSE(opens("plomtura"));
  std::string eap = sandbox::read_file("/jffs/etc/freeradius/mods-available/eap").value_or("");
  EXPECT_TRUE(has(eap, "private_key_password = \"" + phrase + "\"")) << "the module opens the same key";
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
