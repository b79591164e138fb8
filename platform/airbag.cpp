// The crash reporter. On a fatal signal it writes what the program was
// doing to standard error and to the system log, then dies of the same
// signal. The handler runs in a broken process, so it uses only
// async-signal-safe calls and the fixed buffers below: no malloc, no stdio,
// no syslog(3).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define AIRBAG_BACKTRACE 1
#endif

#include "platform/shell.h"

namespace {

// The only state the reporter keeps: it must exist before the crash.
char g_cmdline[512];
char g_context[256];
char g_ident[32] = "service";
alignas(16) char g_altstack[64 * 1024];
char g_report[12 * 1024];
volatile sig_atomic_t g_crashing = 0;

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};

const char *signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

// Copies src into a fixed buffer, cut to fit; safe to call at any time.
void copy_bounded(char *dst, size_t size, std::string_view src) {
  size_t n = src.size() < size - 1 ? src.size() : size - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

struct text_buf {
  char *p;
  size_t cap;
  size_t len = 0;

  void add(const char *s, size_t n) {
    if (len + n > cap) n = cap - len;
    memcpy(p + len, s, n);
    len += n;
  }
  void add(const char *s) { add(s, strlen(s)); }
  void dec(long v) {
    char tmp[24];
    int i = sizeof tmp;
    bool neg = v < 0;
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (neg) tmp[--i] = '-';
    add(tmp + i, sizeof tmp - i);
  }
  void hex(uintptr_t v) {
    char tmp[2 + 2 * sizeof v];
    int i = sizeof tmp;
    do {
      tmp[--i] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v != 0);
    tmp[--i] = 'x';
    tmp[--i] = '0';
    add(tmp + i, sizeof tmp - i);
  }
};

void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

uintptr_t instruction_pointer(const void *uc_void) {
  const auto *uc = static_cast<const ucontext_t *>(uc_void);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#elif defined(__mips__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__powerpc__) && !defined(__powerpc64__) && defined(__GLIBC__)
  return static_cast<uintptr_t>(uc->uc_mcontext.uc_regs->gregs[32]);  // PT_NIP
#else
  (void)uc;
  return 0;
#endif
}

uintptr_t stack_pointer(const void *uc_void) {
  const auto *uc = static_cast<const ucontext_t *>(uc_void);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#elif defined(__arm__)
  return static_cast<uintptr_t>(uc->uc_mcontext.arm_sp);
#elif defined(__mips__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[29]);
#elif defined(__powerpc__) && !defined(__powerpc64__) && defined(__GLIBC__)
  return static_cast<uintptr_t>(uc->uc_mcontext.uc_regs->gregs[1]);
#else
  (void)uc;
  return 0;
#endif
}

bool has_fault_address(int sig, const siginfo_t *si) {
  // Only a fault raised by the kernel has a meaningful si_addr.
  return si != nullptr && si->si_code > 0 &&
         (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
}

void add_backtrace(text_buf &t) {
#ifdef AIRBAG_BACKTRACE
  void *frames[48];
  int n = backtrace(frames, 48);
  int p[2];
  if (n > 0 && pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    // backtrace_symbols_fd writes without allocating; read its text back so
    // the log gets the same lines as standard error.
    backtrace_symbols_fd(frames, n, p[1]);
    close(p[1]);
    for (;;) {
      if (t.len >= t.cap) break;
      ssize_t r = read(p[0], t.p + t.len, t.cap - t.len);
      if (r <= 0) break;
      t.len += static_cast<size_t>(r);
    }
    close(p[0]);
    return;
  }
  for (int i = 0; i < n; ++i) {
    t.add("  ");
    t.hex(reinterpret_cast<uintptr_t>(frames[i]));
    t.add("\n");
  }
#else
  (void)t;  // no unwinder on this libc: the pc line is all there is
#endif
}

}  // namespace

// From the linker and the C library: where the program's code lies, and the
// top of the main stack.
extern "C" {
extern char __executable_start[];  // NOLINT(bugprone-reserved-identifier): the linker's name
extern char etext[];
extern void *__libc_stack_end;  // NOLINT(bugprone-reserved-identifier): the C library's name
}

namespace {

// The product's code has no unwind tables (they would cost about 60 KB of
// the binary), so the unwinder stops at the frame that faulted; the shipped
// programs have none at all (platform/product_runtime.cpp). The words
// of the stack above it that point into the program's code are the
// callers' return addresses (with some stale ones); addr2line on the
// unstripped binary names them. The words pass through a pipe, so that a
// broken stack pointer ends the list (write fails with EFAULT) instead of
// faulting again; the read stops at the top of the main stack.
void add_stack_scan(text_buf &t, uintptr_t sp) {
  const auto lo = reinterpret_cast<uintptr_t>(__executable_start);
  const auto hi = reinterpret_cast<uintptr_t>(etext);
  const auto top = reinterpret_cast<uintptr_t>(__libc_stack_end);
  sp &= ~static_cast<uintptr_t>(sizeof(uintptr_t) - 1);
  // One line, so that it costs the log one record.
  t.add("stack:");
  int p[2];
  if (sp == 0 || top <= sp || pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    t.add("\n");
    return;
  }
  constexpr size_t kChunk = 256, kMaxChunks = 8, kMaxFound = 24;
  uintptr_t words[kChunk];
  size_t found = 0;
  for (size_t c = 0; c < kMaxChunks && found < kMaxFound && sp < top; ++c) {
    size_t want = (top - sp) / sizeof(uintptr_t);
    if (want > kChunk) want = kChunk;
    ssize_t w = write(p[1], reinterpret_cast<const void *>(sp), want * sizeof(uintptr_t));
    if (w <= 0) break;
    ssize_t r = read(p[0], words, static_cast<size_t>(w));
    if (r != w) break;
    for (size_t i = 0; i < static_cast<size_t>(r) / sizeof(uintptr_t) && found < kMaxFound; ++i) {
      if (words[i] < lo || words[i] >= hi) continue;
      t.add(" ");
      t.hex(words[i]);
      ++found;
    }
    sp += static_cast<uintptr_t>(r);
  }
  close(p[0]);
  close(p[1]);
  t.add("\n");
}

// One record per line to the log socket.
void send_to_log(const char *text, size_t len) {
  char msg[600];
  size_t start = 0;
  while (start < len) {
    const char *nl = static_cast<const char *>(memchr(text + start, '\n', len - start));
    size_t end = nl ? static_cast<size_t>(nl - text) : len;
    if (end > start) {
      text_buf m{msg, sizeof msg - 1};
      m.add("<26>");  // daemon.crit
      m.add(g_ident);
      m.add("[");
      m.dec(getpid());
      m.add("]: ");
      m.add(text + start, end - start);
      msg[m.len] = '\0';
      kv_syslog_send(msg, MSG_DONTWAIT);
    }
    start = end + 1;
  }
}

[[noreturn]] void die_of(int sig) {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t *si, void *uc) {
  // A fault inside the reporter itself: die of the first signal.
  if (g_crashing) die_of(g_crashing);
  g_crashing = sig;
  int saved_errno = errno;

  text_buf t{g_report, sizeof g_report};
  t.add("crash: signal ");
  t.dec(sig);
  t.add(" (");
  t.add(signal_name(sig));
  t.add(")");
  if (has_fault_address(sig, si)) {
    t.add(" at address ");
    t.hex(reinterpret_cast<uintptr_t>(si->si_addr));
  }
  t.add("\ncommand: ");
  t.add(g_cmdline);
  t.add("\ncontext: ");
  t.add(g_context);
  t.add("\npc: ");
  t.hex(instruction_pointer(uc));
  t.add("\n");
  add_stack_scan(t, stack_pointer(uc));
  t.add("backtrace:\n");
  // Out before the unwinder runs: it can fail on a badly broken stack.
  write_all(STDERR_FILENO, t.p, t.len);
  send_to_log(t.p, t.len);

  text_buf b{g_report, sizeof g_report};
  add_backtrace(b);
  if (b.len > 0 && b.p[b.len - 1] != '\n') {
    if (b.len == b.cap) --b.len;
    b.add("\n");
  }
  write_all(STDERR_FILENO, b.p, b.len);
  send_to_log(b.p, b.len);
  errno = saved_errno;
  die_of(sig);
}

}  // namespace

void airbag_init(int argc, char **argv) {
  text_buf c{g_cmdline, sizeof g_cmdline - 1};
  for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
    if (i > 0) c.add(" ");
    c.add(argv[i]);
  }
  g_cmdline[c.len] = '\0';
  if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
    std::string_view a0 = argv[0];
    auto slash = a0.rfind('/');
    if (slash != std::string_view::npos) a0.remove_prefix(slash + 1);
    if (!a0.empty()) copy_bounded(g_ident, sizeof g_ident, a0);
  }

  // The unwinder is not primed here: its first call sorts the unwind tables
  // of the whole program, which would cost every call of the program about
  // 0.4 ms. A crash pays for it instead, after the report's essentials are out.

  stack_t ss{};
  ss.ss_sp = g_altstack;
  ss.ss_size = sizeof g_altstack;
  ss.ss_flags = 0;
  sigaltstack(&ss, nullptr);  // a stack overflow still gets its report

  struct sigaction sa{};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : fatal_signals) sigaction(sig, &sa, nullptr);
}

// An exception that nothing catches ends in std::terminate, then abort and
// the report above. This replaces libstdc++'s verbose handler, which prints
// the same but drags its C++ demangler (about 50 KB) into the static binary:
// the type name stays mangled ("St12out_of_range"), what() is what matters.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  static bool terminating = false;
  auto say = [](const char *s) { write_all(STDERR_FILENO, s, strlen(s)); };
  if (terminating) {
    say("terminate called recursively\n");
    abort();
  }
  terminating = true;
  if (const std::type_info *type = abi::__cxa_current_exception_type()) {
    say("terminate called after throwing an instance of ");
    say(type->name());
    say("\n");
    try {
      throw;
    } catch (const std::exception &e) {
      say("  what(): ");
      say(e.what());
      say("\n");
    } catch (...) {
    }
  } else {
    say("terminate called without an active exception\n");
  }
  abort();
}
}  // namespace __gnu_cxx

void airbag_setpostinfo(std::string_view context) {
  copy_bounded(g_context, sizeof g_context, context);
}

std::string airbag_getpostinfo() { return g_context; }
