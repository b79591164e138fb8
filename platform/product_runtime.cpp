// Linked into the shipped programs only (service, nvram), never into the
// tests: the program carries no unwind tables at all.
//
// The product's own code is built without exception and unwind tables, and
// it catches nothing. What remained were the tables of the C and C++
// libraries, about 64 KB of the static program, kept only for an unwinder
// that could never get past the first frame of ours. The link drops them
// (cmake/no_unwind.ld), so what would reach the unwinder is replaced here,
// through the linker's --wrap:
//  - a throw, which could not find a handler anyway, names the exception as
//    std::terminate would and aborts: the crash report follows;
//  - the exception object is plain heap memory;
//  - backtrace(3) finds no frames, and the crash report's stack scan is all
//    there is (as it was past the faulting frame before).
// A throw that the C++ library would have caught itself (only its
// allocation-failure fallbacks) now ends the program too.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

void say(const char *s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// [[gnu::used]]: the link-time optimiser sees no caller of a __wrap_ name.
extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier): the names --wrap gives them
[[noreturn, gnu::used]] void __wrap___cxa_throw(void *object, std::type_info *type,
                                                void (*)(void *)) {
  say("terminate called after throwing an instance of ");
  say(type->name());
  say("\n");
  // The catch test the unwinder would have made: is it a std::exception?
  void *adjusted = object;
  if (typeid(std::exception).__do_catch(type, &adjusted, 1)) {
    say("  what(): ");
    say(static_cast<const std::exception *>(adjusted)->what());
    say("\n");
  }
  abort();
}

// The object a throw is given. No handler ever runs, so nothing frees it;
// and without this, the C++ library's exception allocator would come in
// with its 72 KB reserve, taken from the heap at every start.
[[gnu::used]] void *__wrap___cxa_allocate_exception(size_t size) {
  void *p = malloc(size);
  if (p == nullptr) {
    say("terminate called: no memory for an exception\n");
    abort();
  }
  return p;
}

[[gnu::used]] void __wrap___cxa_free_exception(void *p) { free(p); }

[[gnu::used]] int __wrap_backtrace(void ** /*frames*/, int /*size*/) { return 0; }
// NOLINTEND(bugprone-reserved-identifier)

}  // extern "C"
