// Flash partitions by name, as /proc/mtd lists them:
//   mtd5: 00020000 00010000 "oops"
#include <cstdlib>
#include <string>

#include "platform/file.h"
#include "platform/shell.h"
#include "system/system.h"

// Finds the /proc/mtd line that ends in the quoted name and returns its number, 5 for "mtd5:", or
// -1. The quotes keep "jffs2" from matching a partition called "myjffs2".
int getMTD(std::string_view name) {
  std::string table = read_file("/proc/mtd").value_or("");
  std::string quoted = "\"" + std::string(name) + "\"";
  for (const std::string &line : split_words(table, "\n")) {
    if (!line.starts_with("mtd") || !line.ends_with(quoted)) continue;
    char *end = nullptr;
    long n = strtol(line.c_str() + 3, &end, 10);
    if (end != line.c_str() + 3 && *end == ':') return static_cast<int>(n);
  }
  return -1;
}
