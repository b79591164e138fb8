// Netfilter extensions that the firmware's kernel has and a stock kernel
// may lack. Each is detected by a real load of one rule into a chain nobody
// jumps to; the full load that follows replaces the table and so removes
// that chain again. Lines that need a missing extension are left out, so
// one unknown target does not cost the whole table.
//
// A probe is one more iptables-restore per start. Its answer holds as long
// as the kernel, its modules and the iptables tools stay the same, so it is
// kept in /tmp/.fw_extensions with a key naming exactly those, and asked
// again once any of them changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "firewall/firewall.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/shell.h"

namespace {

struct ext_probe {
  unsigned bit;
  const char *name;
  const char *table;
  const char *rule;
};

// The one list of such extensions and how each is tried.
constexpr ext_probe probes[] = {
    {EXT_TRIGGER, "TRIGGER", "filter", "-j TRIGGER --trigger-type in"},
    {EXT_WEBSTR, "webstr", "filter", "-p tcp -m webstr --content 1 -j DROP"},
    {EXT_LAYER7, "layer7", "filter", "-m layer7 --l7proto http -j DROP"},
    {EXT_IPP2P, "ipp2p", "filter", "-m ipp2p --edk -j DROP"},
    {EXT_IMQ, "IMQ", "mangle", "-j IMQ --todev 0"},
    {EXT_MAC_DESTINATION, "--mac-destination", "filter", "-m mac --mac-destination 00:00:00:00:00:01 -j DROP"},
};

constexpr const char *PROBE_FILE = "/tmp/.ipt_probe";
constexpr const char *CACHE_FILE = "/tmp/.fw_extensions";

// Where iptables keeps its extension libraries on the firmware and on
// Debian; a library added or removed changes its folder.
constexpr const char *XTABLES_DIRS[] = {"/usr/lib/xtables", "/lib/xtables", "/usr/lib/iptables",
                                        "/usr/lib/x86_64-linux-gnu/xtables", "/usr/lib/aarch64-linux-gnu/xtables",
                                        "/usr/lib/arm-linux-gnueabihf/xtables", "/usr/lib/i386-linux-gnu/xtables"};

void add_stat(std::string &key, const char *what, const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  key += strprintf("%s %s %llu %llu %lld %lld.%09ld\n", what, path.c_str(), static_cast<unsigned long long>(st.st_dev),
                   static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                   static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

// FNV-1a: a stable digest of the module list for the key.
unsigned long long digest(std::string_view text) {
  unsigned long long h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// What the answers depend on: this boot of this kernel, the modules it has
// loaded, and the iptables-restore program with its extension libraries.
std::string probe_key() {
  std::string key;
  utsname u{};
  if (uname(&u) == 0) key += strprintf("kernel %s %s %s\n", u.release, u.version, u.machine);
  std::string boot = read_file("/proc/sys/kernel/random/boot_id").value_or("?\n");
  key += "boot " + boot.substr(0, boot.find('\n')) + "\n";
  std::optional<std::string> modules = read_file("/proc/modules");
  key += modules ? strprintf("modules %016llx\n", digest(*modules)) : std::string("modules none\n");
  if (std::optional<std::string> restore = program_path("iptables-restore")) add_stat(key, "restore", *restore);
  for (const char *dir : XTABLES_DIRS) add_stat(key, "xtables", dir);
  return key;
}

struct known {
  unsigned tested = 0, missing = 0;
};

// The cache, only when root wrote it and nobody else can have.
known read_cache(const std::string &key) {
  int fd = open(CACHE_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022) &&
      st.st_size < 65536) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!text.starts_with(key)) return {};
  // "tested HEX missing HEX\n", as write_cache puts it; anything else is no cache.
  // (Read by hand: sscanf would bring scanf's 40 KB into the binary.)
  std::string_view rest = std::string_view(text).substr(key.size());
  known k;
  auto hex_after = [&rest](std::string_view word, unsigned &out) {
    if (!rest.starts_with(word)) return false;
    rest.remove_prefix(word.size());
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out, 16);
    if (ec != std::errc() || p == rest.data()) return false;
    rest.remove_prefix(static_cast<size_t>(p - rest.data()));
    return true;
  };
  if (!hex_after("tested ", k.tested) || !hex_after(" missing ", k.missing)) return {};
  k.missing &= k.tested;
  return k;
}

}  // namespace

const char *fw_ext_name(unsigned ext) {
  for (const ext_probe &p : probes)
    if (p.bit == ext) return p.name;
  return "?";
}

unsigned detect_missing_extensions(unsigned wanted) {
  if (!(wanted & EXT_ALL)) return 0;
  std::string key = probe_key();
  known k = read_cache(key);
  unsigned missing = k.missing & wanted;
  bool learned = false;
  for (const ext_probe &p : probes) {
    if (!(wanted & p.bit) || (k.tested & p.bit)) continue;
    std::string text = strprintf("*%s\n:fw_probe - [0:0]\n-A fw_probe %s\nCOMMIT\n", p.table, p.rule);
    int rc = write_file(PROBE_FILE, text, 0600) == 0
                 ? _evalpid({"iptables-restore", "--noflush", PROBE_FILE}, ">/dev/null", 10, nullptr)
                 : -1;
    if (rc != 0) missing |= p.bit;
    // Loaded, or refused as unknown (status 1 or 2): that holds. A busy
    // lock, a time-out or no program at all says nothing for the next run.
    if (rc == 0 || rc == 1 || rc == 2) {
      k.tested |= p.bit;
      if (rc != 0) k.missing |= p.bit;
      learned = true;
    }
  }
  remove_file(PROBE_FILE);
  if (learned) write_file(CACHE_FILE, key + strprintf("tested %x missing %x\n", k.tested, k.missing), 0600);
  // Logged on every run that leaves lines out, not only when first found.
  for (const ext_probe &p : probes)
    if (missing & p.bit) kv_loginfo("firewall", "extension %s is not available; its rules are left out", p.name);
  return missing;
}
