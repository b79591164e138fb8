// Forwarding acceleration: which of the kernel's engines runs. Each mode is
// a list of steps, so that what a start or a stop does can be read (and
// checked) as data; the steps are run in order.
#include "firewall/firewall.h"
#include "platform/nvram.h"

namespace {

constexpr const char *SHORTCUT_MODULES = "fast-classifier shortcut-fe-ipv6 shortcut-fe";
constexpr const char *OFFLOAD_MODULES = "ecm hyfi-bridging qca-nss-sfe";
constexpr const char *CTF = "/proc/ctf";
constexpr const char *NSS_REDIRECT = "/proc/sys/dev/nss/general/redirect";
constexpr const char *ECM_STOP[] = {"/sys/kernel/debug/ecm/front_end_ipv4_stop",
                                    "/sys/kernel/debug/ecm/front_end_ipv6_stop",
                                    "/sys/kernel/debug/ecm/ecm_db/defunct_all"};

using steps = std::vector<sfe_step>;

void unload(steps &s, const char *modules) {
  for (const std::string &m : split_words(modules)) s.push_back({sfe_step::unload, m, ""});
}
void ecm_stop(steps &s) {
  for (const char *path : ECM_STOP) s.push_back({sfe_step::write, path, "1"});
}
void write(steps &s, const char *path, const char *value) { s.push_back({sfe_step::write, path, value}); }
void load(steps &s, std::string module) { s.push_back({sfe_step::load, std::move(module), ""}); }

// Connection manager with offload; the front end is a module parameter,
// which a module that is loaded already would not take: ecm is stopped and
// unloaded first, so a change of mode reaches the kernel.
void offload(steps &s, const char *front_end, const char *redirect) {
  unload(s, SHORTCUT_MODULES);
  ecm_stop(s);
  s.push_back({sfe_step::unload, "ecm", ""});
  write(s, CTF, "0");
  load(s, "qca-nss-sfe");
  load(s, "hyfi-bridging");
  load(s, std::string("ecm front_end_selection=") + front_end);
  write(s, NSS_REDIRECT, redirect);
}

struct sfe_mode {
  const char *value;
  const char *tag;
  const char *text;
};

constexpr sfe_mode modes[] = {
    {"1", "sfe", "shortcut (SFE) forwarding engine successfully started"},
    {"2", "ctf", "fast path (CTF) forwarding successfully started"},
    {"3", "ecm-nss", "Enhanced Connection Manager (ECM) forwarding engine successfully started"},
    {"4", "ecm-nss", "shortcut (NSS-SFE) forwarding engine successfully started"},
    {"5", "ecm-nss", "Enhanced Connection Manager (ECM+NSS-SFE) forwarding engine successfully started"},
};

// Runs the steps; false when a module did not load. Writes and unloads
// may fail on a kernel without that engine, which is not an error.
bool run_steps(const steps &s) {
  bool loaded = true;
  for (const sfe_step &st : s) {
    switch (st.kind) {
      case sfe_step::load:
        if (insmod(st.what) != 0) loaded = false;
        break;
      case sfe_step::load_all:
        if (insmod_all(st.what) != 0) loaded = false;
        break;
      case sfe_step::unload:
        rmmod(st.what);
        break;
      case sfe_step::write:
        writeproc(st.what, st.value);
        break;
    }
  }
  return loaded;
}

}  // namespace

std::vector<sfe_step> sfe_start_steps(std::string_view mode) {
  steps s;
  if (mode == "1") {
    s.push_back({sfe_step::load_all, "ipv6 shortcut-fe shortcut-fe-ipv6 fast-classifier", ""});
    write(s, CTF, "0");
    ecm_stop(s);
    unload(s, OFFLOAD_MODULES);
    write(s, "/sys/fast_classifier/skip_to_bridge_ingress", "1");
    write(s, NSS_REDIRECT, "0");
  } else if (mode == "2") {
    unload(s, SHORTCUT_MODULES);
    ecm_stop(s);
    unload(s, OFFLOAD_MODULES);
    write(s, CTF, "1");
    write(s, NSS_REDIRECT, "0");
  } else if (mode == "3") {
    offload(s, "1", "1");
  } else if (mode == "4") {
    offload(s, "2", "0");
  } else if (mode == "5") {
    offload(s, "4", "1");
  } else {
    s = sfe_stop_steps();
  }
  return s;
}

std::vector<sfe_step> sfe_stop_steps() {
  steps s;
  unload(s, SHORTCUT_MODULES);
  ecm_stop(s);
  write(s, NSS_REDIRECT, "0");
  unload(s, OFFLOAD_MODULES);
  write(s, CTF, "0");
  return s;
}

int start_sfe() {
  std::string mode = nvram_safe_get("sfe");
  bool loaded = run_steps(sfe_start_steps(mode));
  for (const sfe_mode &m : modes) {
    if (mode != m.value) continue;
    if (loaded)
      kv_loginfo(m.tag, "%s", m.text);
    else
      kv_loginfo(m.tag, "a module of the forwarding engine did not load");
  }
  return 0;
}

int stop_sfe() {
  run_steps(sfe_stop_steps());
  kv_loginfo("sfe", "shortcut forwarding engine successfully stopped");
  return 0;
}
