// Factory defaults: the whole store back to the table the firmware ships.
#include <cstdio>

#include "platform/nvram.h"
#include "system/system.h"

void set_factory_defaults() {
  const nvram_tuple *table = load_defaults();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const nvram_tuple *t = table; t->name != nullptr; ++t) pairs.emplace_back(t->name, t->value);
  free_defaults(table);
  nvram_set_many(pairs);
}

int start_defaults() {
  fprintf(stderr, "restore nvram to defaults\n");
  nvram_clear();
  set_factory_defaults();
  nvram_commit();
  return 0;
}
