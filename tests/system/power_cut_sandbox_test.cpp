// Power cuts. A setting, a commit, the factory reset of restore_defaults
// and the boot-failure reset, each cut at a random moment: the operation
// runs as pid 1 of a pid namespace of its own, so killing it takes every
// process it started (the detached committers too), and the working copy
// in RAM is then lost. The next boot must find the old settings or the new
// ones on flash, never a mix and never nothing.
//
// POWER_CUTS (default 1000) and POWER_CUT_SEED (default 24) choose the run.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "support/sandbox.h"
#include "support/store_fixture.h"
#include "system/system.h"

namespace {

namespace fs = std::filesystem;
using settings = std::map<std::string, std::string>;

enum class op { set, commit, restore_defaults, bootfails_reset };
constexpr const char *op_names[] = {"set", "commit", "restore-defaults", "boot-failure reset"};

unsigned env_number(const char *name, unsigned fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

void no_sleep(unsigned) {}

// The changes of a set or a commit of generation gen.
std::vector<std::pair<std::string, std::string>> changes(int gen) {
  return {{"pc_gen", std::to_string(gen)}, {"pc_key" + std::to_string(gen % 7), "value " + std::to_string(gen)}};
}

void apply(op o, int gen) {
  switch (o) {
    case op::set:
      for (const auto &[k, v] : changes(gen)) nvram_set(k, v);
      break;
    case op::commit:
      nvram_set_many(changes(gen));
      nvram_commit();
      break;
    case op::restore_defaults:
      nvram_set("sv_restore_defaults", "1");
      start_restore_defaults();
      break;
    case op::bootfails_reset:
      nvram_set("boot_fails", "5");
      start_check_bootfails();  // asks init (us) to reboot, which we ignore
      break;
  }
}

// Runs the operation, cut after cut_us (never when negative).
void run(op o, int gen, long cut_us) {
  pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(100);
    pid_t inner = fork();
    if (inner == 0) {
      platform_hooks().sleep_us = no_sleep;
      nvram_reset_cache_for_tests();
      apply(o, gen);
      // The detached committers are ours now, as init's: the power stays
      // on until they are done.
      while (wait(nullptr) > 0 || errno == EINTR) {
      }
      _exit(0);
    }
    if (cut_us >= 0) {
      usleep(static_cast<useconds_t>(cut_us));
      kill(inner, SIGKILL);
    }
    waitpid(inner, nullptr, 0);
    _exit(0);
  }
  waitpid(outer, nullptr, 0);
}

// The power goes: what was in RAM is lost.
void lose_ram() {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(getenv("NVRAM_WORK_DIR"), ec)) fs::remove_all(e.path(), ec);
}

// What the next boot reads from the store, in a process of its own; empty
// when its store step found something to undo.
settings next_boot() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    nvram_reset_cache_for_tests();
    // devinit's store step, then the settings as everything after it reads them.
    if (nvram_confirm_at_boot()) _exit(2);  // no commit here waits for its confirmation
    std::string all;
    for (const auto &[k, v] : nvram_getall()) all += k + '\0' + v + '\0';
    for (size_t at = 0; at < all.size();) {
      ssize_t n = write(fds[1], all.data() + at, all.size() - at);
      if (n <= 0) _exit(1);
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  settings s;
  for (size_t at = 0; at < all.size();) {
    size_t k = all.find('\0', at), v = all.find('\0', k + 1);
    s[all.substr(at, k - at)] = all.substr(k + 1, v - k - 1);
    at = v + 1;
  }
  return s;
}

std::string differ(const settings &a, const settings &b) {
  std::string d;
  for (const auto &[k, v] : a)
    if (!b.count(k) || b.at(k) != v) d += " " + k;
  for (const auto &[k, v] : b)
    if (!a.count(k)) d += " +" + k;
  return d.size() > 300 ? d.substr(0, 300) + "..." : d;
}

TEST(PowerCut, NextBootFindsTheOldOrTheNewSettings) {
  ASSERT_TRUE(sandbox::in_sandbox());
  sandbox::fresh_nvram_dirs();
  const unsigned seed = env_number("POWER_CUT_SEED", 24);
  const int cuts = static_cast<int>(env_number("POWER_CUTS", 1000));
  std::printf("power cuts: seed %u, %d cuts\n", seed, cuts);
  std::mt19937 rng(seed);

  // Each operation once to its end: what it leaves, and how long it takes.
  settings after_reset[2];
  long took_us[4] = {};
  settings now;
  for (op o : {op::restore_defaults, op::bootfails_reset, op::set, op::commit}) {
    auto t = std::chrono::steady_clock::now();
    run(o, 0, -1);
    took_us[static_cast<int>(o)] = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
    nvram_reset_cache_for_tests();
    ASSERT_EQ(nvram_commit(), 0);  // what the operation left in RAM, for the next one
    lose_ram();
    now = next_boot();
    ASSERT_FALSE(now.empty()) << op_names[static_cast<int>(o)];
    if (o == op::restore_defaults) after_reset[0] = now;
    if (o == op::bootfails_reset) after_reset[1] = now;
  }
  ASSERT_EQ(after_reset[1]["boot_fails"], "6");
  for (int o = 0; o < 4; o++) std::printf("power cuts: %-18s takes %ld us uncut\n", op_names[o], took_us[o]);

  int survived = 0, old_found = 0, new_found = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int round = 1; round <= cuts; round++) {
    op o = static_cast<op>(std::uniform_int_distribution<int>(0, 3)(rng));
    long cut = std::uniform_int_distribution<long>(0, took_us[static_cast<int>(o)] * 5 / 4)(rng);
    settings want_new = now;
    if (o == op::commit)
      for (const auto &[k, v] : changes(round)) want_new[k] = v;
    if (o == op::restore_defaults) want_new = after_reset[0];
    if (o == op::bootfails_reset) want_new = after_reset[1];

    run(o, round, cut);
    lose_ram();
    settings found = next_boot();
    bool is_old = found == now, is_new = o != op::set && found == want_new;
    ASSERT_FALSE(found.empty()) << "round " << round << ": " << op_names[static_cast<int>(o)] << " cut after "
                                << cut << " us left nothing";
    ASSERT_TRUE(is_old || is_new) << "round " << round << ": " << op_names[static_cast<int>(o)] << " cut after "
                                  << cut << " us left a mix; against the old:" << differ(found, now)
                                  << "\nagainst the new:" << differ(found, want_new);
    survived++;
    old_found += is_old;
    new_found += is_new && !is_old;
    now = found;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("power cuts: %d of %d survived in %.1f s (old settings found %d times, new %d)\n", survived, cuts,
              seconds, old_found, new_found);
}

}  // namespace
