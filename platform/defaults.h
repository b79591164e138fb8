// The firmware's default settings, gathered from every room.
//
// Each room keeps its own keys in a file named <name>_defaults.cpp (for
// example network/lan/lan_defaults.cpp) that defines one table:
//
//   #include "platform/defaults.h"
//   namespace {
//   constexpr nvram_tuple table[] = {
//       {"lan_ipaddr", "192.168.1.1"},
//   };
//   }  // namespace
//   NVRAM_DEFAULTS(lan, table);
//
// The build compiles every *_defaults.cpp into the platform library and
// lists it for defaults.cpp, which joins the tables in load_defaults(). The
// name given to NVRAM_DEFAULTS is the file name without "_defaults.cpp";
// the build refuses two files of the same name.
#pragma once

#include <cstddef>
#include <iterator>

#include "platform/nvram.h"

struct nvram_defaults_part {
  const nvram_tuple *table;
  std::size_t count;
};

#define NVRAM_DEFAULTS(name, array)                       \
  extern const nvram_defaults_part nvram_defaults_##name; \
  constexpr nvram_defaults_part nvram_defaults_##name { array, std::size(array) }
