// A configuration store of its own for each test: the working and flash
// folders in a fresh temporary folder, and nothing cached from the last test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

namespace store_file {

inline uint32_t be(const std::string &b, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Reflected CRC-32: version 1 of the file uses zlib's polynomial, version 2
// CRC-32C's.
inline uint32_t crc32_bitwise(std::string_view data, uint32_t poly) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
  }
  return ~c;
}

// A decoder of the store file written from its description, apart from the
// store's own: a torn file must fail here, whatever the store would do.
inline std::optional<std::map<std::string, std::string>> decode_store(const std::string &b) {
  if (b.size() < 20 || b.compare(0, 4, "NVRM") != 0) return std::nullopt;
  uint32_t version = be(b, 4, 2);
  if (version != 1 && version != 2) return std::nullopt;
  uint32_t poly = version == 1 ? 0xEDB88320u : 0x82F63B78u;
  uint32_t count = be(b, 8, 4), len = be(b, 12, 4), crc = be(b, 16, 4);
  if (len != b.size() - 20 || crc32_bitwise(std::string_view(b).substr(20), poly) != crc)
    return std::nullopt;
  std::map<std::string, std::string> out;
  std::size_t at = 20;
  for (uint32_t i = 0; i < count; i++) {
    if (b.size() - at < 6) return std::nullopt;
    uint32_t kl = be(b, at, 2), vl = be(b, at + 2, 4);
    at += 6;
    if (b.size() - at < std::size_t{kl} + vl) return std::nullopt;
    out[b.substr(at, kl)] = b.substr(at + kl, vl);
    at += kl + vl;
  }
  if (at != b.size()) return std::nullopt;
  return out;
}

}  // namespace store_file
