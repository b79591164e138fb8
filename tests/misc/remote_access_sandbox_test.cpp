// SSH and telnet: the factory-password gate, dropbear's arguments and key
// files, and a real dropbear that takes a key login and follows the
// password-login setting, with root's hash read from the shadow file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "platform/zencrypt.h"
#include "services/misc/misc.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

constexpr const char *factory_user = "$1$korvanus$FaJivhi6GycUq3HIgk.5B/";
constexpr const char *factory_pass = "$1$korvanpw$4GwesrQ8trxJOaHkHDCqF.";

std::vector<argv_t> &g_runs = sandbox::recorded_runs();
using sandbox::record_run;

std::vector<std::string> runs_of(const std::string &prog) {
  std::vector<std::string> r;
  for (const auto &a : g_runs) {
    if (a.empty() || a[0] != prog) continue;
    std::string line;
    for (const auto &w : a) line += (line.empty() ? "" : " ") + w;
    r.push_back(line);
  }
  return r;
}

// A TCP socket listening on the port, IPv4 or IPv6.
bool listening(int port) {
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  for (const char *f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      // local address is field 2, state field 4 ("0A" = listen).
      std::istringstream s(line);
      std::string sl, local, remote, state;
      s >> sl >> local >> remote >> state;
      if (local.ends_with(hex) && state == "0A") return true;
    }
  }
  return false;
}

class RemoteAccess : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_runs.clear();
  }
  void TearDown() override { platform_hooks().run = nullptr; }
};

TEST_F(RemoteAccess, FactoryPasswordKeepsBothDaemonsDown) {
  platform_hooks().run = record_run;
  struct row {
    const char *enable;  // nullptr: unset
    const char *user, *pass;
    bool starts;
  };
  std::string mine = sha512_crypt("secret", "salt");
  const row rows[] = {
      {"1", factory_user, factory_pass, false},
      // Only the user name changed: root still logs in with the factory password.
      {"1", "$1$x$changedname", factory_pass, false},
      {"1", factory_user, mine.c_str(), true},
      {"1", "", "", false},
      {"0", factory_user, mine.c_str(), false},
      {nullptr, factory_user, mine.c_str(), false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.enable ? r.enable : "unset") + " " + r.user + " " + r.pass);
    for (const char *k : {"sshd_enable", "telnetd_enable"}) {
      if (r.enable)
        nvram_set(k, r.enable);
      else
        nvram_unset(k);
    }
    nvram_set("http_username", r.user);
    nvram_set("http_passwd", r.pass);
    nvram_set("sshd_ed25519_host_key", "KEY");
    g_runs.clear();
    start_sshd();
    start_telnetd();
    EXPECT_EQ(runs_of("dropbear").size(), r.starts ? 1u : 0u);
    EXPECT_EQ(runs_of("telnetd").size(), r.starts ? 1u : 0u);
  }
}

TEST_F(RemoteAccess, DropbearArgumentsAndKeyFiles) {
  platform_hooks().run = record_run;
  nvram_set("sshd_enable", "1");
  nvram_set("http_passwd", sha512_crypt("secret", "salt"));
  nvram_set("sshd_port", "22");
  nvram_set("sshd_rw", "65536");
  nvram_set("sshd_rsa_host_key", "old");
  nvram_set("sshd_dss_host_key", "old");
  struct row {
    const char *passwd_auth, *forwarding, *port, *rw, *key, *tail;
  };
  const row rows[] = {
      {"1", "0", "22", "65536", "KEY", "-p 22 -W 65536"},
      {"0", "1", "22", "65536", "KEY\n", "-p 22 -W 65536 -s -a"},
      {"0", "0", "2222", "65536", "KEY", "-p 2222 -W 65536 -s"},
      // Refused values leave out their option, not the daemon.
      {"1", "1", "22 -o evil", "1e9", "KEY", "-a"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.tail);
    nvram_set("sshd_passwd_auth", r.passwd_auth);
    nvram_set("sshd_forwarding", r.forwarding);
    nvram_set("sshd_port", r.port);
    nvram_set("sshd_rw", r.rw);
    nvram_set("sshd_ed25519_host_key", r.key);
    nvram_set("sshd_authorized_keys", "ssh-ed25519 AAAA me");
    g_runs.clear();
    start_sshd();
    auto d = runs_of("dropbear");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0], std::string("dropbear -b /tmp/loginprompt -r /tmp/root/.ssh/ssh_host_ed25519_key ") + r.tail);
    // A stored key is written, with one final line feed, and not generated.
    EXPECT_EQ(sandbox::read_file("/tmp/root/.ssh/ssh_host_ed25519_key").value_or(""), "KEY\n");
    EXPECT_TRUE(runs_of("dropbearkey").empty());
  }
  EXPECT_EQ(sandbox::read_file("/tmp/root/.ssh/authorized_keys").value_or(""), "ssh-ed25519 AAAA me\n");
  for (const char *f : {"/tmp/root/.ssh/ssh_host_ed25519_key", "/tmp/root/.ssh/authorized_keys"}) {
    struct stat st;
    ASSERT_EQ(stat(f, &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat st;
  ASSERT_EQ(stat("/tmp/root/.ssh", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(nvram_exists("sshd_rsa_host_key"));
  EXPECT_FALSE(nvram_exists("sshd_dss_host_key"));
}

TEST_F(RemoteAccess, SetuserpasswdRefusesMissingOrEmptyValues) {
  nvram_set("http_username", factory_user);
  nvram_set("http_passwd", factory_pass);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"setuserpasswd", "main", "admin"}, {"setuserpasswd", "main", "admin", ""},
           {"setuserpasswd", "main", "", "pw"}}) {
    auto r = sandbox::run_service(args);
    EXPECT_EQ(r.status, 22) << args.size();
    EXPECT_EQ(r.err, "usage: setuserpasswd [username] [password]\n");
  }
  EXPECT_EQ(nvram_safe_get("http_passwd"), factory_pass);
  EXPECT_EQ(nvram_safe_get("http_username"), factory_user);
  EXPECT_FALSE(nvram_exists("unblock"));
}

// The real thing: dropbear, dbclient and ssh against the account files as
// the firmware has them (/etc/passwd and /etc/shadow are links to /tmp/etc).
TEST_F(RemoteAccess, RealDropbearAfterPasswordChange) {
  ASSERT_EQ(access("/usr/sbin/dropbear", X_OK), 0) << "dropbear-bin is not installed";
  for (const char *f : {"passwd", "shadow"}) {
    std::string etc = std::string("/etc/") + f;
    unlink(etc.c_str());
    ASSERT_EQ(symlink((std::string("/tmp/etc/") + f).c_str(), etc.c_str()), 0) << etc;
  }
  ASSERT_TRUE(sandbox::write_file("/tmp/loginprompt", "router\n"));
  ASSERT_EQ(sandbox::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "/tmp/client_key"}).status, 0);
  std::string pub = sandbox::read_file("/tmp/client_key.pub").value_or("");
  ASSERT_FALSE(pub.empty());

  nvram_set("http_username", factory_user);
  nvram_set("http_passwd", factory_pass);
  nvram_set("sshd_enable", "1");
  nvram_set("sshd_port", "22");
  nvram_set("sshd_rw", "65536");
  nvram_set("sshd_passwd_auth", "1");
  nvram_set("sshd_authorized_keys", pub);
  start_mkfiles();
  EXPECT_EQ(sandbox::run_service({"sshd", "start"}).status, 0);
  EXPECT_FALSE(listening(22)) << "nothing listens while the factory password is in force";
  EXPECT_TRUE(sandbox::pids_named("dropbear").empty());

  // The change lifts the gate: mkfiles starts the daemon.
  auto r = sandbox::run_service({"setuserpasswd", "main", "admin", "n3w pass"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(sandbox::wait_until([] { return listening(22); })) << sandbox::syslog_text();
  EXPECT_NE(nvram_safe_get("http_passwd"), factory_pass);
  EXPECT_EQ(sandbox::read_file("/tmp/etc/passwd").value_or("").find("$6$"), std::string::npos);
  // The system login's own checker (PAM's helper) reads the shadow file too.
  EXPECT_EQ(sandbox::run({"unix_chkpwd", "root", "nullok"}, {}, std::string("n3w pass\0", 9)).status, 0);
  EXPECT_NE(sandbox::run({"unix_chkpwd", "root", "nullok"}, {}, std::string("admin\0", 6)).status, 0);
  // The key was made once and kept, in OpenSSH form.
  std::string stored = nvram_safe_get("sshd_ed25519_host_key");
  EXPECT_TRUE(stored.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << stored;
  EXPECT_FALSE(sandbox::read_file("/tmp/root/.ssh/tmp_host_key"));

  const std::vector<std::string> ssh = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                        "-o", "UserKnownHostsFile=/dev/null", "-i", "/tmp/client_key",
                                        "-p", "22", "root@127.0.0.1", "echo", "in"};
  auto key_login = sandbox::run(ssh, {}, {}, 20000);
  EXPECT_EQ(key_login.status, 0) << key_login.err;
  EXPECT_EQ(key_login.out, "in\n");

  const std::vector<std::string> dbclient = {"dbclient", "-y", "-y", "-p", "22", "root@127.0.0.1", "echo", "pw"};
  auto pw_login = sandbox::run(dbclient, {"DROPBEAR_PASSWORD=n3w pass"}, {}, 20000);
  EXPECT_EQ(pw_login.status, 0) << pw_login.err;
  EXPECT_EQ(pw_login.out, "pw\n");
  auto wrong = sandbox::run(dbclient, {"DROPBEAR_PASSWORD=admin"}, {}, 20000);
  EXPECT_NE(wrong.status, 0);

  // Password logins off: the right password is refused, the key still works.
  nvram_set("sshd_passwd_auth", "0");
  EXPECT_EQ(sandbox::run_service({"sshd", "start"}).status, 0);
  ASSERT_TRUE(sandbox::wait_until([] { return listening(22); }));
  EXPECT_NE(sandbox::run(dbclient, {"DROPBEAR_PASSWORD=n3w pass"}, {}, 20000).status, 0);
  EXPECT_EQ(sandbox::run(ssh, {}, {}, 20000).status, 0);
  // Two starts leave one daemon, with the same host key.
  EXPECT_EQ(sandbox::run_service({"sshd", "start", "-f"}).status, 0);
  ASSERT_TRUE(sandbox::wait_until([] { return listening(22); }));
  EXPECT_EQ(sandbox::pids_named("dropbear").size(), 1u);
  EXPECT_EQ(nvram_safe_get("sshd_ed25519_host_key"), stored);
}

// A cleared key is made anew, not read back from the file the old one left.
TEST_F(RemoteAccess, ClearedHostKeyIsRegenerated) {
  ASSERT_EQ(access("/usr/bin/dropbearkey", X_OK), 0);
  nvram_set("http_passwd", sha512_crypt("secret", "salt"));
  nvram_set("sshd_enable", "1");
  ASSERT_TRUE(sandbox::write_file("/tmp/loginprompt", "router\n"));
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/dropbear"));
  start_sshd();
  std::string first = nvram_safe_get("sshd_ed25519_host_key");
  ASSERT_TRUE(first.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << first;
  nvram_unset("sshd_ed25519_host_key");
  start_sshd();
  std::string second = nvram_safe_get("sshd_ed25519_host_key");
  ASSERT_TRUE(second.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << second;
  EXPECT_NE(first, second);
  EXPECT_FALSE(sandbox::read_file("/tmp/root/.ssh/tmp_host_key"));
}

}  // namespace
