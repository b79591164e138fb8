// A property that must hold for every input. When it fails, the condition
// and its place go to standard error and the target aborts: libFuzzer counts
// that as a crash and keeps the input as crash-<hash>.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_failed(const char *what, const char *file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_failed(#cond, __FILE__, __LINE__))
