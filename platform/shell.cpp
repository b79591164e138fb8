// The test seam, the clock and text formatting.
#include "platform/shell.h"

#include "platform/dry_run.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

platform_hook_table &platform_hooks() {
  static platform_hook_table hooks;
  return hooks;
}

long long now_ms() {
  // A dry run waits for nothing; its clock moves by the waits it noted.
  if (dry_run()) return dry_run_clock_ms();
  if (auto f = platform_hooks().now_ms) return f();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long wall_time() {
  if (auto f = platform_hooks().wall_time) return f();
  return static_cast<long long>(time(nullptr));
}

namespace {

// nanosleep may be cut short by a signal; sleep the rest of it.
void real_sleep(timespec ts) {
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void kv_usleep(unsigned usec) {
  if (dry_run()) return plan_wait(usec);
  if (auto f = platform_hooks().sleep_us) return f(usec);
  real_sleep({static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000});
}

void kv_sleep(unsigned sec) {
  // Whole seconds through the hook, so that a long sleep cannot overflow
  // the microsecond count.
  if (dry_run()) {
    for (unsigned i = 0; i < sec; ++i) plan_wait(1000000);
    return;
  }
  if (auto f = platform_hooks().sleep_us) {
    for (unsigned i = 0; i < sec; ++i) f(1000000);
    return;
  }
  real_sleep({static_cast<time_t>(sec), 0});
}

std::string vstrprintf(const char *fmt, va_list ap) {
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string strprintf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vstrprintf(fmt, ap);
  va_end(ap);
  return out;
}
