#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/checks.h"
#include "platform/shell.h"

namespace {

char arg0[] = "/sbin/service";
char arg1[] = "lan";
char arg2[] = "start";
char *fake_argv[] = {arg0, arg1, arg2, nullptr};

// The child of a death test must not leave a core file behind.
void no_core() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

volatile uintptr_t g_bad_address = 0;

void crash_with_segv(const char *context) {
  no_core();
  airbag_init(3, fake_argv);
  airbag_setpostinfo(context);
  *reinterpret_cast<volatile int *>(g_bad_address) = 1;
}

TEST(AirbagDeathTest, ReportsAFaultAndDiesOfIt) {
  EXPECT_EXIT(crash_with_segv("start_lan"), ::testing::KilledBySignal(SIGSEGV),
              "signal 11 \\(SIGSEGV\\) at address 0x0\n"
              "command: /sbin/service lan start\n"
              "context: start_lan\n"
              "pc: 0x[0-9a-f]+\n"
              // the callers' return addresses, read off the stack
              "stack:( 0x[0-9a-f]+)+\n"
              "backtrace:\n");
}

TEST(AirbagDeathTest, ReportsAnAbort) {
  EXPECT_EXIT(
      {
        no_core();
        airbag_init(3, fake_argv);
        airbag_setpostinfo("dhcpc bound");
        abort();
      },
      ::testing::KilledBySignal(SIGABRT), "signal 6 \\(SIGABRT\\)\ncommand: .*\ncontext: dhcpc bound\n");
}

// A value no check stopped, as std::stoi meets it. The product's code has
// no exception tables (it catches nothing), so the second throw walks up
// through frames without them to std::terminate, and must still be named.
bool stoi_check(std::string_view v) { return std::stoi(std::string(v)) > 0; }
void throw_here() { std::stoi("vlan"); }
void throw_through_the_product() { value_checked("vlan_id", "vlan", stoi_check, "number"); }

TEST(AirbagDeathTest, NamesAnUncaughtExceptionThenReportsTheAbort) {
  for (void (*thrower)() : {throw_here, throw_through_the_product}) {
    EXPECT_EXIT(
        {
          no_core();
          airbag_init(3, fake_argv);
          airbag_setpostinfo("start_vlan");
          // noexcept takes it straight to std::terminate, past gtest's own catch.
          [thrower]() noexcept { thrower(); }();
        },
        ::testing::KilledBySignal(SIGABRT),
        "terminate called after throwing an instance of St16invalid_argument\n"
        "  what\\(\\): stoi\n"
        "crash: signal 6 \\(SIGABRT\\)\n[^\n]*\ncontext: start_vlan\n");
  }
}

TEST(AirbagDeathTest, KeepsALongContextCutToItsBuffer) {
  // 255 bytes are kept; the rest of a 1000-byte text never reaches the report
  std::string context = std::string(255, 'k') + std::string(745, 'Z');
  EXPECT_EXIT(crash_with_segv(context.c_str()), ::testing::KilledBySignal(SIGSEGV),
              "context: k{255}\npc: ");
}

TEST(AirbagDeathTest, TheLastContextWins) {
  EXPECT_EXIT(
      {
        no_core();
        airbag_init(3, fake_argv);
        airbag_setpostinfo("a context that is much longer than the next");
        airbag_setpostinfo("wan");
        raise(SIGBUS);
      },
      ::testing::KilledBySignal(SIGBUS), "SIGBUS\\)\ncommand: [^\n]*\ncontext: wan\npc: ");
}

}  // namespace
