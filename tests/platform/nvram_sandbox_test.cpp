// The configuration store on a flash folder that is nearly full: a small
// tmpfs of 64 KiB holds a store of about 23 KB only twice beside a new
// commit, so each commit must give up the spare to find room, and a kill at
// any moment must still leave a sound commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/nvram.h"
#include "support/sandbox.h"
#include "support/store_fixture.h"

namespace {

using store_file::decode_store;

std::string read_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class NvramSmallFlash : public TempStoreTest<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    TempStoreTest<>::SetUp();
    std::filesystem::create_directories(flash_);
    ASSERT_EQ(mount("tmpfs", flash_.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0);
    mounted_ = true;
    // About 23 KB: three copies do not fit in 64 KiB, two do.
    for (int i = 0; i < 400; i++)
      ASSERT_EQ(nvram_set("setting_" + std::to_string(i),
                          "a value of forty bytes or so, number " + std::to_string(i)),
                0);
    ASSERT_GT(std::filesystem::file_size(work_ + "/nvram.bin"), 22000u);
  }
  void TearDown() override {
    if (mounted_) umount2(flash_.c_str(), MNT_DETACH);
    TempStoreTest<>::TearDown();
  }
  std::string flash_file() const { return flash_ + "/nvram.bin"; }
  std::string prev_file() const { return flash_ + "/nvram.bin.prev"; }
  bool mounted_ = false;
};

TEST_F(NvramSmallFlash, EveryCommitFindsRoom) {
  for (int gen = 0; gen < 30; gen++) {
    SCOPED_TRACE(gen);
    ASSERT_EQ(nvram_seti("gen", gen), 0);
    ASSERT_EQ(nvram_commit(), 0);
    auto store = decode_store(read_bytes(flash_file()));
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)["gen"], std::to_string(gen));
    EXPECT_EQ(store->size(), 401u);
    if (gen > 0) {
      // The commit before is the spare again once the new one is in place.
      auto prev = decode_store(read_bytes(prev_file()));
      ASSERT_TRUE(prev);
      EXPECT_EQ((*prev)["gen"], std::to_string(gen - 1));
    }
    for (const auto &e : std::filesystem::directory_iterator(flash_))
      EXPECT_EQ(e.path().extension(), e.path().filename() == "nvram.bin" ? ".bin" : ".prev")
          << e.path();
  }
}

TEST_F(NvramSmallFlash, KilledCommitsLeaveASoundCommit) {
  ASSERT_EQ(nvram_set("gen", "0"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  std::mt19937 rng(2024);
  for (int round = 1; round <= 40; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 1;; i++) {
        nvram_set("gen", std::to_string(round * 100000 + i));
        if (nvram_commit() != 0) _exit(3);
      }
    }
    usleep(std::uniform_int_distribution<unsigned>(0, 20000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "a commit failed in round " << round;
    auto store = decode_store(read_bytes(flash_file()));
    ASSERT_TRUE(store) << "torn commit in round " << round;
    EXPECT_EQ(store->size(), 401u);
    if (std::filesystem::exists(prev_file())) {
      ASSERT_TRUE(decode_store(read_bytes(prev_file()))) << "torn spare in round " << round;
    }
  }
  // What a killed commit left behind does not take the room of the next.
  nvram_reset_cache_for_tests();
  ASSERT_EQ(nvram_set("gen", "last"), 0);
  ASSERT_EQ(nvram_commit(), 0);
  EXPECT_EQ((*decode_store(read_bytes(flash_file())))["gen"], "last");
}

}  // namespace
