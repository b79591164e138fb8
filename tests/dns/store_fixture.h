// A configuration store of its own for each test, in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"

namespace dnscases {

template <typename Base = testing::Test>
class StoreTest : public Base {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/dns_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("NVRAM_WORK_DIR", (root_ + "/work").c_str(), 1);
    setenv("NVRAM_FLASH_DIR", (root_ + "/flash").c_str(), 1);
    nvram_reset_cache_for_tests();
  }
  void TearDown() override {
    nvram_reset_cache_for_tests();
    std::filesystem::remove_all(root_);
    unsetenv("NVRAM_WORK_DIR");
    unsetenv("NVRAM_FLASH_DIR");
  }
  std::string root_;
};

// Sets each key; an empty value unsets it.
inline void apply(const std::vector<std::pair<std::string, std::string>> &s) {
  for (const auto &[k, v] : s) {
    if (v.empty()) {
      nvram_unset(k);
    } else {
      nvram_set(k, v);
    }
  }
}

}  // namespace dnscases
