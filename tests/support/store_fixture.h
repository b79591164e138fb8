// A configuration store of its own for each test: the working and flash
// folders in a fresh temporary folder, and nothing cached from the last test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/nvram.h"

template <typename Base = testing::Test>
class TempStoreTest : public Base {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ + "/work";
    flash_ = root_ + "/flash";
    setenv("NVRAM_WORK_DIR", work_.c_str(), 1);
    setenv("NVRAM_FLASH_DIR", flash_.c_str(), 1);
    nvram_reset_cache_for_tests();
  }
  void TearDown() override {
    nvram_reset_cache_for_tests();
    unsetenv("NVRAM_WORK_DIR");
    unsetenv("NVRAM_FLASH_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_, work_, flash_;
};
