// The client's policy-routing parser on any text: every line it takes as a
// rule is made only of words ip accepts as one argument each, and names a
// source, interface or port that the firewall script may carry. Seeds:
// tests/fuzz/corpus/policy_line/.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "services/vpn/openvpn.h"

namespace {

bool plain_word(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '/' ||
          c == '-' || c == '_' || c == ':'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (const policy_line &p : parse_policy_lines(text)) {
    FUZZ_CHECK(p.refused.empty() != p.words.empty());
    for (const std::string &w : p.words) FUZZ_CHECK(plain_word(w) && w.front() != '-');
    for (const std::string *s : {&p.source, &p.iif}) FUZZ_CHECK(s->empty() || (p.refused.empty() && plain_word(*s)));
    for (const std::string &w : p.port_match) FUZZ_CHECK(plain_word(w));
  }
  return 0;
}
