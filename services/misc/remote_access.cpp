// SSH (dropbear) and telnet, and the two commands that change the web
// administrator's credentials, which are also root's.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "platform/zencrypt.h"
#include "services/misc/misc.h"
#include "system/system.h"

namespace {

constexpr const char *ssh_dir = "/tmp/root/.ssh";
constexpr const char *host_key = "/tmp/root/.ssh/ssh_host_ed25519_key";
// The key in OpenSSH form on its way into the store; it sits in root's
// private folder, not in the shared /tmp, and is removed on every path.
constexpr const char *tmp_host_key = "/tmp/root/.ssh/tmp_host_key";
constexpr const char *authorized_keys = "/tmp/root/.ssh/authorized_keys";

// Both daemons log in as root with the web password, so they stay down
// while that password is the factory one, whatever the user name is. A
// password that nothing has set counts as the factory one.
bool factory_password() {
  std::string pw = nvram_safe_get("http_passwd");
  if (pw.empty()) return true;
  const nvram_tuple *table = load_defaults();
  bool factory = false;
  for (const nvram_tuple *t = table; t->name != nullptr; ++t)
    if (std::string_view(t->name) == "http_passwd") factory = pw == t->value;
  free_defaults(table);
  return factory;
}

// May the daemon run? It logs why not when the password holds it back.
bool remote_access_allowed(const char *enable_key, const char *tag) {
  if (!nvram_matchi(enable_key, 1)) return false;
  if (factory_password()) {
    kv_loginfo(tag, "not started while the factory password is in force");
    return false;
  }
  return true;
}

// The setting's text as a 0600 file ending with a line feed; -1 when the
// setting is empty or the file cannot be written.
int write_key_file(const char *key, const char *path) {
  std::string value = nvram_safe_get(key);
  if (value.empty()) return -1;
  if (!value.ends_with('\n')) value += '\n';
  if (write_file(path, value, 0600) != 0) {
    perror(path);
    return -1;
  }
  return 0;
}

// A fresh host key, kept in the store in OpenSSH form. A key file left
// from an older key is removed first: dropbearkey will not overwrite it,
// and the old key would be read back as the new one.
bool generate_host_key() {
  remove_file(host_key);
  remove_file(tmp_host_key);
  eval_va("dropbearkey", "-t", "ed25519", "-f", host_key);
  eval_va("dropbearconvert", "dropbear", "openssh", host_key, tmp_host_key);
  auto text = read_file(tmp_host_key);
  remove_file(tmp_host_key);
  if (!text || text->empty() || text->size() > 4095) {
    kv_loginfo("dropbear", "could not make a host key");
    return false;
  }
  nvram_set("sshd_ed25519_host_key", *text);
  return write_key_file("sshd_ed25519_host_key", host_key) == 0;
}

}  // namespace

// Settings whose change makes a start necessary, and the daemon whose
// absence does.
const char *sshd_deps() {
  return "sshd_enable http_username http_passwd sshd_ed25519_host_key sshd_authorized_keys sshd_port sshd_rw sshd_passwd_auth sshd_forwarding";
}
const char *sshd_proc() { return "dropbear"; }
const char *telnetd_deps() { return "telnetd_enable http_username http_passwd"; }
const char *telnetd_proc() { return "telnetd"; }

int start_sshd() {
  nvram_unset("sshd_rsa_host_key");
  stop_sshd();
  if (!remote_access_allowed("sshd_enable", "dropbear")) return 0;

  make_dirs(ssh_dir, 0700);
  if (!nvram_matchi("sshd_keyready", 1)) remove_file("/tmp/id_ed25519_ssh");

  bool generated = false;
  if (write_key_file("sshd_ed25519_host_key", host_key) != 0) generated = generate_host_key();
  // The stored OpenSSH text becomes dropbear's own format in place.
  eval_va("dropbearconvert", "openssh", "dropbear", host_key, host_key);
  nvram_unset("sshd_dss_host_key");
  if (generated) nvram_commit();

  write_key_file("sshd_authorized_keys", authorized_keys);

  stop_sshd();
  argv_t argv = {"dropbear", "-b", "/tmp/loginprompt", "-r", host_key};
  if (auto port = setting_checked("sshd_port", valid_port, "port")) {
    argv.push_back("-p");
    argv.push_back(*port);
  }
  if (auto rw = setting_checked("sshd_rw", [](std::string_view v) { return valid_int(v, 1, 10485760); },
                                "receive window of 1 to 10485760 bytes")) {
    argv.push_back("-W");
    argv.push_back(*rw);
  }
  if (!nvram_matchi("sshd_passwd_auth", 1)) argv.push_back("-s");
  if (nvram_matchi("sshd_forwarding", 1)) argv.push_back("-a");
  kv_logstart("dropbear", _log_evalpid(argv, nullptr, 0, nullptr));
  return 0;
}

int stop_sshd() {
  stop_process("dropbear", "ssh daemon");
  nvram_delstates(sshd_deps());
  return 0;
}

int start_telnetd() {
  stop_telnetd();
  if (!remote_access_allowed("telnetd_enable", "telnetd")) return 0;
  kv_logstart("telnetd", _log_evalpid({"telnetd"}, nullptr, 0, nullptr));
  return 0;
}

int stop_telnetd() {
  stop_process("telnetd", "daemon");
  nvram_delstates(telnetd_deps());
  return 0;
}

int setpasswd_main(int, char **) {
  start_mkfiles();
  return 0;
}

int setuserpasswd_main(int argc, char **argv) {
  // An empty password would leave root open; an empty name is no account.
  if (argc < 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
    std::fputs("usage: setuserpasswd [username] [password]\n", stderr);
    return 22;
  }
  std::string user = zencrypt(argv[1]);
  std::string pass = zencrypt(argv[2]);
  if (user.empty() || pass.empty()) {
    kv_loginfo("setuserpasswd", "no random bytes for the salt; credentials unchanged");
    return 1;
  }
  if (factory_password()) nvram_seti("unblock", 1);
  nvram_set("http_username", user);
  nvram_set("http_passwd", pass);
  nvram_async_commit();
  start_mkfiles();
  return 0;
}
