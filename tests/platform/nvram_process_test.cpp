// The configuration store across processes: changes seen by others, no
// lost updates under overlap, commits that survive kill -9, the detached
// commit, and the nvram tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "support/store_fixture.h"

namespace {

using store_file::decode_store;

// A file that cannot be opened yields an empty string rather than an error, so callers can pass
// the result straight to decode_store and treat absent and torn alike.
std::string read_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs fn in a child process; its exit status.
template <typename F>
int in_child(F fn) {
  pid_t pid = fork();
  // _exit rather than exit: the child must not run the test program's exit handlers or flush
  // output buffers it inherited from the parent.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGKILL gives
  // 137. A crash thus cannot pass for the 0 that callers expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class NvramProcessTest : public TempStoreTest<> {
 protected:
  std::string flash_file() const { return flash_ + "/nvram.bin"; }
};

TEST_F(NvramProcessTest, ChangesAreSeenByOtherProcesses) {
  // A small store is read into memory, a large one mapped.
  for (int pad : {0, 1000}) {
    SCOPED_TRACE(pad);
    std::vector<std::pair<std::string, std::string>> padding;
    for (int i = 0; i < pad; i++) padding.emplace_back("pad_" + std::to_string(i), "some value");
    ASSERT_EQ(nvram_set_many(padding), 0);
    ASSERT_EQ(nvram_set("k", "parent"), 0);
    // Drops the copy held in memory, so the next read has to load the file, in the form that its
    // present size calls for.
    nvram_reset_cache_for_tests();
    EXPECT_EQ(nvram_get("k"), "parent");
    // The child starts with the parent's cache, inherited through fork, and must still answer
    // correctly from it.
    EXPECT_EQ(in_child([] { return nvram_match("k", "parent") ? 0 : 1; }), 0);
    // This process keeps its copy in memory; it must notice the child's change.
    EXPECT_EQ(
        in_child([] { return nvram_set("k", "child") == 0 && nvram_unset("x") == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(nvram_get("k"), "child");
    // Same size, replaced again at once: neither the file size nor a coarse
    // clock tells these apart.
    for (int i = 0; i < 50; i++) {
      // Always a single digit, which keeps the file size constant, and different from the digit
      // before it (9 is followed by 0), so each child really changes the store.
      std::string v = std::to_string(i % 10);
      ASSERT_EQ(in_child([&] { return nvram_set("k", v) == 0 ? 0 : 1; }), 0);
      ASSERT_EQ(nvram_get("k"), v) << i;
    }
    // Beside the padding only k is left: 1 entry in the first pass and 1001 in the second.
    // Unsetting x, which never existed, must not have added anything.
    EXPECT_EQ(nvram_getall().size(), static_cast<std::size_t>(pad) + 1);
  }
}

TEST_F(NvramProcessTest, OverlappingWritersLoseNothing) {
  constexpr int kProcs = 8, kKeys = 500;
  // Written before the fork to show that no writer starts from an empty store and wipes out what
  // was already there.
  ASSERT_EQ(nvram_set("before", "1"), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      // Each set changes one key in a file shared by all writers. Without a lock around reading
      // and replacing it, two overlapping writers would start from the same content and the later
      // one would drop the other's key.
      for (int k = 0; k < kKeys; k++)
        if (nvram_set("p" + std::to_string(p) + "_k" + std::to_string(k),
                      "v" + std::to_string(p * kKeys + k)) != 0)
          bad++;
      _exit(bad ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = nvram_getall();
  // 8 processes with 500 keys each, plus the key set before the fork, make 4001. The parent cached
  // the store before the children ran, so this also needs it to notice their changes.
  EXPECT_EQ(all.size(), std::size_t{kProcs * kKeys + 1});
  int missing = 0;
  // The values are unique across processes, which exposes mixed-up entries as well as lost ones:
  // process 3 stores v1507 under its key 7, since 3 * 500 + 7 = 1507.
  for (int p = 0; p < kProcs; p++)
    for (int k = 0; k < kKeys; k++)
      if (nvram_safe_get("p" + std::to_string(p) + "_k" + std::to_string(k)) !=
          "v" + std::to_string(p * kKeys + k))
        missing++;
  EXPECT_EQ(missing, 0);
}

TEST_F(NvramProcessTest, OverlappingDefaultsAgree) {
  // Each process stores its own default for the same unset keys: one wins,
  // and every process must have been given the value that won.
  constexpr int kProcs = 8, kKeys = 200;
  // A starting gate. Nobody writes to the pipe: the children block in read until the last write
  // end is closed, and then all of them see end of file.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // All start at once, on the same keys.
      close(gate[1]);
      char c;
      // End of file, a result of 0, is the only expected outcome; a byte or an error ends the
      // child with a status the parent rejects.
      if (read(gate[0], &c, 1) != 0) _exit(2);
      std::ofstream out(root_ + "/seen" + std::to_string(p));
      for (int k = 0; k < kKeys; k++)
        out << nvram_default_get("d" + std::to_string(k), "from" + std::to_string(p)) << '\n';
      out.close();  // _exit skips the destructor
      // The stream's state is read after close, so a failed write or flush also turns into a
      // failing status.
      _exit(out ? 0 : 1);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Lines are counted because the loop below stops early on a short file. Only with the full 8 *
  // 200 = 1600 answers does a count of zero disagreements mean anything.
  int disagree = 0, lines = 0;
  for (int p = 0; p < kProcs; p++) {
    std::ifstream in(root_ + "/seen" + std::to_string(p));
    std::string seen;
    for (int k = 0; k < kKeys && std::getline(in, seen); k++, lines++)
      if (nvram_safe_get("d" + std::to_string(k)) != seen) disagree++;
  }
  ASSERT_EQ(lines, kProcs * kKeys);
  EXPECT_EQ(disagree, 0);
}

TEST_F(NvramProcessTest, KilledCommitLeavesOldOrNew) {
  // A store of typical size, so a commit takes a while to write.
  for (int i = 0; i < 3000; i++)
    ASSERT_EQ(nvram_set("key_number_" + std::to_string(i), "value " + std::to_string(i * 7)), 0);
  ASSERT_EQ(nvram_set("gen", "0"), 0);
  // Puts a complete commit in place before the first kill, so flash holds a good store in each
  // round, whenever the signal arrives.
  ASSERT_EQ(nvram_commit(), 0);
  std::string committed = "0";
  // The fixed seed makes the sequence of delays the same in each run, though where a kill lands
  // still depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 1; round <= 80; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      for (uint32_t i = 1;; i++) {
        // Tell which generation is being committed before starting on it.
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(2);
        // Round and step are both readable from the value: step 2 of round 3 stores 300002. Since
        // the step was announced first, the parent may know of a commit that never finished, but
        // never misses one that did.
        nvram_set("gen", std::to_string(round * 100000 + i));
        nvram_commit();
      }
    }
    // The parent has to give up its write end, or the loop that drains the pipe after the kill
    // would wait for ever instead of reaching end of file.
    close(fds[1]);
    usleep(std::uniform_int_distribution<unsigned>(0, 15000)(rng));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    uint32_t last = 0, i;
    while (read(fds[0], &i, sizeof i) == sizeof i) last = i;
    close(fds[0]);

    auto store = decode_store(read_bytes(flash_file()));
    ASSERT_TRUE(store) << "torn commit in round " << round;
    ASSERT_EQ(store->size(), 3001u);
    // 2999 * 7 = 20993. The last of the numbered keys stands in for the bulk of the store, which
    // no round changes.
    EXPECT_EQ((*store)["key_number_2999"], "value 20993");
    std::string gen = (*store)["gen"];
    std::string newer = std::to_string(round * 100000 + last);
    // With step 5 of round 3 announced, flash may hold 300005 or 300004. With step 1 the older
    // choice is what the previous round left. With nothing announced the newer text is 300000,
    // which is never written, so only the previous value passes.
    std::string older = last > 1 ? std::to_string(round * 100000 + last - 1) : committed;
    ASSERT_TRUE(gen == newer || gen == older)
        << "round " << round << ": " << gen << " is neither " << older << " nor " << newer;
    // The survivor becomes the older choice for a round whose child is killed before it completes
    // any commit.
    committed = gen;
    if (std::filesystem::exists(flash_ + "/nvram.bin.prev")) {
      ASSERT_TRUE(decode_store(read_bytes(flash_ + "/nvram.bin.prev"))) << "round " << round;
    }
  }
}

TEST_F(NvramProcessTest, KilledWriterLeavesAWholeWorkingCopy) {
  for (int i = 0; i < 1000; i++) ASSERT_EQ(nvram_set("k" + std::to_string(i), "v"), 0);
  std::mt19937 rng(99);
  for (int round = 0; round < 30; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child only overwrites keys that exist, so wherever the kill lands the working copy must
    // still hold exactly 1000 entries.
    if (pid == 0)
      for (int i = 0;; i++) nvram_set("k" + std::to_string(i % 1000), std::to_string(i));
    usleep(std::uniform_int_distribution<unsigned>(0, 5000)(rng));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto store = decode_store(read_bytes(work_ + "/nvram.bin"));
    ASSERT_TRUE(store) << "torn working copy in round " << round;
    EXPECT_EQ(store->size(), 1000u);
    // The dead writer's lock went with it.
    ASSERT_EQ(nvram_set("after", std::to_string(round)), 0);
    // Takes the probe key out again, or the count of 1000 would be off in the next round.
    ASSERT_EQ(nvram_unset("after"), 0);
  }
}

TEST_F(NvramProcessTest, AsyncCommitReturnsAndCommits) {
  ASSERT_EQ(nvram_set("k", "async"), 0);
  EXPECT_EQ(nvram_async_commit(), 0);
  // The detached child is not ours to wait for: poll, bounded.
  std::optional<std::map<std::string, std::string>> store;
  // At most 1000 waits of 10 ms, about ten seconds. Until the commit lands the file is missing,
  // reads as empty and does not decode, which keeps the loop going.
  for (int i = 0; i < 1000; i++) {
    store = decode_store(read_bytes(flash_file()));
    if (store) break;
    usleep(10000);
  }
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)["k"], "async");
}

// ---- The nvram tool --------------------------------------------------------------

struct tool_result {
  int status;
  std::string out, err;
};

// The built program when it can be found and run (beside the test
// folder, or NVRAM_TOOL); else the same code in a child of this process.
std::string tool_path() {
  if (const char *p = getenv("NVRAM_TOOL")) return p;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // The program is looked for one folder above the one that holds the test binary: for
  // build/tests/x that is build/nvram. An empty result tells tool() to run the code inside its own
  // child.
  auto p = self.parent_path().parent_path() / "nvram";
  return access(p.c_str(), X_OK) == 0 ? p.string() : std::string();
}

class NvramToolTest : public NvramProcessTest {
 protected:
  tool_result tool(std::vector<std::string> args) {
    args.insert(args.begin(), "nvram");
    // The paths are worked out before the fork, so the child has only to redirect its output. Both
    // files are truncated per call, which keeps one command's output from showing up in the next
    // result.
    std::string out = root_ + "/out", err = root_ + "/err", path = tool_path();
    pid_t pid = fork();
    if (pid == 0) {
      alarm(20);  // a hanging tool fails its test rather than the run
      dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      // argv points into the strings of args, which must therefore stay unchanged until the call
      // is made. The closing null pointer is what execv takes as the end of the list.
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      if (!path.empty()) execv(path.c_str(), argv.data());
      // Reached when there is no program or execv failed. The child still has the parent's cache,
      // and dropping it makes it start out as a new process would.
      nvram_reset_cache_for_tests();
      _exit(nvram_tool_main(static_cast<int>(args.size()), argv.data()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by a signal, the alarm included, reports -1, which matches none of the statuses
    // the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_bytes(out), read_bytes(err)};
  }
};

TEST_F(NvramToolTest, ValuesRoundTrip) {
  const std::string values[] = {"",           "plain",
                                "a=b=c",      "two\nlines",
                                "'q' \"qq\"", "\xc3\xa9\xe2\x82\xac",
                                " spaced ",   "$(reboot) `x` ;|&"};
  for (const auto &v : values) {
    SCOPED_TRACE(v);
    ASSERT_EQ(tool({"set", "k=" + v}).status, 0);
    auto r = tool({"get", "k"});
    EXPECT_EQ(r.status, 0);
    // get adds one newline of its own, so an empty value prints as a bare newline and can be told
    // from a missing key, which prints nothing.
    EXPECT_EQ(r.out, v + "\n");
    nvram_reset_cache_for_tests();
    EXPECT_EQ(nvram_get("k"), v);
  }
}

TEST_F(NvramToolTest, Commands) {
  auto r = tool({"get", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  ASSERT_EQ(tool({"set", "b=2"}).status, 0);
  ASSERT_EQ(tool({"set", "a=x=y"}).status, 0);
  ASSERT_EQ(tool({"set", "e="}).status, 0);
  r = tool({"show"});
  EXPECT_EQ(r.status, 0);
  // The output is in key order although b was set first, and only the first equals sign splits key
  // from value: a holds x=y.
  EXPECT_EQ(r.out, "a=x=y\nb=2\ne=\n");

  EXPECT_EQ(tool({"unset", "b"}).status, 0);
  EXPECT_EQ(tool({"get", "b"}).status, 1);
  EXPECT_EQ(tool({"unset", "b"}).status, 0);

  EXPECT_EQ(tool({"commit"}).status, 0);
  auto store = decode_store(read_bytes(flash_file()));
  ASSERT_TRUE(store);
  EXPECT_EQ(*store, (std::map<std::string, std::string>{{"a", "x=y"}, {"e", ""}}));

  EXPECT_EQ(tool({"backup", root_ + "/bak"}).status, 0);
  EXPECT_EQ(tool({"set", "a=changed"}).status, 0);
  EXPECT_EQ(tool({"restore", root_ + "/bak"}).status, 0);
  EXPECT_EQ(tool({"get", "a"}).out, "x=y\n");

  // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
  // the tool reads it.
  std::ofstream(root_ + "/foreign") << "a=b\n";
  r = tool({"restore", root_ + "/foreign"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_EQ(tool({"get", "a"}).out, "x=y\n");
}

TEST_F(NvramToolTest, WrongArgumentsGiveUsage) {
  const std::vector<std::vector<std::string>> bad = {{},
                                                     {"frobnicate"},
                                                     {"get"},
                                                     {"get", "a", "b"},
                                                     {"set"},
                                                     {"set", "novalue"},
                                                     {"set", "=v"},
                                                     {"show", "x"},
                                                     {"commit", "x"},
                                                     {"backup"},
                                                     {"restore"}};
  for (const auto &args : bad) {
    auto r = tool(args);
    std::string shown;
    for (const auto &a : args) shown += a + " ";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_NE(r.err.find("nvram"), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  // The form without an equals sign must be turned down outright, not stored as a key with an
  // empty value.
  EXPECT_FALSE(nvram_exists("novalue"));
}

TEST_F(NvramToolTest, InvalidKeysAreNamedValuesNever) {
  const std::vector<std::vector<std::string>> bad = {{"set", "two words=hunter2"},
                                                     {"set", "tab\there=hunter2"},
                                                     {"set", std::string(256, 'k') + "=hunter2"},
                                                     {"set", "=hunter2"},
                                                     {"unset", "two words"},
                                                     {"unset", "a=b"}};
  for (const auto &args : bad) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nvram: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    // With nothing before the equals sign there is no key to name, so the wording about an invalid
    // key is not asked for in that case.
    if (args[1][0] != '=') {
      EXPECT_NE(r.err.find("invalid key `"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find('\t'), std::string::npos) << r.err;
  }
  EXPECT_TRUE(nvram_getall().empty());
}

TEST_F(NvramToolTest, FifoAsTheWorkingCopyDoesNotHangGet) {
  ASSERT_EQ(tool({"set", "k=v"}).status, 0);
  // The commit is the source that get can fall back on once the working copy is replaced by
  // something that is not a file.
  ASSERT_EQ(tool({"commit"}).status, 0);
  std::filesystem::remove(work_ + "/nvram.bin");
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(mkfifo((work_ + "/nvram.bin").c_str(), 0600), 0);
  auto r = tool({"get", "k"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "v\n");
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

}  // namespace
