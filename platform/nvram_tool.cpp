// The nvram command-line tool, for router users and scripts.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/checks.h"
#include "platform/nvram.h"

namespace {

// Writes by length, so a zero byte in a value does not cut it short. As stdout is buffered, true
// may only mean the bytes reached the buffer; nvram_tool_main's flush catches the rest.
bool put(std::string_view s) { return fwrite(s.data(), 1, s.size(), stdout) == s.size(); }

int do_get(char **args) {
  auto v = nvram_get(args[0]);
  // A missing key prints nothing and exits 1, while an empty value prints a blank line and exits
  // 0, so scripts can tell them apart.
  if (!v) return 1;
  return put(*v) && put("\n") ? 0 : 1;
}

// Says why a key is refused. The key is shown (its control bytes as '?'),
// never the value: that may be a password.
bool key_ok(std::string_view key) {
  if (nvram_valid_key(key)) return true;
  std::string shown(key.substr(0, 255));
  for (char &ch : shown)
    if (static_cast<unsigned char>(ch) < ' ' || ch == 0x7f) ch = '?';
  fprintf(stderr, "nvram: invalid key `%s': 1 to 255 bytes without blanks, control characters or '='\n",
          shown.c_str());
  return false;
}

int do_set(char **args) {
  std::string_view arg(args[0]);
  // Split at the first '=', so the value may hold more of them: "a=b=c" stores "b=c" under "a",
  // and "a=" stores an empty value.
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) {
    fprintf(stderr, "nvram: set needs KEY=VALUE, not `%s'\n", args[0]);
    return 1;
  }
  if (eq == 0) {
    fprintf(stderr, "nvram: set needs a key before the '='\n");
    return 1;
  }
  std::string_view key = arg.substr(0, eq);
  if (!key_ok(key)) return 1;
  return nvram_set(key, arg.substr(eq + 1)) == 0 ? 0 : 1;
}

int do_unset(char **args) { return key_ok(args[0]) && nvram_unset(args[0]) == 0 ? 0 : 1; }

int do_show(char **) {
  auto all = nvram_getall();
  bool ok = true;
  // After the first failed write, ok stays false and && skips all further output.
  for (const auto &[k, v] : all) ok = ok && put(k) && put("=") && put(v) && put("\n");
  // The summary goes to stderr, so a redirected stdout holds only the KEY=VALUE lines.
  fprintf(stderr, "size: %zu bytes, %zu keys\n", nvram_size(), all.size());
  return ok ? 0 : 1;
}

int do_commit(char **args) {
  if (args[0] == nullptr) return nvram_commit() == 0 ? 0 : 1;
  // argv ends with a null pointer, and each test runs only if the one before it found an argument,
  // so no read goes past that end.
  if (std::strcmp(args[0], "--confirm") != 0 || args[1] == nullptr || args[2] != nullptr) {
    fprintf(stderr, "nvram: commit takes nothing or --confirm SECONDS\n");
    return 1;
  }
  auto seconds = int_value(args[1], 1, kConfirmSecondsMax);
  if (!seconds) {
    fprintf(stderr, "nvram: --confirm needs a whole number of seconds from 1 to %d, not `%.32s'\n",
            kConfirmSecondsMax, args[1]);
    return 1;
  }
  return nvram_commit_confirm(static_cast<int>(*seconds)) == 0 ? 0 : 1;
}

int do_confirm(char **) { return nvram_confirm() == 0 ? 0 : 1; }

int do_status(char **) {
  nvram_pending st = nvram_confirm_status();
  if (!st.pending) {
    printf("no commit waits for confirmation\n");
  } else if (st.watched) {
    // Rounded up to whole seconds: 1 ms left shows as 1 s, 1001 ms as 2 s.
    printf(
        "a commit waits for confirmation: %lld s of %d s left (watcher pid %d); "
        "`nvram confirm` keeps it\n",
        (st.left_ms + 999) / 1000, st.seconds, static_cast<int>(st.watcher));
  } else {
    printf(
        "a commit waits for confirmation, but no watcher runs: the previous settings come "
        "back at the next boot unless `nvram confirm` is run\n");
  }
  return 0;
}
int do_backup(char **args) { return nvram_backup(args[0]) == 0 ? 0 : 1; }
int do_restore(char **args) { return nvram_restore(args[0]) == 0 ? 0 : 1; }

// run gets argv + 2, the arguments after the command's name. Their count is checked against nargs
// and more beforehand, so a handler with nargs 1 may use args[0] unchecked.
struct command {
  const char *name;
  const char *args;
  int nargs;
  int (*run)(char **args);
  int more = 0;  // optional arguments beyond nargs
};

// The table is also the usage text.
constexpr command commands[] = {
    {"get", "KEY", 1, do_get},
    {"set", "KEY=VALUE", 1, do_set},
    {"unset", "KEY", 1, do_unset},
    {"show", "", 0, do_show},
    {"commit", "[--confirm SECONDS]", 0, do_commit, 2},
    {"confirm", "", 0, do_confirm},
    {"status", "", 0, do_status},
    {"backup", "FILE", 1, do_backup},
    {"restore", "FILE", 1, do_restore},
};

int usage() {
  fprintf(stderr, "usage:\n");
  for (const command &c : commands)
    fprintf(stderr, "  nvram %s%s%s\n", c.name, *c.args ? " " : "", c.args);
  return 1;
}

}  // namespace

int nvram_tool_main(int argc, char **argv) {
  if (argc < 2) return usage();
  for (const command &c : commands) {
    if (std::strcmp(argv[1], c.name) != 0) continue;
    // "nvram set a=b" has argc 3, hence one argument; commit accepts none to two.
    if (argc - 2 < c.nargs || argc - 2 > c.nargs + c.more) return usage();
    int rc = c.run(argv + 2);
    // Output to a full disk may fail only at this flush, which then turns a handler's 0 into 1.
    if (fflush(stdout) != 0) rc = 1;
    return rc;
  }
  return usage();
}
