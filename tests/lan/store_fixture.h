// A fresh, empty configuration store in a temporary folder for each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/nvram.h"

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lan-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/work");
    std::filesystem::create_directories(dir_ + "/flash");
    setenv("NVRAM_WORK_DIR", (dir_ + "/work").c_str(), 1);
    setenv("NVRAM_FLASH_DIR", (dir_ + "/flash").c_str(), 1);
    nvram_reset_cache_for_tests();
  }
  void TearDown() override {
    nvram_reset_cache_for_tests();
    unsetenv("NVRAM_WORK_DIR");
    unsetenv("NVRAM_FLASH_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Sets each pair; a nullptr value leaves the key unset.
  static void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
    for (const auto &[k, v] : kv)
      if (v) nvram_set(k, v);
  }
  std::string dir_;
};
