// The host table /tmp/hosts: "address<TAB>name" lines that dnsmasq serves.
//
// Names come from settings (the router's name, static leases), so they are
// checked and written by us, never handed to a shell. Each change rewrites
// the whole file by rename, so a symlink planted at the path is replaced,
// not followed, and dnsmasq never reads half a line.
#include <string>
#include <string_view>

#include "network/lan/lan.h"
#include "platform/checks.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/shell.h"

namespace {

bool has_word(std::string_view text, std::string_view word) {
  for (const std::string &w : split_words(text, " \t\r\n"))
    if (w == word) return true;
  return false;
}

}  // namespace

void append_host_entry(std::string_view name, std::string_view ip, bool with_domain) {
  if (name.empty() || ip.empty()) return;
  if (!valid_domain(name)) {
    check_failed("host name", name, "host name");
    return;
  }
  if (!valid_ipv4(ip)) {
    check_failed(strprintf("address of %.*s", static_cast<int>(name.size()), name.data()), ip,
                 "IPv4 address");
    return;
  }

  std::string entry(name);
  std::string domain = nvram_safe_get("lan_domain");
  if (with_domain && !domain.empty() && name != "localhost") {
    if (valid_domain(domain)) {
      entry += '.';
      entry += domain;
    } else {
      check_failed("lan_domain", domain, "domain name");
    }
  }
  // Checked parts joined by one dot can still pass the name length limit.
  if (!valid_domain(entry)) {
    check_failed("host name", entry, "host name");
    return;
  }

  std::string table = read_file(HOSTS_FILE).value_or("");
  if (has_word(table, entry)) return;
  if (!table.empty() && table.back() != '\n') table += '\n';
  table += ip;
  table += '\t';
  table += entry;
  table += '\n';
  if (write_file(HOSTS_FILE, table, 0644) != 0)
    kv_loginfo("lan", "cannot write %s", HOSTS_FILE);
}

void write_hosts_file() {
  // Start from an empty table; the entries below are added one by one so
  // that the same duplicate rule applies to every name.
  if (write_file(HOSTS_FILE, "", 0644) != 0) kv_loginfo("lan", "cannot write %s", HOSTS_FILE);
  append_host_entry("localhost", "127.0.0.1", false);

  std::string name = nvram_safe_get("wan_hostname");
  if (name.empty()) name = nvram_safe_get("router_name");
  if (name.empty()) return;
  std::string ip = nvram_safe_get("lan_ipaddr");
  append_host_entry(name, ip, false);
  append_host_entry(name, ip, true);
}
