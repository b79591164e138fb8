// A configuration store of its own for each test, in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/nvram.h"
#include "support/store_fixture.h"

namespace dnscases {

template <typename Base = testing::Test>
using StoreTest = TempStoreTest<Base>;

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
