// Bytes from the air and from the kernel -> the survey's decoders. Nothing
// may be read past the input (the sanitizers see to that), and every field
// stays within the size the table gives it.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/genl.h"
#include "platform/shell.h"
#include "wireless/survey.h"

namespace {

void check(const survey_record &r) {
  FUZZ_CHECK(r.ssid.size() <= 32);
  FUZZ_CHECK(r.caps.size() <= 127);
  FUZZ_CHECK(r.apname.size() <= 15);
}

void drop_log(const char *, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  platform_hooks().log = drop_log;
  std::string_view in(reinterpret_cast<const char *>(data), size);
  // The first byte picks the decoder; the rest is its input.
  if (in.empty()) return 0;
  unsigned pick = static_cast<unsigned char>(in[0]) % 4;
  in.remove_prefix(1);
  survey_record r;
  survey_map m;
  switch (pick) {
    case 0:
      decode_elements(in, r);
      check(r);
      break;
    case 1:
      decode_survey_reply(in, m);
      if (decode_scan_reply(in, m, r)) check(r);
      break;
    case 2:
      for (const survey_record &x : decode_legacy_results(in)) check(x);
      break;
    default:
      for (const nl_attr &a : nla_list(in)) {
        FUZZ_CHECK(a.data.data() >= in.data() &&
                   a.data.data() + a.data.size() <= in.data() + in.size());
        for (const nl_attr &b : nla_list(a.data)) FUZZ_CHECK(b.data.size() < a.data.size());
      }
      break;
  }
  return 0;
}
