// pidof, killall and pid_has_name against real processes. Sandbox only:
// these signal processes by name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox::in_sandbox());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    for (pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A program of our own name: a copy (own exe) or a link (exe is sleep).
  std::string program(const std::string &name, bool link = false, const char *of = "/bin/sleep") {
    std::string path = dir + "/" + name;
    if (link)
      fs::create_symlink(fs::canonical(of), path);
    else
      fs::copy_file(of, path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  pid_t start(const argv_t &argv) {
    pid_t pid = -1;
    EXPECT_EQ(_evalpid(argv, nullptr, 0, &pid), 0);
    if (pid > 0) children.push_back(pid);
    return pid;
  }

  // Reaps one of our children and returns the signal that ended it.
  int end_signal(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  }

  std::string dir = "/tmp/proc_test";
  std::vector<pid_t> children;
};

// pidof, and process_running, which must agree with it on every case.
pid_t lookup(std::string_view name) {
  pid_t pid = pidof(name);
  EXPECT_EQ(process_running(name), pid > 0) << name;
  return pid;
}

TEST_F(Processes, FindsADaemonByItsNameOnly) {
  pid_t pid = start({program("fakedaemon"), "30"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(lookup("fakedaemon"), pid);
  EXPECT_TRUE(pid_has_name(pid, "fakedaemon"));
  // no prefix, suffix or base-program matches
  EXPECT_EQ(lookup("fakedaemo"), -1);
  EXPECT_EQ(lookup("fakedaemonX"), -1);
  EXPECT_EQ(lookup("sleep"), -1);
  EXPECT_EQ(lookup(""), -1);
  EXPECT_FALSE(pid_has_name(pid, "sleep"));
}

TEST_F(Processes, MatchesTheExecutableAndArgv0) {
  // through a link the comm is the link's name and the executable is sleep
  pid_t linked = start({program("linkd", true), "30"});
  ASSERT_GT(linked, 0);
  EXPECT_EQ(lookup("linkd"), linked);
  EXPECT_EQ(lookup("sleep"), linked);
  // a renamed argv[0]: comm and executable stay "sleep"
  std::string sleep_path = fs::canonical("/bin/sleep");
  pid_t renamed = start({"bash", "-c", "exec -a /usr/sbin/renamed " + sleep_path + " 30"});
  ASSERT_GT(renamed, 0);
  ASSERT_TRUE(sandbox::wait_until([&] { return pid_has_name(renamed, "renamed"); }));
  EXPECT_EQ(lookup("renamed"), renamed);
  EXPECT_EQ(lookup("sleep"), std::min(linked, renamed));  // the lowest pid comes first
}

TEST_F(Processes, LongNamesBeyondTheKernelsFifteenBytes) {
  pid_t pid = start({program("averyveryverylongdaemon"), "30"});  // comm "averyveryverylo"
  ASSERT_GT(pid, 0);
  EXPECT_EQ(lookup("averyveryverylongdaemon"), pid);
  EXPECT_EQ(lookup("averyveryverylo"), pid);
  // the same first 15 bytes are not the same program
  EXPECT_EQ(lookup("averyveryverylongdaemon2"), -1);
  EXPECT_EQ(lookup("averyveryverylongother"), -1);

  // a script with a long name: its interpreter has it as argv[1]
  std::string script = dir + "/averyveryverylongscript.sh";
  ASSERT_TRUE(sandbox::write_file(script, "#!/bin/sh\nsleep 30\n"));
  fs::permissions(script, fs::perms::owner_all);
  pid_t sh = start({script});
  ASSERT_GT(sh, 0);
  // the child is only the script once the interpreter has been exec'd
  EXPECT_TRUE(sandbox::wait_until([&] { return lookup("averyveryverylongscript.sh") == sh; }));
  EXPECT_TRUE(pid_has_name(sh, "averyveryverylongscript.sh"));
}

TEST_F(Processes, KillallReachesEveryMatchAndSaysWhenThereIsNone) {
  std::string prog = program("fakedaemon");
  std::vector<pid_t> pids = {start({prog, "30"}), start({prog, "30"}), start({prog, "30"})};
  pid_t other = start({program("otherd"), "30"});
  EXPECT_EQ(lookup("fakedaemon"), *std::min_element(pids.begin(), pids.end()));

  EXPECT_EQ(killall("fakedaemon", SIGTERM), 0);
  for (pid_t pid : pids) EXPECT_EQ(end_signal(pid), SIGTERM) << pid;
  EXPECT_EQ(lookup("fakedaemon"), -1);
  EXPECT_EQ(killall("fakedaemon", SIGTERM), -1);
  EXPECT_TRUE(pid_has_name(other, "otherd"));  // the other one is untouched
}

TEST_F(Processes, ZombiesDoNotCount) {
  pid_t pid = start({program("shortlived", false, "/bin/true")});
  ASSERT_GT(pid, 0);
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  ASSERT_TRUE(sandbox::wait_until([&] {
    auto s = sandbox::read_file(stat);
    return s && s->find(") Z ") != std::string::npos;
  }));
  EXPECT_EQ(lookup("shortlived"), -1);
  EXPECT_FALSE(pid_has_name(pid, "shortlived"));
  EXPECT_EQ(killall("shortlived", SIGTERM), -1);
}

// process_running keeps the pid it found as a hint for the next call. A
// hint is only ever a shortcut: stale, torn or pointing at another process,
// the answer is the scan's, and a folder that is not ours is not used.
TEST_F(Processes, TheRunningHintNeverChangesTheAnswer) {
  const std::string hint = "/tmp/.running/fakedaemon";
  std::string prog = program("fakedaemon");
  pid_t other = start({program("otherd"), "30"});
  ASSERT_GT(other, 0);
  pid_t pid = start({prog, "30"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(lookup("fakedaemon"), pid);
  EXPECT_EQ(sandbox::read_file(hint).value_or(""), std::to_string(pid));
  EXPECT_EQ(lookup("fakedaemon"), pid);  // through the hint

  kill(pid, SIGKILL);
  EXPECT_EQ(end_signal(pid), SIGKILL);
  EXPECT_EQ(lookup("fakedaemon"), -1);
  EXPECT_FALSE(fs::exists(hint));

  // Hints that name no live process of the name: another process, ours,
  // init, junk, a pid out of range.
  for (const std::string &text : {std::to_string(other), std::to_string(getpid()), std::string("1"),
                                  std::string("12x"), std::string(""), std::string("99999999999")}) {
    ASSERT_TRUE(sandbox::write_file(hint, text));
    EXPECT_EQ(lookup("fakedaemon"), -1) << text;
  }
  // A stale hint with the daemon back under another pid.
  pid = start({prog, "30"});
  ASSERT_TRUE(sandbox::write_file(hint, std::to_string(other)));
  EXPECT_EQ(lookup("fakedaemon"), pid);
  EXPECT_EQ(sandbox::read_file(hint).value_or(""), std::to_string(pid));

  // A zombie of the name is no daemon, hint or not.
  pid_t zombie = start({program("shortlived", false, "/bin/true")});
  ASSERT_TRUE(sandbox::wait_until([&] {
    auto st = sandbox::read_file("/proc/" + std::to_string(zombie) + "/stat");
    return st && st->find(") Z ") != std::string::npos;
  }));
  ASSERT_TRUE(sandbox::write_file("/tmp/.running/shortlived", std::to_string(zombie)));
  EXPECT_EQ(lookup("shortlived"), -1);

  // The folder given to another user: neither read nor written.
  ASSERT_EQ(chown("/tmp/.running", 1234, 1234), 0);
  ASSERT_TRUE(sandbox::write_file(hint, std::to_string(pid)));
  kill(pid, SIGKILL);
  EXPECT_EQ(end_signal(pid), SIGKILL);
  EXPECT_EQ(lookup("fakedaemon"), -1);
  EXPECT_EQ(sandbox::read_file(hint).value_or(""), std::to_string(pid));
  EXPECT_EQ(lookup("otherd"), other);
  EXPECT_FALSE(fs::exists("/tmp/.running/otherd"));

  // A link planted where the folder would be: nothing is written through it.
  fs::remove_all("/tmp/.running");
  fs::create_directories("/tmp/elsewhere");
  fs::create_directory_symlink("/tmp/elsewhere", "/tmp/.running");
  EXPECT_EQ(lookup("otherd"), other);
  EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
}

TEST_F(Processes, NeverItself) {
  std::string self = fs::read_symlink("/proc/self/exe").filename();
  EXPECT_NE(lookup(self), getpid());
  EXPECT_EQ(killall(self, 0), -1);  // signal 0: nothing is hurt if this fails
}

TEST_F(Processes, PidFromAFileIsCheckedBeforeUse) {
  pid_t pid = start({program("fakedaemon"), "30"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pid_has_name(pid, "fakedaemon"));
  EXPECT_FALSE(pid_has_name(pid, "dnsmasq"));
  // init, nothing and junk are never "the daemon"
  EXPECT_FALSE(pid_has_name(1, "sandbox"));
  EXPECT_FALSE(pid_has_name(0, "fakedaemon"));
  EXPECT_FALSE(pid_has_name(-1, "fakedaemon"));
  kill(pid, SIGKILL);
  EXPECT_EQ(end_signal(pid), SIGKILL);
  EXPECT_FALSE(pid_has_name(pid, "fakedaemon"));  // gone
}

}  // namespace
