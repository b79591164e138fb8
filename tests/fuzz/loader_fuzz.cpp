// The loader's error scanner on any text: iptables-restore's error output
// is read back after every failed load, and the line it names is looked up
// in the ruleset. Seeds: tests/fuzz/corpus/loader/, the real error texts of
// iptables-restore (nf_tables and legacy) for each kind of failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firewall/firewall.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  int line = ipt_error_line(text);
  // A line named is a number that stands in the text.
  FUZZ_CHECK(line >= 0 && (line == 0 || text.find(std::to_string(line)) != std::string_view::npos));

  // The same bytes as the ruleset: the line found lies inside it, whole.
  for (int n : {line, 1, 2, static_cast<int>(size % 64)}) {
    std::string_view l = text_line(text, n);
    if (l.empty()) continue;
    FUZZ_CHECK(l.data() >= text.data() && l.data() + l.size() <= text.data() + text.size());
    FUZZ_CHECK(l.find('\n') == std::string_view::npos);
    FUZZ_CHECK(l.data() == text.data() || l.data()[-1] == '\n');
  }
  return 0;
}
