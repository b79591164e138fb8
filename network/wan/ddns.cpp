// Dynamic DNS through inadyn: its configuration for the chosen provider,
// its address cache kept across reboots in the store, and the hook inadyn
// runs after each successful update.
#include "network/wan/ddns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "network/wan/wan.h"
#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram.h"
#include "platform/service_call.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// Turns the stored settings into inadyn's configuration and runs the daemon around an address
// cache that lives both in /tmp/ddns and in nvram. ddns_setup_now() resolves the provider number
// once, and the text builders and the start, stop and success handlers work from that result.
// start_ddns() compares the settings with their "_buf" copies: a difference drops the cache,
// otherwise the stored cache is written back to files before inadyn starts. After an update inadyn
// runs ddns_success, which stores the cache and renews the copies, so both sides must derive them
// through buf_value().
constexpr const char *kDir = "/tmp/ddns";
constexpr const char *kConf = "/tmp/ddns/inadyn.conf";
constexpr const char *kLog = "/tmp/ddns/ddns.log";
constexpr const char *kProviders = "/etc/ddns_providers";
constexpr size_t kHostWordMax = 127;
constexpr size_t kCacheLineMax = 79;

struct buf_key {
  const char *buf;
  const char *source;  // with the provider's suffix when per_provider
  bool per_provider;
  bool hashed;
};
// What the last successful update was made with. The password is kept only
// as its hash: the copy exists to notice a change.
constexpr buf_key kBufKeys[] = {
    {"ddns_enable_buf", "ddns_enable", false, false},
    {"ddns_username_buf", "ddns_username", true, false},
    {"ddns_passwd_buf", "ddns_passwd", true, true},
    {"ddns_hostname_buf", "ddns_hostname", true, false},
    {"ddns_ipv6_buf", "ddns_ipv6", false, false},
    {"ddns_ssl_buf", "ddns_ssl", false, false},
    {"ddns_wildcard_buf", "ddns_wildcard", true, false},
    {"ddns_custom_buf", "ddns_custom_5", false, false},
    {"ddns_path_buf", "ddns_path_5", false, false},
};

constexpr const char *kLogLevels[] = {"none", "err", "info", "notice", "debug"};

// Both start_ddns() and ddns_success_main() go through here, so like is compared with like: a
// hashed entry is the hash on both sides. For provider 7 the user name comes from ddns_username_7,
// while ddns_ssl is read without a suffix.
std::string buf_value(const buf_key &k, std::string_view sfx) {
  std::string v = nvram_safe_get(k.per_provider ? std::string(k.source) + std::string(sfx) : k.source);
  return k.hashed ? hash_string(v) : v;
}

// A quoted value's line; nothing (logged) when the value is refused.
std::string quoted_line(const char *name, std::string_view key, std::string_view value) {
  auto q = inadyn_quote(value);
  if (!q) {
    check_failed(key, value, "text without control characters");
    return {};
  }
  return std::string(name) + " = " + *q + "\n";
}

std::string section(const ddns_setup &s, const std::string &id, bool ipv6) {
  const std::string sfx = s.suffix;
  std::string out = s.number == 5 ? "custom namecheap {\n" : "provider " + id + " {\n";
  const std::string user_key = "ddns_username" + sfx, pass_key = "ddns_passwd" + sfx;
  // Providers 11 and 28 get a password line and no username line.
  if (s.number == 11 || s.number == 28) {
    out += quoted_line("password", pass_key, nvram_safe_get(pass_key));
  } else {
    out += quoted_line("username", user_key, nvram_safe_get(user_key));
    if (s.number == 27 || s.number == 32)
      out += quoted_line("password", "ddns_fixed_passwd", nvram_default_get("ddns_fixed_passwd", "vumtrask"));
    else
      out += quoted_line("password", pass_key, nvram_safe_get(pass_key));
  }
  std::string hosts;
  // A refused word is logged and skipped, so one bad name does not cost the others their update.
  // Two accepted words a.example and b.example give hostname = {"a.example", "b.example"}.
  for (const std::string &h : split_words(nvram_safe_get("ddns_hostname" + sfx))) {
    auto q = h.size() <= kHostWordMax ? inadyn_quote(h) : std::nullopt;
    if (!q) {
      check_failed("ddns_hostname" + sfx, h, "host name");
      continue;
    }
    hosts += (hosts.empty() ? "" : ", ") + *q;
  }
  out += "hostname = {" + hosts + "}\n";
  out += std::string("ssl = ") + (nvram_match("ddns_ssl", "1") ? "true" : "false") + "\n";
  if (nvram_match("ddns_wildcard" + sfx, "1")) out += "wildcard = true\n";
  if (s.number == 5) {
    out += quoted_line("ddns-server", "ddns_custom_5", nvram_safe_get("ddns_custom_5"));
    out += quoted_line("ddns-path", "ddns_path_5", nvram_safe_get("ddns_path_5"));
  }
  // The local check command takes precedence for both address families. Without it only an IPv6
  // section names a check server; an IPv4 section gets neither line and keeps inadyn's own choice.
  if (nvram_match("ddns_wan_ip", "1"))
    out += "checkip-command = \"/sbin/service checkwanip main\"\n";
  else if (ipv6)
    out += "checkip-server = www.cloudflare.com\ncheckip-path = /cdn-cgi/trace\n";
  out += "}\n";
  return out;
}

// The cache file of an identifier for the host-name value; "" when the
// value cannot name a file in the folder. The custom provider has no
// identifier: its file is "-<hosts>.cache".
std::string cache_path(const std::string &id, const std::string &hosts, bool custom) {
  // The value becomes part of a path that is later written and deleted, so a '/' is refused to
  // keep the file inside kDir. Callers take "" to mean there is no cache and skip it.
  if ((id.empty() && !custom) || hosts.empty() || hosts.find('/') != std::string::npos || !valid_text(hosts))
    return {};
  return std::string(kDir) + "/" + id + "-" + hosts + ".cache";
}

void remove_caches(const ddns_setup &s) {
  for (const std::string &p : {s.cache4, s.cache6})
    if (!p.empty()) remove_file(p.c_str());
}

std::string log_level() {
  std::string v = nvram_safe_get("ddns_loglevel");
  if (v.empty()) return "notice";
  // The level goes on inadyn's command line, so only a word from the list is passed on. An unset
  // level falls back quietly, an unknown one is logged first.
  for (const char *l : kLogLevels)
    if (v == l) return v;
  check_failed("ddns_loglevel", v, "inadyn log level");
  return "notice";
}

std::string first_line(const std::string &path) {
  auto text = read_file(path);
  if (!text) return {};
  // Without a newline find() gives npos and substr() takes the whole text, so an unterminated line
  // is still read. Longer lines are cut to 79 characters.
  std::string line = text->substr(0, text->find('\n'));
  if (line.size() > kCacheLineMax) line.resize(kCacheLineMax);
  return line;
}

}  // namespace

std::optional<std::string> inadyn_quote(std::string_view v) {
  if (!valid_text(v)) return std::nullopt;
  std::string out = "\"";
  for (char c : v) {
    // Both characters need the backslash: a bare quote would end the text early, and a bare
    // backslash would swallow the character after it. The value a"b becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::pair<std::string, std::string> ddns_identifiers(int number, std::string_view table) {
  for (const std::string &line : split_words(table, "\n")) {
    std::vector<std::string> w = split_words(line, " \t");
    // The size test comes first, so w[0][0] is read only on a line with words. Numbers are
    // compared as text: "07" does not match 7. The first matching line wins.
    if (w.size() < 2 || w[0][0] == '#' || w[0] != std::to_string(number)) continue;
    return {w[1], w.size() > 2 ? w[2] : ""};
  }
  return {};
}

std::optional<ddns_setup> ddns_setup_from(std::string_view table) {
  auto n = int_value(nvram_safe_get("ddns_enable"), 1, 65);
  if (!n) return std::nullopt;
  ddns_setup s;
  s.number = static_cast<int>(*n);
  s.suffix = s.number == 1 ? "" : "_" + std::to_string(s.number);
  // The custom provider 5 is not looked up, so v4 and v6 stay empty and use_v6 below comes out
  // false. The lookup has to precede that test, which reads v6.
  if (s.number != 5) std::tie(s.v4, s.v6) = ddns_identifiers(s.number, table);
  s.use_v6 = nvram_match("ipv6_enable", "1") && nvram_match("ddns_ipv6", "1") && !s.v6.empty();
  s.v6_only = s.use_v6 && nvram_match("ddns_ipv6_only", "1");
  const std::string hosts = nvram_safe_get("ddns_hostname" + s.suffix);
  s.cache4 = cache_path(s.v4, hosts, s.number == 5);
  s.cache6 = cache_path(s.v6, hosts, false);
  return s;
}

std::string ddns_providers_text(const ddns_setup &s) {
  std::string out = "user-agent = " +
                    inadyn_quote("Mozilla/5.0 (compatible; router " + nvram_safe_get("KV_BOARD") + "/" +
                                 nvram_safe_get("os_version") + "; dynamic DNS client)")
                        .value_or("\"Mozilla/5.0 (compatible; router)\"") +
                    "\n";
  // An unknown provider still yields a valid text, just the user-agent line without a section.
  if (s.number != 5 && s.v4.empty()) {
    kv_loginfo("ddns", "provider %d is not in %s", s.number, kProviders);
    return out;
  }
  if (s.use_v6) {
    out += "allow-ipv6 = true\n";
    // Provider 16 gets the IPv6 section alone even when ddns_ipv6_only is off.
    if (s.number != 16 && !s.v6_only) out += section(s, s.v4, false);
    out += section(s, s.v6, true);
  } else {
    out += section(s, s.v4, false);
  }
  return out;
}

std::string inadyn_conf_text(const ddns_setup &s) {
  // The setting is in days and inadyn wants seconds: 10 days give 864000.
  long long days = setting_int("ddns_force", 0, 3650, 10);
  return strprintf("period = %s\nforced-update = %lld\n", s.number == 7 ? "900" : "600", days * 86400) +
         ddns_providers_text(s) + "\n";
}

std::optional<ddns_setup> ddns_setup_now() {
  return ddns_setup_from(read_file(kProviders).value_or(""));
}

int start_ddns() {
  auto s = ddns_setup_now();
  if (!s) return 0;
  make_dirs(kDir, 0744);
  // The file holds the account password, hence mode 0600. It is written before the launch because
  // inadyn reads it through -f.
  if (write_file(kConf, inadyn_conf_text(*s), 0600) != 0) {
    perror(kConf);
    return 0;
  }
  bool changed = false;
  for (const buf_key &k : kBufKeys)
    if (nvram_safe_get(k.buf) != buf_value(k, s->suffix)) changed = true;
  // The remembered address belongs to the old settings. Clearing the stored copies as well as the
  // files matters, since the two restores below would otherwise bring the old cache back.
  if (changed) {
    nvram_safe_unset("ddns_cache");
    nvram_safe_unset("ddns_cache_ipv6");
    remove_file(kLog);
    remove_caches(*s);
  }
  if (!s->cache4.empty() && !nvram_empty("ddns_cache")) writenvram("ddns_cache", s->cache4);
  if (!s->cache6.empty() && !nvram_empty("ddns_cache_ipv6")) writenvram("ddns_cache_ipv6", s->cache6);

  argv_t argv = {"inadyn", "--cache-dir=/tmp/ddns", "-e", "ddns_success", "--exec-mode=compat", "-f", kConf,
                 "-P", "/var/run/inadyn.pid", "-l", log_level()};
  // A "0" here delays inadyn by 30 seconds for a single start; the flag is set to "1" at once so
  // later starts go without the delay.
  if (nvram_match("ddns_once", "0")) {
    argv.insert(argv.end(), {"-t", "30"});
    nvram_set("ddns_once", "1");
  }
  argv.emplace_back("-C");
  kv_logstart("ddns", _log_evalpid(argv, nullptr, 0, nullptr));
  return 0;
}

int stop_ddns() {
  // The daemon goes first so that it cannot write its cache again after the removal. The copies in
  // nvram stay, and the next start restores from them.
  stop_process("inadyn", "dynamic dns daemon");
  if (auto s = ddns_setup_now()) remove_caches(*s);
  if (nvram_match("ddns_enable", "0")) remove_file(kConf);
  remove_file(kLog);
  return 0;
}

int ddns_success_main(int, char **) {
  auto s = ddns_setup_now();
  if (s) {
    for (const auto &[path, key] : {std::pair{s->cache4, "ddns_cache"}, {s->cache6, "ddns_cache_ipv6"}}) {
      // Providers with one address family leave the other path empty, and a file may not exist
      // yet; in both cases the stored value is kept.
      if (path.empty() || !f_exists(path)) continue;
      std::string line = first_line(path);
      if (valid_text(line)) nvram_set(key, line);
    }
  }
  const std::string sfx = s ? s->suffix : "";
  // These copies are the baseline for the next start_ddns(): while they match the settings, the
  // cache is reused.
  for (const buf_key &k : kBufKeys) nvram_set(k.buf, buf_value(k, sfx));
  nvram_async_commit();
  return 0;
}
