// Netfilter extensions that the firmware's kernel has and a stock kernel
// may lack. Each is detected once per run by a real load of one rule into a
// chain nobody jumps to; the full load that follows replaces the table and
// so removes that chain again. Lines that need a missing extension are left
// out, so one unknown target does not cost the whole table.
#include <unistd.h>

#include "firewall/firewall.h"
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

}  // namespace

const char *fw_ext_name(unsigned ext) {
  for (const ext_probe &p : probes)
    if (p.bit == ext) return p.name;
  return "?";
}

unsigned detect_missing_extensions(unsigned wanted) {
  unsigned missing = 0;
  for (const ext_probe &p : probes) {
    if (!(wanted & p.bit)) continue;
    std::string text = strprintf("*%s\n:fw_probe - [0:0]\n-A fw_probe %s\nCOMMIT\n", p.table, p.rule);
    int rc = write_file(PROBE_FILE, text, 0600) == 0
                 ? _evalpid({"iptables-restore", "--noflush", PROBE_FILE}, ">/dev/null", 10, nullptr)
                 : -1;
    if (rc != 0) {
      missing |= p.bit;
      kv_loginfo("firewall", "extension %s is not available; its rules are left out", p.name);
    }
  }
  unlink(PROBE_FILE);
  return missing;
}
