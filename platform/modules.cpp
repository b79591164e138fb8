// Kernel modules through the system's own module tool, which knows the
// dependencies, the built-in list and the module parameter files.
#include "platform/shell.h"

namespace {

// A word starting with '-' would be read as an option by modprobe.
bool usable_word(const std::string &w) {
  return !w.empty() && w.front() != '-';
}

bool is_parameter(const std::string &w) {
  return w.find('=') != std::string::npos;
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
  // modprobe answers 0 for a module that is built in, and -q keeps it quiet
  // about one this kernel does not have.
  for (const auto &call : module_calls(modules, false))
    if (call.empty() || _evalpid(call, nullptr, 0, nullptr) != 0) ++failed;
  return failed == 0 ? 0 : -1;
}

void rmmod(std::string_view modules) {
  for (const auto &call : module_calls(modules, true))
    if (!call.empty()) _evalpid(call, nullptr, 0, nullptr);
}
