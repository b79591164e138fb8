// The fuzz input as an event environment: NAME=VALUE lines (the value runs
// to the end of its line), looked up like getenv. The last line of a name
// wins, as in an environment built by setenv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/checks.h"
#include "platform/shell.h"

namespace fuzzenv {

inline std::map<std::string, std::string, std::less<>> &vars() {
  static std::map<std::string, std::string, std::less<>> v;
  return v;
}

inline void load(const uint8_t *data, size_t size) {
  vars().clear();
  std::string_view in(reinterpret_cast<const char *>(data), size);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    size_t eq = line.find('=');
    // getenv stops at the first NUL, so a value never holds one.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string value(line.substr(eq + 1));
    value = value.substr(0, value.find('\0'));
    vars()[std::string(line.substr(0, eq))] = value;
  }
}

inline const char *lookup(const char *name) {
  auto it = vars().find(std::string_view(name));
  return it == vars().end() ? nullptr : it->second.c_str();
}

// A property every input must keep: on failure the target aborts, which
// libFuzzer keeps as a crash input.
inline void require(bool ok, const char *what) {
  if (!ok) fuzz_failed(what, __FILE__, __LINE__);
}

// Log lines are checked here instead of going to the system log: each is
// one line without control bytes.
inline void logged(const char *, const char *text) {
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c)
    require(*c >= 0x20 && *c != 0x7f, "a log line holds a control byte");
}

inline bool ip_ok(std::string_view v) { return valid_ipv4(v) || valid_ipv6(v); }

}  // namespace fuzzenv
