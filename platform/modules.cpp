// Kernel modules through the system's own module tool, which knows the
// dependencies, the built-in list and the module parameter files.
#include <unistd.h>

#include <map>
#include <set>

#include "platform/file.h"
#include "platform/shell.h"

namespace {

// A word starting with '-' would be read as an option by modprobe.
bool usable_word(const std::string &w) { return !w.empty() && w.front() != '-'; }

bool is_parameter(const std::string &w) { return w.find('=') != std::string::npos; }

// The kernel writes module names with '_'; modprobe takes '-' as the same.
std::string kernel_name(std::string_view name) {
  std::string n(name);
  for (char &c : n)
    if (c == '-') c = '_';
  return n;
}

// The names /proc/modules lists as loaded or loading ("name size refs deps
// state address" per line).
std::set<std::string> parse_loaded(std::string_view text) {
  std::set<std::string> out;
  for (const std::string &line : split_words(text, "\n")) {
    std::vector<std::string> f = split_words(line);
    if (f.size() >= 5 && (f[4] == "Live" || f[4] == "Loading")) out.insert(kernel_name(f[0]));
  }
  return out;
}

// Once per process: each firewall start asks for some 30 modules, and on a
// running board nearly all of them are in already. Forgotten after a
// removal, since modprobe -r also takes unused dependencies away.
std::optional<std::set<std::string>> &loaded_cache() {
  static std::optional<std::set<std::string>> cache;
  return cache;
}

// What modprobe answered in this process, by module: loaded (or built in),
// or not to be had. A firewall start asks for the forwarding engine's
// modules twice (itself, then through the shaper), and modprobe's answer
// does not change in between. Forgotten with the list after a removal.
std::map<std::string, bool> &answers() {
  static std::map<std::string, bool> known;
  return known;
}

// A test that records every call without a list of its own sees them all.
bool answers_kept() {
  platform_hook_table &hooks = platform_hooks();
  return hooks.proc_modules || !hooks.run;
}

const std::set<std::string> &loaded_modules() {
  std::optional<std::set<std::string>> &cache = loaded_cache();
  platform_hook_table &hooks = platform_hooks();
  if (hooks.proc_modules) {
    // A test's own list, read afresh each time.
    static std::set<std::string> faked;
    faked = parse_loaded(hooks.proc_modules().value_or(""));
    return faked;
  }
  if (hooks.run) {
    // A test records the calls: what the host has loaded must not change them.
    static const std::set<std::string> none;
    return none;
  }
  // Without /proc/modules nothing is known to be loaded: modprobe decides.
  if (!cache) cache = parse_loaded(read_file("/proc/modules").value_or(""));
  return *cache;
}

// Each module name with the "key=value" words that follow it, in order.
std::vector<argv_t> module_calls(std::string_view modules, bool remove) {
  std::vector<argv_t> calls;
  bool skipping = false;  // parameters of a refused name go with it
  std::string w;
  for (auto pos = foreach_first(modules, w); !w.empty(); pos = foreach_last(pos, w)) {
    if (is_parameter(w) && (skipping || !calls.empty())) {
      if (!skipping && !remove && usable_word(w)) calls.back().push_back(w);
      continue;
    }
    skipping = !usable_word(w) || is_parameter(w);
    if (skipping) {
      calls.push_back(argv_t{});  // counts as a failure
      continue;
    }
    if (remove)
      calls.push_back(argv_t{"modprobe", "-q", "-r", w});
    else
      calls.push_back(argv_t{"modprobe", "-q", w});
  }
  return calls;
}

}  // namespace

int insmod(std::string_view modules) {
  int failed = 0;
  const std::set<std::string> &loaded = loaded_modules();
  // modprobe answers 0 for a module that is built in, and -q keeps it quiet
  // about one this kernel does not have.
  for (const auto &call : module_calls(modules, false)) {
    if (call.empty()) {
      ++failed;
      continue;
    }
    // Loaded already: its parameters were given when it was loaded.
    std::string name = kernel_name(call[2]);
    if (loaded.count(name)) continue;
    if (answers_kept()) {
      auto known = answers().find(name);
      if (known != answers().end()) {
        if (!known->second) ++failed;
        continue;
      }
    }
    bool ok = _evalpid(call, nullptr, 0, nullptr) == 0;
    if (!ok) ++failed;
    if (answers_kept()) answers()[name] = ok;
  }
  return failed == 0 ? 0 : -1;
}

int insmod_all(std::string_view modules) {
  const std::set<std::string> &loaded = loaded_modules();
  argv_t call = {"modprobe", "-q", "-a"};
  bool refused = false;
  std::string w;
  for (auto pos = foreach_first(modules, w); !w.empty(); pos = foreach_last(pos, w)) {
    if (!usable_word(w) || is_parameter(w)) {
      refused = true;
      continue;
    }
    std::string name = kernel_name(w);
    if (loaded.count(name)) continue;
    auto known = answers().find(name);
    if (answers_kept() && known != answers().end()) {
      refused = refused || !known->second;
      continue;
    }
    call.push_back(w);
  }
  // modprobe -a goes on past a module it cannot load and reports it at the
  // end, without saying which: only a whole success is kept.
  int rc = call.size() > 3 ? _evalpid(call, nullptr, 0, nullptr) : 0;
  if (rc == 0 && answers_kept())
    for (std::size_t i = 3; i < call.size(); ++i) answers()[kernel_name(call[i])] = true;
  // Which of them went in, the kernel's list says: read it again when next
  // asked, so a module that did load costs no second modprobe.
  if (rc != 0) loaded_cache().reset();
  return rc == 0 && !refused ? 0 : -1;
}

// Whether the list of loaded modules is known to be whole: when it was
// read from /proc/modules, or a test gave its own, and also when /proc is
// there without it, as a kernel without module support has none loaded.
// A test that records the calls without giving a list sees them all.
bool loaded_list_is_whole() {
  platform_hook_table &hooks = platform_hooks();
  if (hooks.proc_modules) return true;
  if (hooks.run) return false;
  // Asked at each removal (a firewall start makes a dozen); /proc does not
  // come or go while this process lives.
  static const bool whole = access("/proc/modules", R_OK) == 0 || access("/proc/self/stat", R_OK) == 0;
  return whole;
}

void rmmod(std::string_view modules) {
  // Callers take away what may have been loaded (an engine that is
  // switched off, at every firewall start): a module that is not loaded
  // costs no modprobe process.
  const std::set<std::string> &loaded = loaded_modules();
  const bool whole = loaded_list_is_whole();
  bool removed = false;
  for (const auto &call : module_calls(modules, true)) {
    if (call.empty()) continue;
    // One that modprobe loaded in this process is in, listed or not.
    std::string name = kernel_name(call[3]);
    auto known = answers().find(name);
    bool in = loaded.count(name) || (known != answers().end() && known->second);
    if (whole && !in) continue;
    _evalpid(call, nullptr, 0, nullptr);
    removed = true;
  }
  if (removed) forget_loaded_modules();
}

void forget_loaded_modules() {
  loaded_cache().reset();
  answers().clear();
}
