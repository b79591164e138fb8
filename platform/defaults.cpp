// Joins the default tables of every room (see defaults.h).
#include "platform/defaults.h"

#include <cstring>

// The list is included twice with different meanings of the macro: here each entry becomes an
// extern declaration, and below an address in the array, so a table added to the list needs no
// edit here.
#define NVRAM_DEFAULTS_PART(name) extern const nvram_defaults_part nvram_defaults_##name;
#include "nvram_defaults_list.h"
#undef NVRAM_DEFAULTS_PART

namespace {

// Keys of the service framework itself.
constexpr nvram_tuple framework_defaults[] = {
    {"console_debug", "0"},
};

constexpr nvram_defaults_part framework_part{framework_defaults, std::size(framework_defaults)};

constexpr const nvram_defaults_part *parts[] = {
    &framework_part,
#define NVRAM_DEFAULTS_PART(name) &nvram_defaults_##name,
#include "nvram_defaults_list.h"
#undef NVRAM_DEFAULTS_PART
};

}  // namespace

// Allocates one entry beyond the total for the null pair that ends the table. The caller owns the
// array and gives it back to free_defaults.
const nvram_tuple *load_defaults() {
  std::size_t total = 0;
  for (const nvram_defaults_part *p : parts) total += p->count;
  auto *table = new nvram_tuple[total + 1];
  nvram_tuple *at = table;
  for (const nvram_defaults_part *p : parts)
    for (std::size_t i = 0; i < p->count; i++) *at++ = p->table[i];
  *at = nvram_tuple{nullptr, nullptr};
  return table;
}

void free_defaults(const nvram_tuple *table) { delete[] table; }
