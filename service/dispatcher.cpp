// The dispatcher: one call of the program runs one action of one service.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dry_run.h"
#include "platform/nvram.h"
#include "platform/shell.h"
#include "service/service.h"

bool force_start = false;

namespace {

// The tags of one usage line are cut at this many characters, whatever a
// future row might add.
constexpr std::size_t usage_tag_max = 127;

void append_bounded(std::string &text, std::string_view more) {
  if (text.size() >= usage_tag_max) return;
  text.append(more.substr(0, usage_tag_max - text.size()));
}

// Names are padded with tabs so that the tags line up in a terminal.
void print_row(const char *name, const char *tags) {
  std::size_t len = std::strlen(name);
  const char *fmt = len > 15 ? "\t%s\t%s\n" : len >= 8 ? "\t%s\t\t%s\n" : "\t%s\t\t\t%s\n";
  std::fputs(strprintf(fmt, name, tags).c_str(), stdout);
}

// A start with a deps list runs only when one of its settings changed since
// the last start, its daemon is gone, or -f asked for it; the snapshot is
// taken again after every start so the next call compares against it.
// Runs the start and records the deps snapshot only when it worked: a start
// that failed is tried again by the next plain start, even with unchanged
// settings.
void start_and_record(const service_entry &e, const char *deps) {
  if (e.start() == 0) {
    nvram_states(deps);
  } else {
    kv_debug(2, "start of %s failed, not recording its deps\n", e.name);
    nvram_delstates(deps);
  }
}

void start_checked(const service_entry &e) {
  if (e.deps == nullptr) {
    // Without a deps list there is nothing to compare, not even the daemon.
    e.start();
    return;
  }
  const char *deps = e.deps();
  kv_debug(2, "%s_deps exists, check nvram params %s\n", e.name, deps);
  // This records the current values; a failed start forgets them again.
  int changed = nvram_states(deps);
  if (changed == 0 && e.proc != nullptr) {
    kv_debug(2, "%s_proc exists, check process\n", e.name);
    if (!process_running(e.proc())) {
      kv_debug(2, "process died or is not existing, trigger restart\n");
      start_and_record(e, deps);
      return;
    }
  }
  if (changed != 0 || force_start) start_and_record(e, deps);
}

// The plan of a dry run, one line each, on standard output.
void print_plan(const std::vector<std::string> &lines) {
  for (const std::string &l : lines) {
    std::fputs(l.c_str(), stdout);
    std::fputc('\n', stdout);
  }
}

int run_main(const service_entry &e, int argc, char **argv) {
  // The routine sees its own name as element 0, then arguments 3, 4, ...
  std::vector<char *> args;
  args.reserve(static_cast<std::size_t>(argc) - 1);
  args.push_back(argv[1]);
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  return e.main(argc - 2, args.data());
}

}  // namespace

const service_entry *find_service(std::string_view name) { return find_service(service_table(), name); }

void print_usage(std::span<const service_entry> table, const char *argv0) {
  std::fputs(strprintf("%s servicename start|stop|restart|main args... [-f]\n", argv0).c_str(), stdout);
  std::fputs("options:\n", stdout);
  std::fputs("-f : force start of service, no matter if neccessary\n", stdout);
  std::fputs("--dry-run : print what start, stop or restart would do, and do nothing\n", stdout);
  std::fputs("List of services:\n", stdout);
  for (const service_entry &e : table) {
    if (e.start == nullptr && e.stop == nullptr) continue;
    std::string tags;
    if (e.start != nullptr) append_bounded(tags, "[start] ");
    if (e.stop != nullptr) append_bounded(tags, "[stop] ");
    if (e.start != nullptr && e.stop != nullptr)
      append_bounded(tags, e.restart != nullptr ? "[restart] (native) " : "[restart] (emulated) ");
    else if (e.restart != nullptr)
      append_bounded(tags, "[restart] (native) ");
    print_row(e.name, tags.c_str());
  }
  std::fputs("\nList of main routines:\n", stdout);
  for (const service_entry &e : table)
    if (e.main != nullptr) print_row(e.name, "[main]");
}

void print_usage(const char *argv0) { print_usage(service_table(), argv0); }

int dispatch(std::span<const service_entry> table, int argc, char **argv) {
  airbag_init(argc, argv);
  if (argc <= 2) {
    print_usage(table, argc > 0 ? argv[0] : "service");
    return -1;
  }
  const char *name = argv[1];
  const char *action = argv[2];
  kv_debug(2, "call service for %s\n", name);
  std::string_view act = action;
  // -f and --dry-run after a start, stop or restart, in either order; a
  // main routine gets its words as they are.
  bool plan_only = false;
  auto word = [&](int i, const char *w) { return argc > i && std::strcmp(argv[i], w) == 0; };
  if (word(3, "-f")) {
    force_start = true;
    plan_only = act != "main" && word(4, "--dry-run");
  } else if (act != "main" && word(3, "--dry-run")) {
    plan_only = true;
    force_start = word(4, "-f");
  }
  airbag_setpostinfo(name);

  const service_entry *e = find_service(table, name);
  if (e == nullptr) {
    kv_debug(2, "function %s_%s not found\n", action, name);
    std::fputs(strprintf("method %s not found\n", name).c_str(), stderr);
    return -1;
  }
  if (plan_only && act != "main") {
    dry_run_begin();
    int rc = dispatch_action(*e, act);
    print_plan(dry_run_end());
    return rc;
  }
  if (act == "main" && e->main != nullptr) {
    kv_debug(2, "call main for %s\n", name);
    return run_main(*e, argc, argv);
  }
  return dispatch_action(*e, act);
}

int dispatch_action(const service_entry &entry, std::string_view act) {
  const service_entry *e = &entry;
  const char *name = e->name;
  if (act == "start" && e->start != nullptr) {
    kv_debug(2, "call start for %s\n", name);
    start_checked(*e);
    return 0;
  }
  if (act == "stop" && e->stop != nullptr) {
    kv_debug(2, "call stop for %s\n", name);
    e->stop();
    return 0;
  }
  if (act == "restart" && (e->restart != nullptr || (e->start != nullptr && e->stop != nullptr))) {
    kv_debug(2, "call restart for %s\n", name);
    if (e->restart != nullptr) {
      e->restart();
    } else {
      // Emulated: a plain stop and start, not held back by the deps check.
      e->stop();
      e->start();
    }
    return 0;
  }
  kv_debug(2, "function %.*s_%s not found\n", static_cast<int>(act.size()), act.data(), name);
  return -1;
}

int service_dispatch(int argc, char **argv) {
  // Handlers of lower rooms reach other services through this table.
  register_services(service_table());
  return dispatch(service_table(), argc, argv);
}
