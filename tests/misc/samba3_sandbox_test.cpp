// The SMB server: testparm on every generated smb.conf, the account lines
// through the account files' writer, and a real smbd serving its shares to
// the right users only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "services/misc/misc.h"
#include "support/check_log.h"
#include "support/sandbox.h"
#include "system/system.h"

namespace {

// Globals of the Samba 3 era that the firmware's smbd takes and Samba 4's
// testparm calls deprecated. Any other complaint fails.
constexpr const char *samba_old_globals[] = {"syslog", "encrypt passwords"};

// Lines the firmware's smbd takes and Samba 4 refuses outright; they are
// removed before the stock programs read the file.
constexpr const char *samba_firmware_only[] = {"printing = none"};

// The file less those lines, as path + ".stock".
std::string stock_copy(const std::string &file) {
  std::string out;
  for (const std::string &line : split_words(sandbox::read_file(file).value_or(""), "\n")) {
    bool drop = false;
    for (const char *f : samba_firmware_only) drop = drop || line == f;
    if (!drop) out += line + "\n";
  }
  sandbox::write_file(file + ".stock", out);
  return file + ".stock";
}

// testparm's verdicts: its exit status and the lines that refuse
// something. Its advice (the socket options' buffer sizes, folder modes)
// is no verdict.
std::string testparm_complaints(const std::string &file) {
  auto r = sandbox::run({"testparm", "-s", "--debuglevel=1", stock_copy(file)});
  std::string bad;
  if (r.status != 0) bad += "exit " + std::to_string(r.status) + "\n";
  for (const std::string &line : split_words(r.err, "\n")) {
    bool verdict = false;
    for (const char *w : {"Unknown parameter", "unknown parameter", "ERROR", "Error", "Invalid", "invalid",
                          "deprecated"})
      verdict = verdict || line.find(w) != std::string::npos;
    if (!verdict) continue;
    bool known = false;
    for (const char *g : samba_old_globals)
      known = known || line.find(std::string("\"") + g + "\"") != std::string::npos;
    if (!known) bad += line + "\n";
  }
  return bad;
}

std::vector<argv_t> &g_runs = sandbox::recorded_runs();
using sandbox::record_run;
class Samba3 : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    g_runs.clear();
    // The stock build's own folders, which the firmware's smbd keeps under /var/samba.
    for (const char *d : {"/var/lib/samba", "/var/log/samba", "/run/samba"})
      ASSERT_EQ(sandbox::run({"mkdir", "-p", d}).status, 0);
    const std::pair<const char *, const char *> base[] = {
        {"samba3_enable", "1"},       {"router_name", "korvan"},   {"samba3_srvstr", "Router files"},
        {"samba3_workgrp", "WORKGROUP"}, {"samba3_guest", "Bad User"}, {"samba3_min_proto", "SMB2"},
        {"samba3_max_proto", "SMB3"},
        {"samba3_users", "alice>alicepw>1 bob>bobpw>3 ftponly>pw>2 eve:0:0::/:/bin/sh>x>1"},
        {"samba3_shares", "/mnt/disk>>pub>rw>1> /mnt/disk>/priv>priv>rw>0>alice "
                          "/mnt/disk>docs>docs>ro>0>bob,ftponly /mnt/disk>x>ftp>rw>0>ftponly "
                          "/mnt/disk>>bad]label>rw>1> /mnt/disk>../..>up>rw>1>"},
    };
    for (auto [k, v] : base) nvram_set(k, v);
  }
  void TearDown() override { platform_hooks().run = nullptr; }
};

TEST_F(Samba3, ConfAndAccounts) {
  platform_hooks().run = record_run;
  {
    check_log log;
    start_samba3();
    EXPECT_EQ(log.about("samba3_users").size(), 1u);
    EXPECT_EQ(log.about("samba3_shares").size(), 2u);
  }
  std::string c = sandbox::read_file("/tmp/smb.conf").value_or("");
  std::string shares = c.substr(c.find("usershare allow guests = Yes\n") + 29);
  EXPECT_EQ(shares,
            "[pub]\ncomment = \"pub\"\npath = \"/mnt/disk\"\nread only = no\nguest ok = yes\n\nforce user = root\n"
            "[priv]\ncomment = \"priv\"\npath = \"/mnt/disk/priv\"\nread only = no\nguest ok = no\n"
            "valid users = alice\nforce user = root\n"
            "[docs]\ncomment = \"docs\"\npath = \"/mnt/disk/docs\"\nread only = yes\nguest ok = no\n"
            "valid users = bob\nforce user = root\n");
  EXPECT_EQ(testparm_complaints("/tmp/smb.conf"), "") << c;
  // SMB users get uids from 1000 in list order, through the account files.
  std::string passwd = sandbox::read_file("/tmp/etc/passwd").value_or("");
  EXPECT_NE(passwd.find("alice:x:1000:1000:alice:/var:/bin/false\nbob:x:1001:1000:bob:/var:/bin/false\n"),
            std::string::npos) << passwd;
  EXPECT_EQ(passwd.find("ftponly"), std::string::npos);
  EXPECT_EQ(passwd.find("eve"), std::string::npos);
  // A rewrite of the account files (a password change) keeps them.
  nvram_set("http_passwd", "$1$korvanpw$4GwesrQ8trxJOaHkHDCqF.");
  start_mkfiles();
  EXPECT_NE(sandbox::read_file("/tmp/etc/passwd").value_or("").find("bob:x:1001"), std::string::npos);
  EXPECT_NE(sandbox::read_file("/tmp/etc/shadow").value_or("").find("bob:*:"), std::string::npos);
  // No password on a command line.
  for (const argv_t &a : g_runs)
    for (const std::string &w : a) EXPECT_EQ(w.find("pw"), std::string::npos) << w;
  struct stat st;
  ASSERT_EQ(stat("/jffs", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(nvram_safe_get("txworkq"), "1");

  nvram_set("samba3_enable", "0");
  start_samba3();
  EXPECT_FALSE(nvram_exists("txworkq"));
}

TEST_F(Samba3, RealSmbdServesTheRightUsers) {
  ASSERT_EQ(access("/usr/sbin/smbd", X_OK), 0) << "samba is not installed";
  for (const char *f : {"passwd", "shadow", "group"}) {
    std::string etc = std::string("/etc/") + f;
    unlink(etc.c_str());
    ASSERT_EQ(symlink((std::string("/tmp/etc/") + f).c_str(), etc.c_str()), 0) << etc;
  }
  for (const char *d : {"/mnt/disk/priv", "/mnt/disk/docs"})
    ASSERT_EQ(sandbox::run({"mkdir", "-p", d}).status, 0);
  ASSERT_TRUE(sandbox::write_file("/mnt/disk/priv/secret.txt", "alice's\n"));
  ASSERT_EQ(sandbox::run({"ip", "link", "add", "br0", "type", "bridge"}).status, 0);
  ASSERT_EQ(sandbox::run({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"}).status, 0);
  ASSERT_EQ(sandbox::run({"ip", "link", "set", "br0", "up"}).status, 0);
  start_mkfiles();
  start_samba3();
  // The stock smbd reads the file without the firmware-only lines, as the
  // administrator's own copy.
  ASSERT_EQ(sandbox::run({"mkdir", "-p", "/jffs/etc/samba3"}).status, 0);
  ASSERT_TRUE(sandbox::write_file("/jffs/etc/samba3/smb.conf",
                                  sandbox::read_file(stock_copy("/tmp/smb.conf")).value_or("")));
  start_samba3();
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("smbd").empty(); }, 10000))
      << sandbox::read_file("/var/smbd.log").value_or("");
  auto ls = [](const std::string &share, const std::string &cred) {
    return sandbox::run({"smbclient", "//192.168.1.1/" + share, "-U", cred, "-m", "SMB3", "-c", "ls"}, {}, {},
                        20000);
  };
  bool up = sandbox::wait_until([&] { return ls("priv", "alice%alicepw").status == 0; }, 10000);
  auto r = ls("priv", "alice%alicepw");
  EXPECT_TRUE(up) << r.out << r.err;
  EXPECT_NE(r.out.find("secret.txt"), std::string::npos) << r.out << r.err;
  EXPECT_NE(ls("priv", "bob%bobpw").status, 0) << "a private share refuses another user";
  EXPECT_NE(ls("priv", "alice%wrong").status, 0);
  EXPECT_EQ(ls("docs", "bob%bobpw").status, 0);
  // Two starts leave one set of daemons (smbd keeps a helper or two of its own).
  auto before = sandbox::pids_named("nmbd");
  start_samba3();
  EXPECT_EQ(sandbox::pids_named("nmbd"), before);
  stop_samba3();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("smbd").empty(); }));
}

}  // namespace
