// The lines check_failed writes, caught for the length of a scope instead
// of going to the system log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/checks.h"

class check_log {
 public:
  check_log() : previous_(set_check_log_sink(record)) { lines().clear(); }
  ~check_log() { set_check_log_sink(previous_); }
  check_log(const check_log &) = delete;
  check_log &operator=(const check_log &) = delete;

  static std::vector<std::string> &lines() {
    static std::vector<std::string> caught;
    return caught;
  }
  // The lines that begin with "key: ".
  static std::vector<std::string> about(std::string_view key) {
    std::vector<std::string> out;
    for (const std::string &l : lines())
      if (l.starts_with(std::string(key) + ": ")) out.push_back(l);
    return out;
  }

 private:
  static void record(const std::string &line) { lines().push_back(line); }
  check_log_sink previous_;
};
