// The dispatcher over a fixture table whose handlers only record that they
// were called: argument handling, lookup, the action rules, the start logic
// with deps lists and the usage listing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"

namespace {

// The handlers are plain function pointers in a constexpr table and carry no state, so they report
// through these globals. A test passes words to run(), which builds an argument vector, calls
// dispatch and returns its status and captured output; the test then compares calls, in order,
// with what it expected. SetUp resets the recorder and points the store at a new folder, but run()
// resets nothing. A test that dispatches several times therefore has to clear calls and
// force_start itself, or an earlier call shows up in a later result.
std::vector<std::string> calls;
int main_result = 0;
// Stays at -1 until rec_main stores the count it was given, so a main that did not run cannot pass
// for one called with few arguments.
int main_count = -1;
std::vector<std::string> main_args;
bool main_args_terminated = false;

int rec_start() {
  calls.push_back("start");
  return 7;  // a handler's result must not become the exit status
}
int rec_stop() {
  calls.push_back("stop");
  return 7;
}
int rec_restart() {
  calls.push_back("restart");
  return 7;
}
// Copies the arguments into strings, because argv points into words that run() destroys when it
// returns. It also reads argv[argc], so the caller has to provide that slot; the test checks that
// it holds the closing null pointer.
int rec_main(int argc, char **argv) {
  calls.push_back("main");
  main_count = argc;
  main_args.assign(argv, argv + argc);
  main_args_terminated = argv[argc] == nullptr;
  return main_result;
}

// Rows with a deps list need a start that returns 0, because a start that fails leaves no snapshot
// behind. With rec_start and its 7 in such a row, a second start with unchanged settings would run
// again instead of being skipped.
int ok_start() {
  calls.push_back("start");
  return 0;
}
// SetUp does not reset this one; the test that uses the flaky row sets it before each dispatch.
int failing_start_result = 1;
int sometimes_failing_start() {
  calls.push_back("start");
  return failing_start_result;
}

// The fixture rows with a deps list share this one list of setting names, separated by a space. A
// setting such as fx_unlisted is outside it and must not cause a start.
const char *fx_deps() { return "fx_a fx_b"; }
// A name no process of this machine has: pidof never finds it.
const char *fx_absent_proc() { return "fx-no-such-daemon"; }
// Drops the snapshot, so the next plain start counts as changed. Rows that use rec_stop instead
// keep their snapshot across a stop, which the emulated restart test relies on.
int forgetful_stop() {
  calls.push_back("stop");
  nvram_delstates(fx_deps());
  return 0;
}

// name, start, deps, proc, stop, main, restart
constexpr service_entry fixture[] = {
    {"lan", rec_start, nullptr, nullptr, rec_stop, nullptr, nullptr},
    {"cron", rec_start, nullptr, nullptr, rec_stop, nullptr, nullptr},
    {"dnsmasq", rec_start, nullptr, nullptr, rec_stop, nullptr, rec_restart},
    {"hostname", rec_start, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"3g", nullptr, nullptr, nullptr, rec_stop, nullptr, nullptr},
    {"ipup", nullptr, nullptr, nullptr, nullptr, rec_main, nullptr},
    {"pptpd", rec_start, nullptr, nullptr, rec_stop, rec_main, nullptr},
    {"nativeonly", nullptr, nullptr, nullptr, nullptr, nullptr, rec_restart},
    {"procnodeps", rec_start, nullptr, fx_absent_proc, rec_stop, nullptr, nullptr},
    {"depsvc", ok_start, fx_deps, nullptr, forgetful_stop, nullptr, nullptr},
    {"deadsvc", ok_start, fx_deps, fx_absent_proc, rec_stop, nullptr, nullptr},
    {"depkeep", ok_start, fx_deps, nullptr, rec_stop, nullptr, nullptr},
    {"flaky", sometimes_failing_start, fx_deps, nullptr, rec_stop, nullptr, nullptr},
};

struct dispatch_result {
  int status;
  std::string out, err;
};

// Runs one dispatch with "service" as argument 0. For {"lan", "start"} the count passed is 3,
// while argv has a fourth slot with the null pointer, as for a real main.
dispatch_result run(const std::vector<std::string> &args, std::span<const service_entry> table = fixture) {
  std::vector<std::string> words = {"service"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers are taken only once words is complete: adding a string later could move the
  // others and leave these pointers dangling.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = dispatch(table, static_cast<int>(words.size()), argv.data());
  // Both captures end here, before the caller checks anything, so that the test framework's own
  // failure messages are not swallowed with the output.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {status, out, err};
}

// Each test gets an empty store of its own, so no snapshot and no
// console_debug leak in from elsewhere.
class Dispatcher : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dispatcher_test.XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why tmpl is a writable array
    // and not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::create_directories(dir_ / "flash");
    // The last argument, 1, replaces the value left by the test before; with 0 this test would
    // keep using a folder already removed.
    setenv("NVRAM_WORK_DIR", (dir_ / "work").c_str(), 1);
    setenv("NVRAM_FLASH_DIR", (dir_ / "flash").c_str(), 1);
    // Comes after the two variables are set, so that values read from the previous test's store
    // are not carried into the new one.
    nvram_reset_cache_for_tests();
    calls.clear();
    main_result = 0;
    main_count = -1;
    main_args.clear();
    main_args_terminated = false;
    force_start = false;
  }
  void TearDown() override {
    force_start = false;
    nvram_reset_cache_for_tests();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// One call and all it should leave behind. force is the value expected in force_start afterwards,
// not an input. usage says that the output must begin with the usage line; where it is false the
// output must be empty.
struct dispatch_case {
  const char *title;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> calls;
  std::string err;
  bool force;
  bool usage;
};

// An unknown name is the only failure here with a message; an unknown action or a missing handler
// gives -1 silently. The option counts only at index 3: in "service lan start x -f" index 3 is x
// and -f is at 4, so nothing is forced. The rows used have no deps list, so no case depends on the
// ones before it.
const dispatch_case dispatch_cases[] = {
    {"no arguments", {}, -1, {}, "", false, true},
    {"only a name", {"lan"}, -1, {}, "", false, true},
    {"plain start", {"lan", "start"}, 0, {"start"}, "", false, false},
    {"-f as argument 3 forces", {"lan", "start", "-f"}, 0, {"start"}, "", true, false},
    {"-f later is no option", {"lan", "start", "x", "-f"}, 0, {"start"}, "", false, false},
    {"-f must be exact", {"lan", "start", "-force"}, 0, {"start"}, "", false, false},
    {"stop", {"lan", "stop"}, 0, {"stop"}, "", false, false},
    {"name is case-sensitive", {"LAN", "start"}, -1, {}, "method LAN not found\n", false, false},
    {"unknown name", {"nosuch", "stop"}, -1, {}, "method nosuch not found\n", false, false},
    {"unknown action", {"lan", "reload"}, -1, {}, "", false, false},
    {"action is case-sensitive", {"lan", "Start"}, -1, {}, "", false, false},
    {"missing main", {"lan", "main"}, -1, {}, "", false, false},
    {"emulated restart", {"cron", "restart"}, 0, {"stop", "start"}, "", false, false},
    {"native restart only", {"dnsmasq", "restart"}, 0, {"restart"}, "", false, false},
    {"restart of a start-only row", {"hostname", "restart"}, -1, {}, "", false, false},
    {"start of a stop-only row", {"3g", "start"}, -1, {}, "", false, false},
    {"stop of a stop-only row", {"3g", "stop"}, 0, {"stop"}, "", false, false},
    {"restart with a native handler alone", {"nativeonly", "restart"}, 0, {"restart"}, "", false, false},
    {"start of a restart-only row", {"nativeonly", "start"}, -1, {}, "", false, false},
    {"proc without deps: no process check", {"procnodeps", "start"}, 0, {"start"}, "", false, false},
    {"row with start, stop and main: main", {"pptpd", "main", "restart"}, 0, {"main"}, "", false, false},
    {"row with start, stop and main: start", {"pptpd", "start"}, 0, {"start"}, "", false, false},
};

TEST_F(Dispatcher, Cases) {
  for (const dispatch_case &c : dispatch_cases) {
    SCOPED_TRACE(c.title);
    calls.clear();
    force_start = false;
    dispatch_result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(force_start, c.force);
    if (c.usage) {
      // rfind with position 0 matches only at the very start, so this checks the first line and
      // leaves the rest of the listing to UsageListing.
      EXPECT_EQ(r.out.rfind("service servicename start|stop|restart|main args... [-f]\n", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Dispatcher, MainGetsItsNameAndTheArgumentsAfterTheAction) {
  struct main_case {
    std::vector<std::string> args;
    int count;
    std::vector<std::string> vector;
    bool force;
  };
  // The action word is dropped and the service name takes the place of the program name. "service
  // ipup main ppp0 x" is 5 words, so main gets 5 - 2 = 3: ipup, ppp0 and x.
  const main_case cases[] = {
      {{"ipup", "main", "ppp0", "x"}, 3, {"ipup", "ppp0", "x"}, false},
      {{"ipup", "main"}, 1, {"ipup"}, false},
      // For main, argument 3 is passed on even when it is the force option.
      {{"ipup", "main", "-f", "y"}, 3, {"ipup", "-f", "y"}, true},
      {{"ipup", "main", "a", "-f"}, 3, {"ipup", "a", "-f"}, false},
  };
  for (const main_case &c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : "no arguments");
    force_start = false;
    // main_count and main_args keep the values of the previous case, so this flag is what shows
    // that main ran again in this one.
    main_args_terminated = false;
    dispatch_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(main_count, c.count);
    EXPECT_EQ(main_args, c.vector);
    EXPECT_TRUE(main_args_terminated);
    EXPECT_EQ(force_start, c.force);
  }
}

TEST_F(Dispatcher, MainResultIsTheExitStatus) {
  // -1 and 255 are separate cases because dispatch returns a full int; as the exit status of a
  // process both would read 255.
  for (int result : {0, 1, 22, -1, 255}) {
    main_result = result;
    EXPECT_EQ(run({"ipup", "main", "ppp0"}).status, result);
  }
}

TEST_F(Dispatcher, StartWithDepsRunsOnlyWhenSettingsChanged) {
  struct step {
    const char *why;
    const char *set_key;  // set to a new value before the call, or nullptr
    std::vector<std::string> args;
    bool runs;
  };
  // The steps build on each other through the store and its snapshot, so their order matters. For
  // example, the fourth is skipped only because the third ran and recorded the new fx_b.
  const step steps[] = {
      {"no snapshot yet counts as changed", nullptr, {"depsvc", "start"}, true},
      {"unchanged settings: up to date", nullptr, {"depsvc", "start"}, false},
      {"a listed setting changed", "fx_b", {"depsvc", "start"}, true},
      {"the start recorded the new value", nullptr, {"depsvc", "start"}, false},
      {"a setting outside the list changes nothing", "fx_unlisted", {"depsvc", "start"}, false},
      {"forced", nullptr, {"depsvc", "start", "-f"}, true},
      {"-f in fourth place does not force", nullptr, {"depsvc", "start", "x", "-f"}, false},
  };
  int value = 0;
  for (const step &st : steps) {
    SCOPED_TRACE(st.why);
    if (st.set_key) {
      // The counter makes each value new: fx_b becomes "1" and fx_unlisted "2". Writing a value
      // already there would not be a change.
      ASSERT_EQ(nvram_set(st.set_key, std::to_string(++value)), 0);
    }
    calls.clear();
    // The forced step leaves the flag set; without this line the step after it would be forced as
    // well.
    force_start = false;
    // The status is 0 whether the start ran or was skipped, so only calls tells the two apart.
    EXPECT_EQ(run(st.args).status, 0);
    EXPECT_EQ(calls, st.runs ? std::vector<std::string>{"start"} : std::vector<std::string>{});
  }
}

TEST_F(Dispatcher, FailedStartIsTriedAgainWithUnchangedSettings) {
  struct step {
    const char *why;
    int result;  // what the start returns this time
    bool force;
    bool runs;
    int status;
  };
  // Results 1, -1 and 3 all count as failures, the last even when forced, so each next start runs
  // again. The fourth step returns 0 and records the settings, and the fifth is therefore skipped.
  const step steps[] = {
      {"first start fails", 1, false, true, 0},
      {"unchanged settings: the failed start runs again", -1, false, true, 0},
      {"a forced start that fails", 3, true, true, 0},
      {"still not recorded", 0, false, true, 0},
      {"the start that worked recorded the deps", 0, false, false, 0},
  };
  for (const step &st : steps) {
    SCOPED_TRACE(st.why);
    failing_start_result = st.result;
    calls.clear();
    force_start = false;
    std::vector<std::string> args = {"flaky", "start"};
    if (st.force) args.push_back("-f");
    // The exit status of a start stays 0 whatever the handler returned.
    EXPECT_EQ(run(args).status, st.status);
    EXPECT_EQ(calls, st.runs ? std::vector<std::string>{"start"} : std::vector<std::string>{});
  }
}

TEST_F(Dispatcher, EmulatedRestartNeitherChecksNorRecordsTheDeps) {
  // Takes the snapshot first; without it the settings would count as changed and the restart below
  // would prove nothing about unchanged ones.
  run({"depkeep", "start"});
  calls.clear();

  // Unchanged settings do not hold a restart back.
  run({"depkeep", "restart"});
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start"}));

  // A restart after a change leaves the snapshot at the old values, so the
  // next plain start still sees the change.
  ASSERT_EQ(nvram_set("fx_a", "new"), 0);
  calls.clear();
  run({"depkeep", "restart"});
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start"}));
  calls.clear();
  // This row's stop keeps the snapshot, so the start can run only because fx_a differs from the
  // recorded value, not because the stop forgot it.
  run({"depkeep", "start"});
  EXPECT_EQ(calls, std::vector<std::string>{"start"});
}

TEST_F(Dispatcher, StopThatForgetsTheSnapshotLetsTheNextStartRun) {
  run({"depsvc", "start"});
  // Without this stop the start below would be skipped, as the settings have not changed since the
  // first.
  run({"depsvc", "stop"});
  calls.clear();
  run({"depsvc", "start"});
  EXPECT_EQ(calls, std::vector<std::string>{"start"});
}

TEST_F(Dispatcher, StartWithDepsAndAMissingDaemonRuns) {
  run({"deadsvc", "start"});
  calls.clear();
  // Settings unchanged, but the daemon is not running.
  run({"deadsvc", "start"});
  EXPECT_EQ(calls, std::vector<std::string>{"start"});
  calls.clear();
  // A third start shows that the successful second one does not settle the matter: as long as the
  // process is not found, the row is started again.
  run({"deadsvc", "start"});
  EXPECT_EQ(calls, std::vector<std::string>{"start"});
}

TEST_F(Dispatcher, UsageListing) {
  // Names of 7, 8, 15 and 16 characters, rows with and without restart.
  constexpr service_entry table[] = {
      {"seven77", rec_start, nullptr, nullptr, rec_stop, nullptr, nullptr},
      {"eight888", rec_start, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"fifteen_chars15", rec_start, nullptr, nullptr, rec_stop, nullptr, rec_restart},
      {"sixteen_chars_16", nullptr, nullptr, nullptr, rec_stop, nullptr, nullptr},
      {"startnat", rec_start, nullptr, nullptr, nullptr, nullptr, rec_restart},
      {"stopnat", nullptr, nullptr, nullptr, rec_stop, nullptr, rec_restart},
      {"nativeonly", nullptr, nullptr, nullptr, nullptr, nullptr, rec_restart},
      {"both", rec_start, fx_deps, fx_absent_proc, rec_stop, rec_main, nullptr},
      {"main_routine_16c", nullptr, nullptr, nullptr, nullptr, rec_main, nullptr},
      {"mainonly", nullptr, nullptr, nullptr, nullptr, rec_main, nullptr},
  };
  // The tabs line the handlers up at column 32. Names begin at column 8, so 7 characters end at 15
  // and need three tabs, 8 or 15 characters need two, and 16 end at 24 and need one. A restart is
  // native when the row has its own handler, even without a start, and emulated when it has only
  // start and stop. A row with a main appears in the second list, and in both if it has other
  // handlers too.
  const char *expected =
      "/sbin/service servicename start|stop|restart|main args... [-f]\n"
      "options:\n"
      "-f : force start of service, no matter if neccessary\n"
      "--dry-run : print what start, stop or restart would do, and do nothing\n"
      "List of services:\n"
      "\tseven77\t\t\t[start] [stop] [restart] (emulated) \n"
      "\teight888\t\t[start] \n"
      "\tfifteen_chars15\t\t[start] [stop] [restart] (native) \n"
      "\tsixteen_chars_16\t[stop] \n"
      "\tstartnat\t\t[start] [restart] (native) \n"
      "\tstopnat\t\t\t[stop] [restart] (native) \n"
      "\tboth\t\t\t[start] [stop] [restart] (emulated) \n"
      "\n"
      "List of main routines:\n"
      "\tboth\t\t\t[main]\n"
      "\tmain_routine_16c\t[main]\n"
      "\tmainonly\t\t[main]\n";

  // Built by hand because run() fixes argument 0 as "service", and the usage line has to show the
  // program's path as called. The single word "start" stands where a service name goes, so there
  // is no action and the listing is printed.
  std::vector<std::string> words = {"/sbin/service", "start"};
  std::vector<char *> argv = {words[0].data(), words[1].data(), nullptr};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = dispatch(table, 2, argv.data());
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, -1);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(calls.empty());
}

TEST_F(Dispatcher, RunServiceCallsTheNamedHandlerOnly) {
  struct rs_case {
    const char *action, *name;
    std::vector<std::string> calls;
  };
  const rs_case cases[] = {
      {"start", "lan", {"start"}},
      {"stop", "lan", {"stop"}},
      {"restart", "dnsmasq", {"restart"}},
      {"start", "3g", {}},       // no such handler: nothing happens
      {"start", "LAN", {}},      // no such row
      {"main", "ipup", {}},      // main routines are not run this way
      {"start", "depsvc", {"start"}},
  };
  // run_service names the step in the crash context; call_service, the
  // direct call of a higher room's handler, leaves the caller's.
  for (bool with_context : {true, false}) {
    for (const rs_case &c : cases) {
      SCOPED_TRACE(std::string(with_context ? "run_service " : "call_service ") + c.action + " " +
                   c.name);
      calls.clear();
      // Set again before every call, so that a context left by the previous case cannot satisfy
      // the check below.
      airbag_setpostinfo("caller");
      if (with_context)
        run_service(fixture, c.action, c.name);
      else
        call_service(fixture, c.action, c.name);
      EXPECT_EQ(calls, c.calls);
      // run_service sets the context even when no handler is found: "start" with "LAN" calls
      // nothing and still leaves "start_LAN".
      EXPECT_EQ(airbag_getpostinfo(),
                with_context ? std::string(c.action) + "_" + c.name : std::string("caller"));
    }
  }
  // No deps check: a second start of an up-to-date row runs again.
  calls.clear();
  run_service(fixture, "start", "depsvc");
  EXPECT_EQ(calls, std::vector<std::string>{"start"});
}

TEST_F(Dispatcher, CallsByNameAloneUseTheRegisteredTable) {
  // Nothing registered: nothing runs.
  register_services({});
  calls.clear();
  run_service("start", "lan");
  call_service("stop", "lan");
  EXPECT_TRUE(calls.empty());

  register_services(fixture);
  run_service("start", "lan");
  call_service("stop", "lan");
  // Takes the fixture out again, so that tests run later in this process do not find it
  // registered.
  register_services({});
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
