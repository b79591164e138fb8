// main() of sandbox_tests: these tests run handlers, kill processes by name
// and change interfaces, so outside the sandbox they run nothing at all.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "service/service.h"
#include "support/sandbox.h"

int main(int argc, char **argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  if (!listing && !sandbox::in_sandbox()) {
    fprintf(stderr,
            "%s: refusing to run: not inside the test sandbox.\n"
            "These tests change processes, interfaces and /proc/sys. Run them through ctest,\n"
            "or as: tests/sandbox/sandbox %s [gtest options]\n",
            argv[0], argv[0]);
    return 2;
  }
  // Handlers called in process reach other services by name, as they do
  // under the dispatcher.
  register_services(service_table());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
