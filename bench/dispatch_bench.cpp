// What one "service NAME start" costs when the service is up to date (deps
// unchanged, daemon running), against a static program that does nothing,
// timed in the same run. Also the peak resident memory of service.
//
//   tests/sandbox/sandbox bench/dispatch_bench [RUNS] [KEYS] [SERVICE TRIVIAL [OTHER_SERVICE]]
//
// SERVICE and TRIVIAL default to the programs of this build folder.
// bench/run.sh gives the stripped copies, as shipped: the linker's own
// output is written piecemeal, and here its pages in the page cache cost
// an exec of service some 100 us more than a file written in one pass (a
// copy, or strip's output) does; the board never runs the linker's file.
// OTHER_SERVICE, another build of service (an older one, say), is timed in
// the same rounds, each after a run of the trivial program as service is,
// so that a change can be weighed against the noise of the machine.
//
// It runs inside the test sandbox: service looks for the daemon by name and
// must not find, or start, anything of the host's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"

extern char **environ;

namespace {

// A row with a deps list and a daemon name.
constexpr const char *bench_service = "wol";

double now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct run_stats {
  std::vector<double> us;
  long max_rss_kib = 0;
  int failures = 0;
};

// Spawns argv with stdout and stderr to err_path (or /dev/null) and waits.
pid_t spawn(const std::vector<std::string> &args, const char *err_path) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, err_path ? err_path : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void timed_run(const std::vector<std::string> &args, run_stats &st) {
  double t0 = now_us();
  pid_t pid = spawn(args, nullptr);
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) {
    ++st.failures;
    return;
  }
  st.us.push_back(now_us() - t0);
  st.max_rss_kib = std::max(st.max_rss_kib, ru.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++st.failures;
}

// wait4's ru_maxrss also counts the memory the child had before its exec,
// which is a copy of ours. So stop the child as it exits and read the high
// water mark of its own image.
long exit_hwm_kib(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  long kib = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT));
  ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      FILE *f = std::fopen(strprintf("/proc/%d/status", pid).c_str(), "r");
      char line[256];
      while (f && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
      if (f) std::fclose(f);
    }
    int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
  }
  return kib;
}

double mean(const std::vector<double> &v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string exe_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

}  // namespace

int main(int argc, char **argv) {
  if (access("/.router-sandbox", F_OK) != 0) {
    std::fprintf(stderr, "%s: run me inside tests/sandbox/sandbox\n", argv[0]);
    return 2;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
  int keys = argc > 2 ? std::atoi(argv[2]) : 3000;
  if (runs <= 0 || keys < 0) {
    std::fprintf(stderr, "usage: %s [RUNS] [KEYS] [SERVICE TRIVIAL [OTHER_SERVICE]]\n", argv[0]);
    return 2;
  }
  std::string dir = exe_dir();
  std::string service = argc > 4 ? argv[3] : dir + "/../service";
  std::string trivial = argc > 4 ? argv[4] : dir + "/trivial_main";
  std::string other = argc > 5 ? argv[5] : "";

  // A store of a typical size, shared with the children.
  std::string base = "/tmp/dispatch_bench";
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/work");
  std::filesystem::create_directories(base + "/flash");
  setenv("NVRAM_WORK_DIR", (base + "/work").c_str(), 1);
  setenv("NVRAM_FLASH_DIR", (base + "/flash").c_str(), 1);
  for (int i = 0; i < keys; ++i) nvram_set(strprintf("bench_key_%d", i), strprintf("value number %d of the bench", i));

  // Up to date: the snapshot matches and the daemon runs.
  const service_entry *e = find_service(bench_service);
  if (e == nullptr || e->deps == nullptr || e->proc == nullptr) {
    std::fprintf(stderr, "%s: %s has no deps list and daemon\n", argv[0], bench_service);
    return 1;
  }
  nvram_states(e->deps());
  std::string daemon = base + "/" + e->proc();
  std::filesystem::copy_file("/bin/sleep", daemon);
  pid_t daemon_pid = spawn({daemon, "100000"}, nullptr);
  for (int i = 0; i < 200 && pidof(e->proc()) <= 0; ++i) kv_usleep(10000);
  if (pidof(e->proc()) <= 0) {
    std::fprintf(stderr, "%s: the stand-in daemon %s did not start\n", argv[0], e->proc());
    return 1;
  }

  // One check run: an up-to-date start prints nothing.
  std::vector<std::string> service_args = {service, bench_service, "start"};
  std::string check = base + "/check.out";
  pid_t pid = spawn(service_args, check.c_str());
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  if (std::filesystem::file_size(check, ec) != 0)
    std::fprintf(stderr, "warning: the start was not up to date (it printed something)\n");

  std::vector<std::string> other_args = {other, bench_service, "start"};
  run_stats svc, triv, oth;
  for (int i = 0; i < runs / 10 + 1; ++i) {  // warm the page cache
    run_stats w;
    timed_run(service_args, w);
    timed_run({trivial}, w);
  }
  for (int i = 0; i < runs; ++i) {
    // Interleaved, so that both see the same machine.
    timed_run(service_args, svc);
    timed_run({trivial}, triv);
    if (other.empty()) continue;
    timed_run(other_args, oth);
    timed_run({trivial}, triv);
  }
  long svc_hwm = exit_hwm_kib(service_args);
  long triv_hwm = exit_hwm_kib({trivial});
  kill(daemon_pid, SIGKILL);
  waitpid(daemon_pid, &status, 0);

  double ms = mean(svc.us), mt = mean(triv.us);
  std::printf("dispatch_bench: %d runs each, store of %d keys; %s against %s\n", runs, keys, service.c_str(),
              trivial.c_str());
  std::printf("service %s start (up to date): mean %.1f us, median %.1f us\n", bench_service, ms,
              median(svc.us));
  std::printf("trivial static program:        mean %.1f us, median %.1f us\n", mt, median(triv.us));
  std::printf("ratio service / trivial: %.2f (medians %.2f)\n", mt > 0 ? ms / mt : 0,
              median(triv.us) > 0 ? median(svc.us) / median(triv.us) : 0);
  if (!other.empty())
    std::printf("other service %s: mean %.1f us, median %.1f us, ratio %.2f (medians %.2f)\n", other.c_str(),
                mean(oth.us), median(oth.us), mt > 0 ? mean(oth.us) / mt : 0,
                median(triv.us) > 0 ? median(oth.us) / median(triv.us) : 0);
  std::printf("service peak resident memory: %ld KiB (trivial: %ld KiB)\n", svc_hwm, triv_hwm);
  std::printf("wait4 ru_maxrss, which includes the spawning copy of this program: service %ld KiB, "
              "trivial %ld KiB\n",
              svc.max_rss_kib, triv.max_rss_kib);
  if (svc.failures || triv.failures)
    std::printf("failed runs: service %d, trivial %d\n", svc.failures, triv.failures);
  std::filesystem::remove_all(base, ec);
  return 0;
}
