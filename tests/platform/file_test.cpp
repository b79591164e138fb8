#include "platform/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Everything in the folder except the names given.
  std::vector<std::string> others(std::initializer_list<std::string> expected) const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (std::find(expected.begin(), expected.end(), n) == expected.end()) out.push_back(n);
    }
    return out;
  }
  static mode_t mode_of(const std::string &p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t old_umask_ = 022;
};

TEST_F(FileTest, ContentAndModeRoundTripWhateverTheUmask) {
  struct {
    mode_t umask_value;
    mode_t mode;
    bool durable;
  } cases[] = {
      {0, 0600, false}, {0, 0644, true}, {077, 0644, false}, {022, 0600, true}, {0, 0755, false},
  };
  std::string content = "line one\nwith = and \"quotes\"\n\0binary\xff tail"s;
  for (const auto &c : cases) {
    umask(c.umask_value);
    std::string p = path("f" + std::to_string(c.mode) + (c.durable ? "d" : ""));
    ASSERT_EQ(write_file(p, content, c.mode, c.durable), 0) << strerror(errno);
    EXPECT_EQ(mode_of(p), c.mode) << "umask " << c.umask_value;
    EXPECT_EQ(read_file(p), content);
  }
  umask(022);
  EXPECT_EQ(others({"f384", "f420d", "f420", "f384d", "f493"}), std::vector<std::string>{});
}

TEST_F(FileTest, ReplacingChangesModeAndLeavesNoTemp) {
  std::string p = path("secret");
  ASSERT_EQ(write_file(p, "old\n", 0644), 0);
  ASSERT_EQ(write_file(p, "new\n", 0600), 0);
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_file(p), "new\n");
  ASSERT_EQ(write_file(p, "", 0600), 0);
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(others({"secret"}), std::vector<std::string>{});
}

// The name is replaced, never the file a link at that name points to.
TEST_F(FileTest, ReplacesASymlinkInsteadOfWritingThroughIt) {
  std::string target = path("target"), link = path("link");
  ASSERT_EQ(write_file(target, "precious", 0644), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(write_file(link, "generated", 0644), 0);
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "generated");
}

TEST_F(FileTest, FailuresReturnMinusOneKeepErrnoAndLeaveNoTemp) {
  ASSERT_EQ(write_file(path("plain"), "x", 0644), 0);
  // The folder is a regular file: no temp can even be made.
  errno = 0;
  EXPECT_EQ(write_file(path("plain") + "/f", "data", 0644), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // The folder is missing.
  errno = 0;
  EXPECT_EQ(write_file(path("missing") + "/f", "data", 0644), -1);
  EXPECT_EQ(errno, ENOENT);
  // The temp is made and written, then the rename fails: the target is a
  // folder that is not empty.
  ASSERT_EQ(mkdir(path("busy").c_str(), 0755), 0);
  ASSERT_EQ(write_file(path("busy") + "/inner", "x", 0644), 0);
  errno = 0;
  EXPECT_EQ(write_file(path("busy"), "data", 0644, true), -1);
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << strerror(errno);
  EXPECT_EQ(others({"plain", "busy"}), std::vector<std::string>{});
  EXPECT_EQ(read_file(path("plain")), "x");
}

// A write error in the middle (file size limit) must unlink the half-written
// temp and keep the old file. Runs in a child: the limit is process-wide.
TEST_F(FileTest, WriteErrorMidwayKeepsOldFileAndRemovesTemp) {
  std::string p = path("big");
  ASSERT_EQ(write_file(p, "old", 0644), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    int r = write_file(p, std::string(100000, 'z'), 0644);
    _exit(r == -1 && errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "write_file did not fail with EFBIG";
  EXPECT_EQ(read_file(p), "old");
  EXPECT_EQ(others({"big"}), std::vector<std::string>{});
}

// A reader looping over the file while it is replaced again and again sees
// either the old or the new content, never a mix, a short file or no file.
TEST_F(FileTest, ReadersSeeOldOrNewNeverAMix) {
  std::string p = path("shared");
  const std::string a(size_t{64} * 1024, 'a');
  const std::string b(size_t{96} * 1024 + 17, 'b');
  ASSERT_EQ(write_file(p, a, 0644), 0);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(done[1]);
    fcntl(done[0], F_SETFL, O_NONBLOCK);
    int bad = 0;
    long reads = 0;
    for (;;) {
      auto got = read_file(p);
      ++reads;
      if (!got || (*got != a && *got != b)) ++bad;
      char c;
      if (read(done[0], &c, 1) == 0) break;  // writer closed the pipe
    }
    _exit(bad == 0 && reads > 0 ? 0 : 1);
  }
  close(done[0]);
  bool writes_ok = true;
  for (int i = 0; i < 2000; ++i) writes_ok &= write_file(p, i % 2 ? a : b, 0644) == 0;
  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(writes_ok);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a reader saw a torn or missing file";
  EXPECT_EQ(others({"shared"}), std::vector<std::string>{});
}

TEST_F(FileTest, AppendCreatesAndAppends) {
  umask(0);
  std::string p = path("log");
  ASSERT_EQ(append_file(p, "one\n"), 0);
  ASSERT_EQ(append_file(p, "two\n"), 0);
  ASSERT_EQ(append_file(p, ""), 0);
  EXPECT_EQ(read_file(p), "one\ntwo\n");
  EXPECT_EQ(mode_of(p), 0644u);
  EXPECT_EQ(append_file(path("nodir") + "/log", "x"), -1);
}

TEST_F(FileTest, ReadFileMissingDirectoryAndEmpty) {
  EXPECT_EQ(read_file(path("nothing")), std::nullopt);
  EXPECT_EQ(read_file(dir_), std::nullopt);  // a folder reads as EISDIR
  ASSERT_EQ(write_file(path("empty"), "", 0644), 0);
  EXPECT_EQ(read_file(path("empty")), "");
  // A file larger than one read buffer comes back whole.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i) + ",";
  ASSERT_EQ(write_file(path("big"), big, 0644), 0);
  EXPECT_EQ(read_file(path("big")), big);
}

TEST_F(FileTest, MakeDirsSetsTheLastModeAndLeavesExistingAlone) {
  umask(077);
  ASSERT_EQ(make_dirs(path("a/b/c"), 0700), 0);
  EXPECT_EQ(mode_of(path("a")), 0755u);
  EXPECT_EQ(mode_of(path("a/b")), 0755u);
  EXPECT_EQ(mode_of(path("a/b/c")), 0700u);

  ASSERT_EQ(make_dirs(path("scratch//x/"), 01777), 0);
  EXPECT_EQ(mode_of(path("scratch/x")), 01777u);

  // Existing folders keep their mode, and calling again is fine.
  ASSERT_EQ(chmod(path("a/b").c_str(), 0711), 0);
  ASSERT_EQ(make_dirs(path("a/b"), 0700), 0);
  EXPECT_EQ(mode_of(path("a/b")), 0711u);
  ASSERT_EQ(make_dirs(path("a/b/c"), 0755), 0);
  EXPECT_EQ(mode_of(path("a/b/c")), 0700u);

  // A regular file in the way.
  ASSERT_EQ(write_file(path("file"), "x", 0644), 0);
  errno = 0;
  EXPECT_EQ(make_dirs(path("file/sub"), 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_EQ(make_dirs(path("file"), 0755), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(make_dirs("", 0755), -1);
}

}  // namespace
