// The SMB server (smbd and nmbd): its accounts, smb.conf and the daemons.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/sharing.h"
#include "platform/shell.h"
#include "services/misc/misc.h"
#include "services/misc/shares.h"
#include "system/system.h"

namespace {

// Builds the SMB server's accounts, password database and configuration from the settings, then
// brings up smbd and nmbd. start_samba3 fixes the order: directories, system accounts, smb.conf,
// passwords, daemons, each step relying on those before it. The user list read once at the top
// feeds the accounts, the shares' user lists and the passwords, so all three agree on who may log
// in. Restart is the same path as start, because running daemons are reloaded rather than
// replaced.
constexpr const char *smb_conf = "/tmp/smb.conf";

// A value of smb.conf runs to the end of its line; a trailing backslash
// would join the next line to it, a quote or bracket could end its field.
bool valid_smb_value(std::string_view v) {
  return valid_text(v) && v.find_first_of("\"[]") == std::string_view::npos && !v.ends_with('\\');
}

std::string smb_setting(const char *key) {
  // A rejected value becomes an empty one, so its line stays in smb.conf with nothing after the
  // equals sign.
  return setting_checked(key, valid_smb_value, "smb.conf value of one line").value_or("");
}

// Bit 0 of access marks an SMB user. start_samba3 applies the same two tests when it creates
// accounts, so a share cannot list a name that got none.
bool is_smb_user(std::string_view name, const std::vector<samba3_user> &users) {
  for (const samba3_user &u : users)
    if (u.name == name && (u.access & 1) && valid_account_name(u.name)) return true;
  return false;
}

std::string smb_conf_text(const std::vector<samba3_user> &users) {
  std::string name = setting_checked("router_name", valid_hostname, "host name").value_or("");
  std::string c = strprintf(
      "[global]\nlog level = 1\nnetbios name = %s\nserver string = %s\nsyslog = 10\n"
      "encrypt passwords = true\npreferred master = yes\nuse sendfile = yes\naio read size = 2048\n"
      "aio write size = 2048\nlarge readwrite = yes\nsecurity = user\noplocks = no\nlevel2 oplocks = no\nmangled names = no\n"
      "max stat cache size = 64\nworkgroup = %s\nbind interfaces only = yes\nguest account = nobody\n"
      "map to guest = %s\nsmb passwd file = /var/samba/smbpasswd\nprivate dir = /var/samba\n"
      "passdb backend = smbpasswd\nlog file = /var/smbd.log\nmax log size = 1000\n"
      "socket options = TCP_NODELAY IPTOS_LOWDELAY SO_SNDBUF=262144 SO_RCVBUF=262144\nread raw = yes\n"
      "write raw = yes\nmax xmit = 65536\ndead time = 15\ngetwd cache = yes\nlpq cache time = 30\n"
      "min protocol = %s\nmax protocol = %s\nprinting = none\nload printers = No\n"
      "usershare allow guests = Yes\n",
      name.c_str(), smb_setting("samba3_srvstr").c_str(), smb_setting("samba3_workgrp").c_str(),
      smb_setting("samba3_guest").c_str(), smb_setting("samba3_min_proto").c_str(),
      smb_setting("samba3_max_proto").c_str());
  for (const samba3_share &s : getsamba3shares()) {
    if (s.label.empty()) continue;
    // An empty result is valid and means the mount point itself; only nullopt rejects the share. A
    // mount point /mnt/sda1 with subfolder music gives the path "/mnt/sda1/music".
    auto sub = share_subdir(s.subdir);
    if (!valid_share_label(s.label) || !valid_share_mountpoint(s.mountpoint) || !sub) {
      check_failed("samba3_shares", s.label + ">" + s.mountpoint + ">" + s.subdir, "share of a plain label and path");
      continue;
    }
    std::string valid;
    // The first name brings a leading space and later ones a comma, so alice and bob end up as
    // "valid users = alice, bob".
    for (const std::string &u : s.users)
      if (is_smb_user(u, users)) valid += (valid.empty() ? " " : ", ") + u;
    // Samba reads an empty "valid users" as everyone, so a private share without a usable user is
    // left out altogether.
    if (!s.public_share && valid.empty()) continue;
    c += "[" + s.label + "]\ncomment = \"" + s.label + "\"\n";
    c += "path = \"" + s.mountpoint + (sub->empty() ? "" : "/" + *sub) + "\"\n";
    c += std::string("read only = ") + (s.access == "ro" ? "yes" : "no") + "\n";
    c += std::string("guest ok = ") + (s.public_share ? "yes" : "no") + "\n";
    // This line has no line feed of its own; the string after it begins with one, which ends
    // either this line or an empty one.
    if (!s.public_share) c += "valid users =" + valid;
    c += "\nforce user = root\n";
  }
  return c;
}

// A password for the SMB database, on smbpasswd's standard input: never
// on a command line.
void set_smb_password(const std::string &name, const std::string &password) {
  // With -s smbpasswd reads the new password and its confirmation from standard input, hence the
  // same line twice.
  std::string twice = password + "\n" + password + "\n";
  std::string conf = getdefaultconfig("samba3", "smb.conf");
  int status = eval_input({"smbpasswd", "-c", conf, "-a", "-s", name}, twice, 20);
  if (status != 0) kv_loginfo("samba3", "smbpasswd failed for %s (status %d)", name.c_str(), status);
}

void start_smb_daemon(const char *daemon) {
  // A running daemon that accepts the reload picks up the new smb.conf and keeps its process; the
  // launch below is for one that is not running.
  if (reload_process(daemon) == 0) return;
  std::string conf = getdefaultconfig("samba3", "smb.conf");
  // Up to two launches, the second only if no process is found after the first.
  for (int attempt = 0; attempt < 2 && pidof(daemon) <= 0; ++attempt) eval_va(daemon, "-D", "-s", conf);
  if (pidof(daemon) <= 0) kv_loginfo(daemon, "failed to start");
}

}  // namespace

int start_samba3() {
  if (!nvram_matchi("samba3_enable", 1)) {
    // txworkq is written and committed only when it has to change, here and below, so repeated
    // starts do not write the store again.
    if (nvram_matchi("txworkq", 1)) {
      nvram_unset("txworkq");
      nvram_async_commit();
    }
    stop_samba3();
    return 0;
  }
  if (!nvram_matchi("txworkq", 1)) {
    nvram_seti("txworkq", 1);
    nvram_async_commit();
  }
  for (const char *d : {"/var/samba", "/var/run", "/var/run/samba", "/var/cache", "/var/cache/samba"})
    make_dirs(d, 0700);
  // An existing database is kept; only a missing one is created, empty and readable by its owner
  // alone.
  if (!f_exists("/var/samba/smbpasswd")) write_file("/var/samba/smbpasswd", "", 0600);

  std::vector<samba3_user> users = getsamba3users();
  std::vector<service_account> accounts;
  int uid = 1000;
  for (const samba3_user &u : users) {
    if (u.name.empty() || !(u.access & 1)) continue;
    if (!valid_account_name(u.name)) {
      check_failed("samba3_users", u.name, "user name of letters, digits, '.', '_' and '-'");
      continue;
    }
    // Numbers go only to accepted users: if the second of three lacks the SMB bit, the first gets
    // 1000 and the third 1001.
    accounts.push_back({u.name, uid++, 1000, u.name, "/var", "/bin/false"});
  }
  // The one writer of the account files keeps these through later rewrites.
  set_service_accounts("samba", accounts);

  // In advanced mode the stored text is used as it stands, and the share list and the other
  // samba3_ values have no effect on the file.
  std::string conf = nvram_matchi("samba3_advanced", 1) ? nvram_safe_get("samba3_conf") : smb_conf_text(users);
  if (write_file(smb_conf, conf) != 0) {
    perror(smb_conf);
    return 0;
  }
  // smbpasswd adds only names that exist as system accounts and reads smb.conf, so both must be in
  // place before this call.
  set_smb_password("nobody", nvram_default_get("samba3_nobody_passwd", "nobody"));
  for (const service_account &a : accounts)
    for (const samba3_user &u : users)
      if (u.name == a.name) {
        if (u.password.empty())
          kv_loginfo("samba3", "%s has no password; no SMB login", u.name.c_str());
        else
          set_smb_password(u.name, u.password);
        // The first entry with the name decides; a later duplicate does not change the password.
        break;
      }

  // Shared, and sticky: no one replaces another's files there.
  set_mode("/jffs", 01777);
  start_smb_daemon("smbd");
  start_smb_daemon("nmbd");
  return 0;
}

int stop_samba3() {
  stop_process("smbd", "samba daemon");
  stop_process("nmbd", "daemon");
  if (DIR *d = opendir("/var/run")) {
    while (dirent *e = readdir(d)) {
      std::string_view n = e->d_name;
      // Samba puts the configuration file's name into its pid file when it is not the default one,
      // as in smbd-smb.conf.pid, so the suffix matches the files of both daemons.
      if (n.ends_with("smb.conf.pid")) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  }
  return 0;
}

// With samba3_enable off this stops the daemons, since start_samba3 handles that case itself.
int restart_samba3() { return start_samba3(); }
