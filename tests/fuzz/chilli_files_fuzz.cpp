// The hotspot's two file readers on any text: the tunnel record
// (/tmp/chilli/hook.*) and the provider file. What they keep reads back as
// it was, every rule word is one plain argument, and no kept value can
// add a line to hotss.conf. Seeds: tests/fuzz/corpus/chilli_files/.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/shell.h"
#include "services/hotspot/chilli_files.h"

namespace {

bool one_word(std::string_view w) {
  if (w.empty()) return false;
  for (unsigned char c : w)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

void drop_log(const char *, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  platform_hooks().log = drop_log;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  const chilli_hook h = parse_hook(text);
  FUZZ_CHECK(hook_text(parse_hook(hook_text(h))) == hook_text(h));
  for (const char *op : {"-I", "-D"})
    for (const argv_t &rule : hook_rules(h, op))
      for (const std::string &w : rule) FUZZ_CHECK(one_word(w));
  const hotspot_provider p = parse_provider(text);
  for (const std::string *v : {&p.radius1, &p.radius2, &p.portal, &p.register_url, &p.domain, &p.ssid_prefix, &p.payment})
    FUZZ_CHECK(v->empty() || one_word(*v));
  for (const auto *list : {&p.allowed, &p.domains})
    for (const std::string &v : *list) FUZZ_CHECK(one_word(v));
  return 0;
}
