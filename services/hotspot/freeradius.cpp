// The RADIUS server: a private copy of the stock FreeRADIUS tree under
// /jffs, its listeners on radius_port (authentication) and radius_port + 1
// (accounting), the client and user lists from the store, and the daemon.
//
// The lists are kept in the store, one entry a line:
//   radius_clients: "address secret"   (address: IPv4/IPv6 address or network;
//                                       the secret is the rest of the line)
//   radius_users:   "user<TAB>password<TAB>down<TAB>up<TAB>expiry<TAB>enabled"
//                   (down/up in kbit/s, 0 none; expiry in days since
//                   1970-01-01, 0 never; enabled 0 or 1)
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "services/hotspot/hotspot.h"
#include "services/hotspot/radius_files.h"
#include "services/hotspot/radius_tree.h"

namespace {

constexpr const char kTree[] = "/jffs/etc/freeradius";
constexpr unsigned long long kMinFree = 8ULL << 20;

// The firmware's read-only tree; Debian keeps it one level down.
std::string stock_root() {
  return f_exists("/etc/freeradius/radiusd.conf") ? "/etc/freeradius" : "/etc/freeradius/3.0";
}
std::string tree(std::string_view rel) { return std::string(kTree) + "/" + std::string(rel); }

void touch(const std::string &path) {
  if (!f_exists(path)) write_file(path, "", 0600);
}

constexpr std::pair<const char *, const char *> kDefaults[] = {
    {"radius_country", "DE"},       {"radius_state", "Saxony"},
    {"radius_locality", "none"},    {"radius_expiration", "365"},
    {"radius_passphrase", "plomtura"}, {"radius_organisation", "KORVAN"},
    {"radius_email", "root@localhost"}, {"radius_common", "KORVAN FreeRadius Certificate"},
    {"radius_port", "1812"},        {"radius_enabled", "0"}};

unsigned long long free_space(const char *path) {
  struct statvfs st {};
  if (statvfs(path, &st) != 0) return 0;
  return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

}  // namespace

void default_radius_settings() {
  for (const auto &[key, def] : kDefaults) nvram_default_get(key, def);
}

void prepare_radius_dir() {
  if (f_exists(tree("radiusd.conf"))) return;
  make_dirs("/jffs/etc", 0700);
  make_dirs(kTree, 0700);
  eval_va("cp", "-R", stock_root() + "/.", kTree);
  // It holds the pass phrase and the keys.
  set_mode(kTree, 0700);
}

// Stock EAP file with the pass phrase (and, from the start, the server
// identity) set; substituted here, never by a shell.
void write_eap(bool with_identity) {
  std::optional<std::string> stock = read_file(stock_root() + "/mods-available/eap");
  if (!stock) return;
  std::string text = *stock;
  // The same fallback as the certificates' own, so the key still opens.
  const std::string pass =
      setting_checked("radius_passphrase", valid_cert_word, "pass phrase (letters, digits, ._+-=@%,:)")
          .value_or("plomtura");
  text = replace_all(text, "private_key_password = whatever", "private_key_password = " + radius_quote(pass));
  if (with_identity)
    if (auto host = setting_checked("wan_hostname", valid_hostname, "host name"))
      text = replace_all(text, "theserver@example.com", *host);
  write_file(tree("mods-available/eap"), text, 0600);
}

int stop_freeradius() {
  stop_process("radiusd", "daemon");
  return 0;
}

int start_freeradius() {
  default_radius_settings();
  if (!nvram_matchi("radius_enabled", 1)) {
    stop_freeradius();
    return 0;
  }
  if (!jffs_mounted() && free_space("/jffs") < kMinFree) {
    kv_loginfo("freeradius", "not started: less than 8 MiB free on /jffs");
    return 0;
  }
  prepare_radius_dir();
  std::optional<std::string> port = setting_checked("radius_port", valid_radius_auth_port, "port 1-65534");
  if (std::optional<std::string> site = read_file(stock_root() + "/sites-available/default"))
    write_file(tree("sites-available/default"), set_listen_ports(*site, port.value_or("1812")), 0600);
  if (!f_exists(tree("certs/server.pem"))) start_gen_radius_cert();
  write_eap(true);
  touch(tree("clients.manual"));
  if (write_file(tree("clients.conf"), radius_clients_conf(nvram_safe_get("radius_clients")), 0600) != 0) {
    kv_loginfo("freeradius", "not started: cannot write clients.conf");
    return 0;
  }
  touch(tree("users.manual"));
  touch(tree("mods-config/files/users.manual"));
  if (write_file(tree("mods-config/files/authorize"), radius_users_file(nvram_safe_get("radius_users")), 0600) != 0) {
    kv_loginfo("freeradius", "not started: cannot write the user list");
    return 0;
  }
  if (reload_process("radiusd") == 0) return 0;
  kv_logstart("freeradius", _log_evalpid({"radiusd", "-d", kTree}, nullptr, 30, nullptr));
  return 0;
}

int restart_freeradius() { return start_freeradius(); }
