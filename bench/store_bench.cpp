// Figures for the configuration store with 3,000 keys: the first read in a
// process, later reads, a read of every key, sets, commits, and a whole
// process that reads 50 keys against the cost of starting a static program
// that does nothing. Prints means; judges nothing.
//
//   store_bench     a fresh folder in $TMPDIR, else /dev/shm, else /tmp
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nvram.h"

namespace {

// Every index passed to key() must stay below this: read50 goes up to 49 * 60 = 2940 and the set
// loops up to 999 * 3 = 2997.
constexpr int kKeys = 3000;

double now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The number is padded to four digits, so all names are equally long: key(7) is
// "setting_0007_name".
std::string key(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "setting_%04d_name", i);
  return buf;
}

// runs is only printed; the caller has already divided by it.
void line(const char *what, double us, int runs) {
  printf("%-46s %10.2f us  (mean of %d)\n", what, us, runs);
}

// Mean wall time of fork+exec+wait of argv.
double spawn_mean(const std::vector<std::string> &args, int runs) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  fflush(stdout);
  double t0 = now_us();
  for (int i = 0; i < runs; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], argv.data());
      // Reached only when execv fails. It ends the child at once, so that it does not go on with
      // the parent's loop, and the parent sees the 127 as a failure.
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    // One failed run ends the series, and the caller gets -1 in place of a mean.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s failed\n", argv[0]);
      return -1;
    }
  }
  return (now_us() - t0) / runs;
}

// Reads every 60th key, spread over the whole store. Having found no text at all gives status 1,
// which spawn_mean counts as a failed run, so a child that misses the store is noticed.
int read50() {
  std::size_t total = 0;
  for (int i = 0; i < 50; i++) total += nvram_safe_get(key(i * 60)).size();
  return total > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Tested before anything touches the store, so this run costs only the exec and the C runtime.
  if (argc > 1 && strcmp(argv[1], "--noop") == 0) return 0;
  // The child finds the parent's store through the two variables it inherits.
  if (argc > 1 && strcmp(argv[1], "--read50") == 0) return read50();

  // The working copy lives in RAM on the router: use tmpfs when there is one.
  const char *base = getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string root = std::string(base) + "/store_bench.XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  setenv("NVRAM_WORK_DIR", (root + "/work").c_str(), 1);
  setenv("NVRAM_FLASH_DIR", (root + "/flash").c_str(), 1);
  nvram_reset_cache_for_tests();

  double t0 = now_us();
  for (int i = 0; i < kKeys; i++) nvram_set(key(i), "value " + std::to_string(i * 37));
  double fill = now_us() - t0;
  printf("store: %d keys, %zu bytes as key=value texts, working folder %s/work\n", kKeys,
         nvram_size(), root.c_str());
  line("fill by nvram_set, one key at a time", fill / kKeys, kKeys);

  constexpr int kCold = 500;
  double cold = 0;
  for (int i = 0; i < kCold; i++) {
    // Dropping the cache makes the next read act like the first one in a new process. It stands
    // outside the timed part.
    nvram_reset_cache_for_tests();
    double a = now_us();
    nvram_get(key(1500));
    cold += now_us() - a;
  }
  line("first read in a process (load + check + get)", cold / kCold, kCold);

  constexpr int kWarm = 200000;
  t0 = now_us();
  // Adds up the sizes read; the exit status depends on it, so the results of the reads are used.
  std::size_t sink = 0;
  for (int i = 0; i < kWarm; i++) sink += nvram_safe_get(key(i % kKeys)).size();
  line("later read (fstat + lookup)", (now_us() - t0) / kWarm, kWarm);

  constexpr int kPasses = 50;
  t0 = now_us();
  for (int p = 0; p < kPasses; p++)
    for (int i = 0; i < kKeys; i++) sink += nvram_safe_get(key(i)).size();
  line("read of every key (3,000 reads)", (now_us() - t0) / kPasses, kPasses);

  constexpr int kSets = 1000;
  t0 = now_us();
  // Every third key gets a new text: key(3) goes from "value 111" to "changed 1".
  for (int i = 0; i < kSets; i++) nvram_set(key(i * 3), "changed " + std::to_string(i));
  double sets = now_us() - t0;
  line("1,000 sets in one process: the whole run", sets, 1);
  line("  one set", sets / kSets, kSets);

  t0 = now_us();
  // Must follow the loop above directly: the same keys get the same texts again, so nothing
  // changes.
  for (int i = 0; i < kSets; i++) nvram_set(key(i * 3), "changed " + std::to_string(i));
  line("set of the value already there", (now_us() - t0) / kSets, kSets);

  constexpr int kCommits = 20;
  t0 = now_us();
  for (int i = 0; i < kCommits; i++) {
    // A new number each round, so that every commit has a change to write.
    nvram_seti("bench_commit", i);
    nvram_commit();
  }
  line("set + commit (fsync of file and folder)", (now_us() - t0) / kCommits, kCommits);

  std::error_code ec;
  // The path of this very program: the floor and the reader are the same binary, so their
  // difference leaves out the cost of starting it.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr int kRuns = 300;
  double floor = spawn_mean({self, "--noop"}, kRuns);
  double reader = spawn_mean({self, "--read50"}, kRuns);
  if (access("/bin/busybox", X_OK) == 0)
    line("exec floor: busybox true", spawn_mean({"/bin/busybox", "true"}, kRuns), kRuns);
  line("exec floor: this static program doing nothing", floor, kRuns);
  line("process reading 50 keys (same program)", reader, kRuns);
  printf("%-46s %10.2f us\n", "  cost of the 50 reads over the floor", reader - floor);
  // Two folders up from the program: for build/bench/store_bench this is build/nvram. Without that
  // tool the row is left out.
  auto tool = std::filesystem::path(self).parent_path().parent_path() / "nvram";
  if (access(tool.c_str(), X_OK) == 0)
    line("nvram get KEY (the tool, static)", spawn_mean({tool.string(), "get", key(7)}, kRuns),
         kRuns);

  std::filesystem::remove_all(root, ec);
  // Status 1 when the reads brought no text at all.
  return sink == 0;
}
