// The FTP server: proftpd -t on every generated file, the homes and their
// bind mounts (none that leaves a share), and a real proftpd with curl.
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

namespace {

// Debian builds mod_radius as a loadable module; the firmware's proftpd
// has it built in. The check loads it first.
constexpr const char *proftpd_stock_prelude = "ModulePath /usr/lib/proftpd\nLoadModule mod_radius.c\n";

std::string proftpd_check(const std::string &conf) {
  std::string stock = "/tmp/proftpd.stock.conf";
  sandbox::write_file(stock, proftpd_stock_prelude + sandbox::read_file(conf).value_or(""));
  auto r = sandbox::run({"proftpd", "-t", "-c", stock});
  return r.status == 0 ? std::string() : "exit " + std::to_string(r.status) + "\n" + r.out + r.err;
}

std::string binds() {
  std::string out;
  for (const std::string &l : split_words(sandbox::read_file("/proc/mounts").value_or(""), "\n"))
    if (l.find("/tmp/proftpd/users/") != std::string::npos) out += split_words(l)[1] + "\n";
  return out;
}

class Ftpsrv : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    for (const char *d : {"/mnt/disk/music", "/mnt/disk/pub", "/mnt/other"})
      ASSERT_EQ(sandbox::run({"mkdir", "-p", d}).status, 0);
    ASSERT_EQ(symlink("/etc", "/mnt/disk/escape"), 0);
    ASSERT_TRUE(sandbox::write_file("/mnt/disk/music/song.txt", "la la\n"));
    ASSERT_TRUE(sandbox::write_file("/mnt/disk/pub/readme.txt", "public\n"));
    const std::pair<const char *, const char *> base[] = {
        {"proftpd_enable", "1"}, {"proftpd_port", "21"}, {"lan_ipaddr", "192.168.1.1"},
        {"proftpd_anon", "1"},   {"proftpd_anon_dir", "/mnt/disk/pub"},
        {"samba3_users", "alice>alicepw>2 bob>bobpw>1 carol>carolpw>3"},
        {"samba3_shares", "/mnt/disk>music>music>rw>0>alice,carol /mnt/disk>>all>ro>0>carol "
                          "/mnt/disk>>../../../etc>rw>0>alice /mnt/disk>../..>up>rw>0>alice "
                          "/mnt/disk>escape>esc>rw>0>alice /mnt/disk>>smbonly>rw>0>bob"},
    };
    for (auto [k, v] : base) nvram_set(k, v);
  }
};

TEST_F(Ftpsrv, FilesHomesAndBinds) {
  ASSERT_TRUE(sandbox::install_standin("/usr/sbin/proftpd"));
  {
    check_log log;
    start_ftpsrv();
    EXPECT_EQ(log.about("samba3_shares").size(), 2u);
  }
  EXPECT_EQ(binds(),
            "/tmp/proftpd/users/alice/music\n/tmp/proftpd/users/carol/music\n/tmp/proftpd/users/carol/all\n");
  EXPECT_EQ(sandbox::read_file("/tmp/proftpd/users/alice/music/song.txt").value_or(""), "la la\n");
  EXPECT_FALSE(sandbox::read_file("/tmp/proftpd/users/alice/esc/passwd"));
  std::string conf = sandbox::read_file("/tmp/proftpd/etc/proftpd.conf").value_or("");
  EXPECT_NE(conf.find("<Directory      \"~/music\">\n  <Limit WRITE>\n    AllowAll\n  </Limit>\n</Directory>\n"
                      "<Directory      \"~/all\">\n</Directory>\nAuthUserFile\t/tmp/proftpd/etc/passwd\n"
                      "<Anonymous      \"/mnt/disk/pub\">\n"),
            std::string::npos)
      << conf;
  // The traversal labels and the share whose folder links out of it.
  for (const char *gone : {"../", "~/up", "~/esc", "~/smbonly"}) EXPECT_EQ(conf.find(gone), std::string::npos) << gone;
  std::string passwd = sandbox::read_file("/tmp/proftpd/etc/passwd").value_or("");
  EXPECT_TRUE(passwd.starts_with("alice:$6$")) << passwd;
  EXPECT_EQ(passwd.find("bob"), std::string::npos);
  for (const char *f : {"/tmp/proftpd/etc/passwd", "/tmp/proftpd/etc/proftpd.conf"}) {
    struct stat st;
    ASSERT_EQ(stat(f, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(proftpd_check("/tmp/proftpd/etc/proftpd.conf"), "");

  // Restarts bind anew; a stop leaves nothing mounted.
  start_ftpsrv();
  start_ftpsrv();
  EXPECT_EQ(split_words(binds(), "\n").size(), 3u);
  stop_ftpsrv();
  EXPECT_EQ(binds(), "");

  // RADIUS, an anonymous folder outside every share, injected values.
  nvram_set("proftpd_rad", "1");
  nvram_set("proftpd_authserverip", "10.0.0.5");
  nvram_set("proftpd_authserverport", "1812");
  nvram_set("proftpd_acctserverport", "1813");
  nvram_set("proftpd_sharedkey", "k3y");
  nvram_set("proftpd_anon_dir", "/etc");
  nvram_set("proftpd_port", "21\nLoadModule mod_exec.c");
  start_ftpsrv();
  conf = sandbox::read_file("/tmp/proftpd/etc/proftpd.conf").value_or("");
  EXPECT_NE(conf.find("RadiusAuthServer\t10.0.0.5:1812\tk3y 5\nRadiusAcctServer\t10.0.0.5:1813\tk3y 5\n"),
            std::string::npos);
  EXPECT_EQ(conf.find("AuthUserFile"), std::string::npos);
  EXPECT_TRUE(sandbox::read_file("/tmp/proftpd/etc/passwd")) << "still written";
  EXPECT_EQ(conf.find("<Anonymous"), std::string::npos);
  EXPECT_EQ(conf.find("mod_exec"), std::string::npos);
  EXPECT_EQ(proftpd_check("/tmp/proftpd/etc/proftpd.conf"), "");
  stop_ftpsrv();
}

TEST_F(Ftpsrv, RealLoginReadsAndWritesAShare) {
  ASSERT_EQ(access("/usr/sbin/proftpd", X_OK), 0) << "proftpd-core is not installed";
  ASSERT_EQ(sandbox::run({"ip", "link", "add", "br0", "type", "bridge"}).status, 0);
  ASSERT_EQ(sandbox::run({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"}).status, 0);
  ASSERT_EQ(sandbox::run({"ip", "link", "set", "br0", "up"}).status, 0);
  // The firmware's proftpd has mod_radius built in; the stock one loads it.
  start_ftpsrv();
  ASSERT_TRUE(sandbox::wait_until([] { return !sandbox::pids_named("proftpd").empty(); }, 10000))
      << sandbox::syslog_text();
  auto curl = [](const std::vector<std::string> &args) {
    std::vector<std::string> a = {"curl", "-s", "-S", "--max-time", "10"};
    a.insert(a.end(), args.begin(), args.end());
    return sandbox::run(a, {}, {}, 20000);
  };
  auto get = curl({"ftp://alice:alicepw@192.168.1.1/music/song.txt"});
  EXPECT_EQ(get.out, "la la\n") << get.err;
  ASSERT_TRUE(sandbox::write_file("/tmp/up.txt", "uploaded\n"));
  auto put = curl({"-T", "/tmp/up.txt", "ftp://alice:alicepw@192.168.1.1/music/up.txt"});
  EXPECT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(sandbox::read_file("/mnt/disk/music/up.txt").value_or(""), "uploaded\n");
  EXPECT_NE(curl({"ftp://alice:wrong@192.168.1.1/music/song.txt"}).status, 0);
  // Carol's read-only share takes no upload.
  EXPECT_NE(curl({"-T", "/tmp/up.txt", "ftp://carol:carolpw@192.168.1.1/all/up2.txt"}).status, 0);
  // Anonymous users see their folder only.
  auto anon = curl({"ftp://anonymous:x@192.168.1.1/"});
  EXPECT_NE(anon.out.find("readme.txt"), std::string::npos) << anon.out << anon.err;
  EXPECT_EQ(anon.out.find("music"), std::string::npos) << anon.out;
  EXPECT_NE(curl({"ftp://anonymous:x@192.168.1.1/../music/song.txt"}).out, "la la\n");
  // A second start rereads the files in the same server, with the binds renewed.
  // The sessions of the logins above end a moment after their clients.
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("proftpd").size() == 1; }, 10000));
  auto pids = sandbox::pids_named("proftpd");
  start_ftpsrv();
  EXPECT_EQ(sandbox::pids_named("proftpd"), pids);
  EXPECT_EQ(split_words(binds(), "\n").size(), 3u);
  EXPECT_EQ(curl({"ftp://carol:carolpw@192.168.1.1/music/up.txt"}).out, "uploaded\n");
  stop_ftpsrv();
  EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_named("proftpd").empty(); }));
  EXPECT_EQ(binds(), "");
}

}  // namespace
