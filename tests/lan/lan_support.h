// Shared helpers of the LAN sandbox tests: board ports as veth pairs, the
// store, and read-back through iproute2 and sysfs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/sandbox.h"

namespace lantest {

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline bool has(const std::string &text, const std::string &needle) {
  return text.find(needle) != std::string::npos;
}

// Runs a program; its stdout (a failure is reported, not fatal).
inline std::string cmd(const std::vector<std::string> &argv) {
  auto r = sandbox::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// A board port: one end of a veth pair under the port's name.
inline void add_port(const std::string &name) {
  cmd({"ip", "link", "add", name, "type", "veth", "peer", "name", "p-" + name});
}

// Ports whose master is the bridge, from `bridge link`.
inline std::set<std::string> bridge_ports(const std::string &br) {
  std::set<std::string> out;
  std::istringstream lines(cmd({"bridge", "link", "show"}));
  for (std::string line; std::getline(lines, line);) {
    if (!has(line, " master " + br + " ")) continue;
    // "5: ixp0@p-ixp0: <...> mtu 1500 master br0 state ..."
    size_t start = line.find(": ") + 2;
    size_t end = line.find_first_of("@:", start);
    out.insert(line.substr(start, end - start));
  }
  return out;
}

inline std::set<std::string> words(const std::string &list) {
  std::set<std::string> out;
  std::istringstream in(list);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

inline std::string sysfs(const std::string &rel) {
  return trim(sandbox::read_file("/sys/class/net/" + rel).value_or("<missing>"));
}

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Each test starts with an empty store whose folders every program we run
// inherits, and stand-ins for the board programs the LAN runs.
class LanSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    sandbox::fresh_nvram_dirs();
    for (const char *p : {"/usr/sbin/ead", "/usr/sbin/gratarp", "/usr/sbin/event"})
      ASSERT_TRUE(sandbox::install_standin(p));
  }
  static void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
    for (const auto &[k, v] : kv)
      if (v) nvram_set(k, v);
  }
  // The service program, as init runs it.
  static sandbox::run_result service(const std::vector<std::string> &args) {
    auto r = sandbox::run_service(args);
    nvram_reset_cache_for_tests();  // see what it stored
    return r;
  }
};

}  // namespace lantest
