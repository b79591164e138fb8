// The FTP server (proftpd): its user file, proftpd.conf, and each user's
// home with the shares bind-mounted into it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/sharing.h"
#include "platform/shell.h"
#include "platform/zencrypt.h"
#include "services/misc/misc.h"
#include "services/misc/shares.h"
#include "system/system.h"

namespace {

// Gives the Samba users and shares an FTP face: a password file, a proftpd configuration and one
// home per user, with the permitted shares bind-mounted into it. A start clears old binds, writes
// the user lines, binds each share for its users while adding its Directory block, and only then
// stores both files and reloads or launches the daemon. Writing is denied for the whole server and
// given back per share, and DefaultRoot keeps a login inside its home, so the binds decide what a
// user sees. Stopping removes the files, the daemon and the binds.
constexpr const char *users_dir = "/tmp/proftpd/users";
constexpr const char *passwd_file = "/tmp/proftpd/etc/passwd";
constexpr const char *conf_file = "/tmp/proftpd/etc/proftpd.conf";

// A share can name users who have no FTP access, so each name is looked up in the account list.
// The tests mirror those of the user loop in start_ftpsrv; change them together, or shares get
// bound for accounts without a login.
bool is_ftp_user(std::string_view name, const std::vector<samba3_user> &users) {
  for (const samba3_user &u : users)
    if (u.name == name && (u.access & 2) && valid_account_name(u.name) && !u.password.empty()) return true;
  return false;
}

// Fails for a path that does not exist, so inside() also answers no for a missing folder.
std::optional<std::string> real_path(const std::string &p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Is path, links resolved, the folder base or below it?
bool inside(const std::string &path, const std::string &base) {
  // The slash added to the base stops a mere name prefix from matching: "/mnt/sda10" starts with
  // "/mnt/sda1" but is not below it. A base of "/" already ends in one.
  auto p = real_path(path), b = real_path(base);
  return p && b && (*p == *b || p->starts_with(*b == "/" ? *b : *b + "/"));
}

// A word of proftpd.conf that stays one word: the RADIUS secret.
bool valid_secret_word(std::string_view v) {
  // The secret is followed by another field on its line, so a blank in it would shift the fields.
  if (v.empty() || v.size() > 128) return false;
  for (char c : v)
    if (c <= ' ' || c == 0x7f || c == '"' || c == '\\' || c == '#') return false;
  return true;
}

// /proc/mounts writes blanks and the like as octal escapes.
std::string unescape_mount(std::string_view v) {
  // For "\040" the digits give 0 * 64 + 4 * 8 + 0 = 32, a blank, so "/a\040b" comes out as "/a b".
  // A backslash with fewer than three characters after it is copied as it stands.
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 3 < v.size()) {
      int n = (v[i + 1] - '0') * 64 + (v[i + 2] - '0') * 8 + (v[i + 3] - '0');
      out += static_cast<char>(n);
      i += 3;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Works from the kernel's mount list and not from the settings, so it also finds binds of users or
// shares that have been removed since.
void unmount_ftp_binds() {
  auto mounts = read_file("/proc/mounts");
  if (!mounts) return;
  std::vector<std::string> targets;
  for (const std::string &line : split_words(*mounts, "\n")) {
    auto f = split_words(line);
    if (f.size() < 2) continue;
    // The kernel wants the real name back: an escaped one would not match any mount point. The
    // slash in the prefix test limits the work to mounts below the users folder.
    std::string target = unescape_mount(f[1]);
    if (target.starts_with(std::string(users_dir) + "/")) targets.push_back(target);
  }
  // Deepest first.
  for (auto it = targets.rbegin(); it != targets.rend(); ++it)
    if (umount_fs(it->c_str(), MNT_DETACH) != 0) perror(it->c_str());
}

// The server-wide part, which has to stand before the Directory blocks. A refused address or port
// leaves out its line only.
std::string global_block() {
  std::string c = "ServerName      KORVAN\n";
  if (auto ip = setting_checked("lan_ipaddr", valid_ipv4, "IPv4 address")) c += "DefaultAddress  " + *ip + "\n";
  c += "ServerType      standalone\nDefaultServer   on\nScoreboardFile  /tmp/proftpd/etc/proftpd.scoreboard\n";
  if (auto port = setting_checked("proftpd_port", valid_port, "port")) c += "Port            " + *port + "\n";
  c += "Umask           022\nMaxInstances    10\nMaxLoginAttempts 3\nUser            root\nGroup           root\n"
       "UseReverseDNS   off\nRootLogin       on\nAllowOverwrite  on\nAllowRetrieveRestart  on\n"
       "AllowStoreRestart  on\n<Limit WRITE>\n  DenyAll\n</Limit>\n<Limit SITE_CHMOD>\n  DenyAll\n</Limit>\n"
       "DelayEngine     off\nWtmpLog         off\nDefaultRoot     ~\n";
  return c;
}

std::string radius_block() {
  // The address and the secret serve both servers, while each has a port of its own; a bad
  // accounting port therefore costs accounting and leaves authentication in place.
  auto ip = setting_checked("proftpd_authserverip", valid_ipv4, "IPv4 address");
  auto auth = setting_checked("proftpd_authserverport", valid_port, "port");
  auto acct = setting_checked("proftpd_acctserverport", valid_port, "port");
  auto key = setting_checked("proftpd_sharedkey", valid_secret_word, "secret of one word");
  std::string c = "AuthOrder mod_radius.c\nRadiusEngine\ton\n";
  if (ip && auth && key) c += "RadiusAuthServer\t" + *ip + ":" + *auth + "\t" + *key + " 5\n";
  if (ip && acct && key) c += "RadiusAcctServer\t" + *ip + ":" + *acct + "\t" + *key + " 5\n";
  c += "RadiusUserInfo 0 0 /mnt /bin/false\n";
  return c;
}

}  // namespace

// Settings whose change makes a start necessary, and the daemon whose
// absence does.
const char *ftpsrv_deps() {
  return "proftpd_acctserverport proftpd_authserverip proftpd_enable proftpd_anon_subdir proftpd_authserverport proftpd_anon proftpd_port proftpd_anon_dir proftpd_rad proftpd_wan proftpd_sharedkey samba3_users samba3_shares";
}
const char *ftpsrv_proc() { return "proftpd"; }

int start_ftpsrv() {
  if (!nvram_matchi("proftpd_enable", 1)) {
    stop_ftpsrv();
    return 0;
  }
  // Parents come before their children in this list, and each folder gets mode 0700.
  for (const char *d : {"/tmp/proftpd", "/tmp/proftpd/etc", "/tmp/proftpd/var", users_dir}) make_dirs(d, 0700);
  // A restart binds the shares anew, not on top of the old binds.
  unmount_ftp_binds();

  std::vector<samba3_user> users = getsamba3users();
  std::string passwd;
  for (const samba3_user &u : users) {
    if (u.name.empty() || !(u.access & 2)) continue;
    if (!valid_account_name(u.name)) {
      check_failed("samba3_users", u.name, "user name of letters, digits, '.', '_' and '-'");
      continue;
    }
    // An empty hash stands for a missing password and for a failed zencrypt alike. Neither may
    // reach the user file, where an empty password field could be read as no password needed.
    std::string hash = u.password.empty() ? std::string() : zencrypt(u.password);
    if (hash.empty()) {
      kv_loginfo("proftpd", "%s has no password; no FTP login", u.name.c_str());
      continue;
    }
    make_dirs(std::string(users_dir) + "/" + u.name, 0700);
    // All accounts share uid and gid 0, so file ownership does not tell users apart; their homes
    // and the Limit blocks do. The name check above also matters here, since a colon would shift
    // the fields.
    passwd += u.name + ":" + hash + ":0:0:Ftp User,,,:" + users_dir + "/" + u.name + ":/bin/sh\n";
  }
  bool anon = nvram_matchi("proftpd_anon", 1);
  // "x" is not the hash of any password, so this line gives the anonymous block its account
  // without opening a password login.
  if (anon) passwd += "ftp:x:0:0:Ftp Anon,,,:/tmp/root:/bin/sh\n";

  std::string conf = global_block();
  std::vector<std::string> mountpoints;
  for (const samba3_share &s : getsamba3shares()) {
    std::vector<std::string> ftp_users;
    for (const std::string &u : s.users)
      if (is_ftp_user(u, users)) ftp_users.push_back(u);
    if (ftp_users.empty()) continue;
    auto sub = share_subdir(s.subdir);
    if (!valid_share_label(s.label) || !valid_share_mountpoint(s.mountpoint) || !sub) {
      check_failed("samba3_shares", s.label + ">" + s.mountpoint + ">" + s.subdir, "share of a plain label and path");
      continue;
    }
    // With the mount point "/mnt/sda1" and the subfolder "music" the source is "/mnt/sda1/music";
    // an empty subfolder means the whole mount point.
    std::string source = s.mountpoint + (sub->empty() ? "" : "/" + *sub);
    // A link inside the share may not lead the bind out of it.
    if (!inside(source, s.mountpoint)) {
      kv_loginfo("proftpd", "share %s: %s is not a folder inside %s", s.label.c_str(), source.c_str(),
                 s.mountpoint.c_str());
      continue;
    }
    // Only shares that passed every check and have an FTP user are remembered here, so the
    // anonymous folder must lie in one of those.
    mountpoints.push_back(s.mountpoint);
    // "~" stands for the home of whoever is logged in, so one block covers the bind of this share
    // in every user's home.
    conf += "<Directory      \"~/" + s.label + "\">\n";
    // Any access value other than "rw" leaves the server-wide write ban in force.
    if (s.access == "rw") conf += "  <Limit WRITE>\n    AllowAll\n  </Limit>\n";
    for (const std::string &u : ftp_users) {
      std::string target = std::string(users_dir) + "/" + u + "/" + s.label;
      // The mount is tried only when its target folder could be made. A failure is reported for
      // this user and the loop goes on to the next.
      if (make_dirs(target, 0755) != 0 || mount_fs(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        perror(target.c_str());
    }
    conf += "</Directory>\n";
  }
  // With RADIUS on, the configuration does not refer to the user file, though the file is still
  // written below.
  conf += nvram_matchi("proftpd_rad", 1) ? radius_block() : std::string("AuthUserFile\t") + passwd_file + "\n";
  if (anon) {
    // Anonymous users see one folder, and it lies inside a share.
    auto dir = setting_checked("proftpd_anon_dir", valid_share_mountpoint, "folder path");
    // It becomes true only when dir holds a value, which is what allows dir to be dereferenced in
    // the block below.
    bool ok = false;
    for (const std::string &m : mountpoints) ok = ok || (dir && inside(*dir, m));
    if (ok)
      conf += "<Anonymous      \"" + *dir + "\">\nUser           ftp\nGroup          root\n"
              "UserAlias      anonymous ftp\n</Anonymous>\n";
    else
      kv_loginfo("proftpd", "proftpd_anon_dir is not a folder inside a share; no anonymous login");
  }
  // The user file holds password hashes, the configuration the RADIUS secret.
  if (write_file(passwd_file, passwd, 0600) != 0 || write_file(conf_file, conf, 0600) != 0) {
    // Returns before the reload, so a running daemon is not told to read a half-written pair of
    // files.
    perror("/tmp/proftpd/etc");
    return 0;
  }
  // A running daemon just rereads its configuration; a new one is launched only when the reload
  // reports failure.
  if (reload_process("proftpd") != 0)
    kv_logstart("proftpd", _log_evalpid({"proftpd", "-c", conf_file}, nullptr, 0, nullptr));
  // The reason is stored first so that it is in place when start_run_rc_usb runs.
  nvram_set("usb_reason", "proftp_start");
  start_run_rc_usb();
  return 0;
}

int stop_ftpsrv() {
  // The binds go last, once the daemon has been stopped and no longer serves files through them.
  for (const char *f : {passwd_file, conf_file, "/tmp/proftpd/etc/proftpd.scoreboard"}) remove_file(f);
  stop_process("proftpd", "FTP Server");
  unmount_ftp_binds();
  nvram_delstates(ftpsrv_deps());
  return 0;
}

// No stop is needed first: a start drops the old binds itself and reloads a running daemon.
int restart_ftpsrv() { return start_ftpsrv(); }
