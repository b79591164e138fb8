// The configuration store: named text values shared by every process.
//
// The working copy lives on RAM-backed storage and is shared by all
// processes; nvram_commit() makes it durable on flash. Values may hold any
// byte except NUL. Every call sees what other processes set before it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define NV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Reading.
std::optional<std::string> nvram_get(std::string_view key);  // nullopt when unset
std::string nvram_safe_get(std::string_view key);            // "" when unset
int nvram_geti(std::string_view key);  // plain decimal (checks.h), clamped to int; else 0
// An unset key equals no text (not even ""), and so differs from every
// text: the invmatch forms are the exact opposites of the match forms.
bool nvram_match(std::string_view key, std::string_view text);
bool nvram_invmatch(std::string_view key, std::string_view text);
bool nvram_matchi(std::string_view key, int value);  // value text is the decimal form
bool nvram_invmatchi(std::string_view key, int value);
bool nvram_exists(std::string_view key);
bool nvram_empty(std::string_view key);
bool nvhas(std::string_view key, std::string_view word);  // space-separated list holds word

// Changing. Each returns 0 on success, -1 on failure (logged).
int nvram_set(std::string_view key, std::string_view value);
int nvram_seti(std::string_view key, int value);
int nvram_unset(std::string_view key);
int nvram_safe_unset(std::string_view key);  // unset only when set: no write otherwise
// 1 to 255 bytes, none of them a blank, control character, '=' or DEL.
bool nvram_valid_key(std::string_view key);

// Formatted keys.
std::string nvram_nget(const char *fmt, ...) NV_PRINTF(1, 2);
int nvram_ngeti(const char *fmt, ...) NV_PRINTF(1, 2);
int nvram_nset(std::string_view value, const char *fmt, ...) NV_PRINTF(2, 3);
int nvram_nseti(int value, const char *fmt, ...) NV_PRINTF(2, 3);
bool nvram_nmatch(std::string_view text, const char *fmt, ...) NV_PRINTF(2, 3);
std::string nvram_prefix_get(std::string_view name, std::string_view prefix);  // prefix_name

// Default forms: an unset key gets the default stored, then is read.
std::string nvram_default_get(std::string_view key, std::string_view def);
int nvram_default_geti(std::string_view key, int def);
bool nvram_default_match(std::string_view key, std::string_view text, std::string_view def);
bool nvram_default_matchi(std::string_view key, int value, int def);
int nvram_default_ngeti(int def, const char *fmt, ...) NV_PRINTF(2, 3);
bool nvram_default_nmatchi(int value, int def, const char *fmt, ...) NV_PRINTF(3, 4);

// Values to files. Each writes the whole file; 0 on success.
int write_nvram(const std::string &path, std::string_view key);
int writenvram(std::string_view key, const std::string &path);
int fwritenvram(std::string_view key, FILE *f);
int nvram2file(std::string_view key, const std::string &path);

// Change snapshots for the deps lists.
int nvram_states(std::string_view keys);    // non-zero when changed or no snapshot; records
int nvram_delstates(std::string_view keys);  // forget the snapshot of that list
int nvram_state_change(std::string_view key);

// Persistence.
int nvram_commit();        // durable on flash when it returns 0
int nvram_async_commit();  // a detached child commits; returns at once

// Confirmed commits. nvram_commit_confirm commits and keeps the commit it
// replaces until nvram_confirm; a watcher in the background, or the next
// boot (nvram_confirm_at_boot), puts that one back when the confirmation
// does not come within seconds. A second one before the confirmation keeps
// the commit kept by the first. 0, or -1 with the reason reported.
constexpr int kConfirmSecondsMax = 86400;
int nvram_commit_confirm(int seconds);
int nvram_confirm();  // -1 when nothing waits for confirmation
struct nvram_pending {
  bool pending = false;  // a commit waits for confirmation
  bool watched = false;  // its watcher runs (else only the boot puts it back)
  long long left_ms = 0;
  int seconds = 0;  // the time it was given
  pid_t watcher = 0;
};
nvram_pending nvram_confirm_status();
// The boot's store step: true when an unconfirmed commit was found and the
// one before it put back.
bool nvram_confirm_at_boot();

// The whole store.
std::size_t nvram_size();
int nvram_getall(char *buf, std::size_t size);  // "k=v\0k=v\0\0"
std::vector<std::pair<std::string, std::string>> nvram_getall();
int nvram_clear();
// Sets every pair under one lock with one rewrite of the store; later pairs
// win over earlier ones of the same key. 0, or -1 with nothing changed.
int nvram_set_many(const std::vector<std::pair<std::string, std::string>> &pairs);

struct nvram_tuple {
  const char *name;
  const char *value;
};
const nvram_tuple *load_defaults();  // ends with {nullptr, nullptr}
void free_defaults(const nvram_tuple *table);

// Backups: nvram_backup writes the store to path; nvram_restore replaces the
// store from such a file, or changes nothing and returns -1.
int nvram_backup(const std::string &path);
int nvram_restore(const std::string &path);

// The nvram command-line tool (get, set, unset, show, commit, backup,
// restore); the nvram program's main() is this.
int nvram_tool_main(int argc, char **argv);

// Test seam: forget this process's cached copy, its open files and the
// folders taken from NVRAM_WORK_DIR / NVRAM_FLASH_DIR, so the next call
// starts afresh (tests point those at a new temporary folder each time).
void nvram_reset_cache_for_tests();
