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
