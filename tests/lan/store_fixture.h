// A fresh, empty configuration store in a temporary folder for each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/nvram.h"
#include "support/store_fixture.h"

class StoreTest : public TempStoreTest<> {
 protected:
  // Sets each pair; a nullptr value leaves the key unset.
  static void set(std::initializer_list<std::pair<const char *, const char *>> kv) {
    for (const auto &[k, v] : kv)
      if (v) nvram_set(k, v);
  }
};
