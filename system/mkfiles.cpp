// The account files and the run-time folders. Also called after a change
// of the accounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/checks.h"

#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/uplink.h"
#include "system/system.h"

namespace {

bool crypt_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

bool crypt_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!crypt_char(c)) return false;
  return true;
}

// A crypt(3) hash: 13 characters of the traditional form, or
// "$id$salt$hash" with each part made of crypt characters.
bool valid_crypt_hash(std::string_view h) {
  if (h.size() == 13) return crypt_chars(h);
  if (!h.starts_with('$')) return false;
  size_t a = h.find('$', 1);
  if (a == std::string_view::npos) return false;
  size_t b = h.find('$', a + 1);
  if (b == std::string_view::npos) return false;
  return crypt_chars(h.substr(1, a - 1)) && crypt_chars(h.substr(a + 1, b - a - 1)) &&
         crypt_chars(h.substr(b + 1));
}

void make_dir(const char *path, mode_t mode) {
  if (make_folder(path, mode) == 0) set_mode(path, mode);
}

// /var/log is shared (01777): a link or a FIFO planted there is neither
// followed nor waited on.
void touch(const char *path) { touch_file(path); }

constexpr const char *accounts_dir = "/tmp/etc/accounts.d";

bool account_field(std::string_view v) {
  for (char c : v)
    if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// The accounts other services added, each owner's in its own file, one
// passwd line each; they have no password of their own.
void add_service_accounts(std::string &passwd, std::string &shadow) {
  for (const std::string &o : list_folder(accounts_dir)) {
    auto text = read_file(std::string(accounts_dir) + "/" + o);
    if (!text) continue;
    for (const std::string &line : split_words(*text, "\n")) {
      passwd += line + "\n";
      shadow += line.substr(0, line.find(':')) + ":*:0:0:99999:7:::\n";
    }
  }
}

}  // namespace

bool valid_account_name(std::string_view v) {
  if (v.empty() || v.size() > 32 || v.front() == '-') return false;
  for (char c : v)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

int set_service_accounts(std::string_view owner, const std::vector<service_account> &accounts) {
  std::string lines;
  for (const service_account &a : accounts) {
    if (!valid_account_name(a.name) || !account_field(a.gecos) || !account_field(a.home) ||
        !account_field(a.shell) || a.uid < 0 || a.gid < 0) {
      check_failed("account", a.name, "account of a plain name and fields without ':'");
      continue;
    }
    lines += strprintf("%s:x:%d:%d:%s:%s:%s\n", a.name.c_str(), a.uid, a.gid, a.gecos.c_str(),
                       a.home.c_str(), a.shell.c_str());
  }
  make_dir("/tmp/etc", 0700);
  make_dir(accounts_dir, 0700);
  if (write_file(std::string(accounts_dir) + "/" + std::string(owner), lines, 0600) != 0) return -1;
  start_mkfiles();
  return 0;
}

int start_mkfiles() {
  for (const char *d : {"/tmp/root", "/tmp/root/.ssh", "/tmp/etc"}) make_dir(d, 0700);

  // The hash goes into a colon-separated line: anything but a crypt hash
  // could add fields or accounts, so it locks the account instead.
  std::string hash = nvram_safe_get("http_passwd");
  if (!valid_crypt_hash(hash)) {
    kv_loginfo("mkfiles", "http_passwd is not a crypt hash; the root account is locked");
    hash = "!";
  }
  // The hashes sit in the shadow file, which only root reads; the passwd
  // file every process reads says "x".
  std::string passwd = "root:x:0:0:Root User,,,:/tmp/root:/bin/sh\n"
                       "reboot:x:0:0:Root User,,,:/tmp/root:/sbin/reboot\n"
                       "nobody:x:99:99:Nobody:/:/bin/false\n";
  std::string shadow = "root:" + hash + ":0:0:99999:7:::\n" + "reboot:" + hash + ":0:0:99999:7:::\n" +
                       "nobody:*:0:0:99999:7:::\n";
  add_service_accounts(passwd, shadow);
  if (write_file("/tmp/etc/shadow", shadow, 0600) != 0) {
    perror("/tmp/etc/shadow");
    return 0;
  }
  if (write_file("/tmp/etc/passwd", passwd) != 0) {
    perror("/tmp/etc/passwd");
    return 0;
  }
  if (write_file("/tmp/etc/group", "root:x:0:\nnobody:x:99:\n") != 0) {
    perror("/tmp/etc/group");
    return 0;
  }

  for (const char *d : {"/var/spool", "/var/spool/cron", "/var/lock", "/var/lock/subsys",
                        "/var/spool/cron/crontabs"})
    make_dir(d, 0700);
  touch("/var/spool/cron/crontabs/root");
  make_dir("/var/lib", 0755);
  make_dir("/var/lib/misc", 0755);
  make_dir("/var/tmp", 01777);
  make_dir("/var/log", 0755);
  touch("/var/log/messages");
  // Shared scratch space: the sticky bit keeps users from replacing the
  // files root runs from there.
  set_mode("/tmp", 01777);

  dns_to_resolv();

  if (nvram_matchi("unblock", 1)) {
    nvram_unset("unblock");
    // Remote access sits in a higher room: reached by name.
    call_service("start", "telnetd");
    call_service("start", "sshd");
  }
  return 0;
}
