// The store's file parser on its own, for the fuzzer: no files, no cache.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class nvram_file { store, states, backup };

// The records of bytes read as the given kind of file, in file order, as
// the store takes them (a backup also held to the key and value rules).
// False, with why, when the store would refuse the file.
bool nvram_parse(std::string_view bytes, nvram_file kind,
                 std::vector<std::pair<std::string_view, std::string_view>> &records,
                 std::string &why);

// For the confirmed commit (nvram_confirm.cpp), which keeps a commit aside
// and puts it back: the folders in use, a check of a store file, and the
// working copy replaced whole (under the store's lock; 0 or -1).
struct nvram_paths {
  std::string work_dir, flash_dir, flash;
};
nvram_paths nvram_store_paths();
enum class nvram_read { ok, missing, bad };
// ok with the file's bytes, missing, or bad (damaged or unreadable) with why.
nvram_read nvram_read_store_file(const std::string &path, std::string &bytes, std::string &why);
int nvram_replace_working(std::string_view bytes);
