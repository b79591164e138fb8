// Linked as the shipped programs are, without unwind tables, for the crash
// report's test (tests/platform/shell_sandbox_test.cpp):
//   crash_probe throw TEXT   std::stoi(TEXT), which throws for a word
//   crash_probe segv         a write through a null pointer
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/shell.h"

volatile uintptr_t g_bad_address = 0;

int main(int argc, char **argv) {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  airbag_init(argc, argv);
  airbag_setpostinfo("crash probe");
  std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "throw" && argc > 2) return std::stoi(argv[2]) > 0 ? 0 : 1;
  if (what == "segv") *reinterpret_cast<volatile int *>(g_bad_address) = 1;
  fputs("usage: crash_probe throw TEXT | segv\n", stderr);
  return 2;
}
