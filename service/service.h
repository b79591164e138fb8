// The service table and the dispatcher that runs one action of one service.
// The entry type and run_service live in platform/service_call.h, so that
// every room can reach them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/service_call.h"

// The built-in table, in its fixed order.
std::span<const service_entry> service_table();
const service_entry *find_service(std::string_view name);

// The process-wide force flag (-f as argument 3).
extern bool force_start;

// Entry point of the service program: dispatch over the built-in table.
int service_dispatch(int argc, char **argv);
// The same over any table; the exit status of the program.
int dispatch(std::span<const service_entry> table, int argc, char **argv);
// One start (with its deps check), stop or restart of entry, as the
// dispatcher runs it: 0, or -1 when the entry has no such action. Inside
// dry_run_begin()/dry_run_end() it plans the action instead.
int dispatch_action(const service_entry &entry, std::string_view act);
void print_usage(const char *argv0);
void print_usage(std::span<const service_entry> table, const char *argv0);

// After an unconfirmed commit was rolled back: restarts what runs on the
// keys given (the ones that differ).
int confirm_rollback_main(int argc, char **argv);
