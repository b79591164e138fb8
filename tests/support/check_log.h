// The lines check_failed writes (tag "service"), caught for the length of a
// scope through the platform's log hook instead of going to the system log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/checks.h"
#include "platform/shell.h"

class check_log {
 public:
  check_log() : previous_(platform_hooks().log) {
    lines().clear();
    check_failed_forget();
    platform_hooks().log = record;
  }
  ~check_log() { platform_hooks().log = previous_; }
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
  static void record(const char *tag, const char *text) {
    if (std::string_view(tag) == "service") lines().push_back(text);
  }
  void (*previous_)(const char *, const char *);
};
