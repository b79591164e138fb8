// Values that fit a 64-bit long but not the board's 32-bit one. The same
// setting must give the same answer on every target, and never throw.
#include <gtest/gtest.h>

#include "lan/store_fixture.h"
#include "platform/board.h"
#include "platform/nvram.h"

namespace {

using WideValues = StoreTest;

TEST_F(WideValues, RouterBrandPast31BitsIsRefusedEverywhere) {
  nvram_set("router_brand", "2147483647");
  EXPECT_EQ(getRouterBrand(), 2147483647L);
  for (const char *v : {"2147483648", "3000000000", "4294967295", "4294967296"}) {
    SCOPED_TRACE(v);
    nvram_set("router_brand", v);
    long brand = -1;
    EXPECT_NO_THROW(brand = getRouterBrand());
    EXPECT_EQ(brand, 0);
  }
}

}  // namespace
