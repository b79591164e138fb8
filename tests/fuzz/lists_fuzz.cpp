// Lists from settings: entries whose fields are taken by position
// (getentrybyidx, getentrybyidx_d) and blank-separated words
// (split_words). Whatever the bytes, the fields of an entry tile it exactly
// and the words are its non-separator runs, in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/shell.h"

namespace {

// The fields in order, separated by exactly one separator byte each, give
// back the entry; no field holds a separator; there are as many fields as
// separators plus one; and none before 0 or after the last.
void fields(std::string_view entry, std::string_view seps) {
  FUZZ_CHECK(!getentrybyidx_d(entry, -1, seps));
  if (entry.empty()) {
    FUZZ_CHECK(!getentrybyidx_d(entry, 0, seps));
    return;
  }
  size_t at = 0;
  int idx = 0;
  for (;; ++idx) {
    auto field = getentrybyidx_d(entry, idx, seps);
    FUZZ_CHECK(field.has_value());
    FUZZ_CHECK(field->find_first_of(seps) == std::string::npos);
    FUZZ_CHECK(entry.substr(at, field->size()) == *field);
    at += field->size();
    if (at == entry.size()) break;
    FUZZ_CHECK(seps.find(entry[at]) != std::string_view::npos);
    ++at;
  }
  FUZZ_CHECK(!getentrybyidx_d(entry, idx + 1, seps));
  size_t separators = 0;
  for (char c : entry) separators += seps.find(c) != std::string_view::npos;
  FUZZ_CHECK(static_cast<size_t>(idx) == separators);
}

void words(std::string_view list, std::string_view seps) {
  size_t at = 0, kept = 0;
  for (const std::string &word : split_words(list, seps)) {
    FUZZ_CHECK(!word.empty() && word.find_first_of(seps) == std::string::npos);
    size_t found = list.find(word, at);
    FUZZ_CHECK(found != std::string_view::npos);
    // Only separators between the previous word and this one.
    for (size_t i = at; i < found; ++i) FUZZ_CHECK(seps.find(list[i]) != std::string_view::npos);
    at = found + word.size();
    FUZZ_CHECK(at == list.size() || seps.find(list[at]) != std::string_view::npos);
    kept += word.size();
  }
  for (size_t i = at; i < list.size(); ++i)
    FUZZ_CHECK(seps.find(list[i]) != std::string_view::npos);
  size_t non_separators = 0;
  for (char c : list) non_separators += seps.find(c) == std::string_view::npos;
  FUZZ_CHECK(kept == non_separators);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The fields are checked one call per field, each walking from the start:
  // long inputs only cost time.
  if (size > 1024) return 0;
  std::string_view in(reinterpret_cast<const char *>(data), size);

  fields(in, "><:,");
  for (int idx = -1; idx < 8; ++idx)
    FUZZ_CHECK(getentrybyidx(in, idx) == getentrybyidx_d(in, idx, "><:,"));
  words(in, " ");

  // The first byte gives how many of the next bytes are the separators, the
  // rest is the entry.
  if (size >= 1) {
    std::string_view rest = in.substr(1);
    std::string_view seps = rest.substr(0, data[0] % 6);
    rest.remove_prefix(seps.size());
    fields(rest, seps);
    words(rest, seps);
  }
  return 0;
}
