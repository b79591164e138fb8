// Lists kept in settings: blank-separated words, and entries whose fields
// are taken by position.
#include "platform/shell.h"

word_pos foreach_first(std::string_view list, std::string &word, std::string_view seps) {
  return foreach_last(word_pos{list}, word, seps);
}

word_pos foreach_last(word_pos pos, std::string &word, std::string_view seps) {
  std::string_view rest = pos.rest;
  size_t start = rest.find_first_not_of(seps);
  if (start == std::string_view::npos) {
    word.clear();
    return word_pos{};
  }
  rest.remove_prefix(start);
  size_t end = rest.find_first_of(seps);
  if (end == std::string_view::npos) end = rest.size();
  word.assign(rest.substr(0, end));
  rest.remove_prefix(end);
  return word_pos{rest};
}

std::vector<std::string> split_words(std::string_view list, std::string_view seps) {
  std::vector<std::string> words;
  std::string word;
  for (auto pos = foreach_first(list, word, seps); !word.empty();
       pos = foreach_last(pos, word, seps))
    words.push_back(word);
  return words;
}

std::optional<std::string> getentrybyidx(std::string_view entry, int idx) {
  return getentrybyidx_d(entry, idx, "><:,");
}

// Empty fields count: in "a::b" field 1 is "" and field 2 is "b", because a
// field's position gives its meaning. An empty entry has no field at all.
std::optional<std::string> getentrybyidx_d(std::string_view entry, int idx,
                                           std::string_view seps) {
  if (idx < 0 || entry.empty()) return std::nullopt;
  size_t start = 0;
  for (int i = 0; i < idx; ++i) {
    size_t sep = entry.find_first_of(seps, start);
    if (sep == std::string_view::npos) return std::nullopt;
    start = sep + 1;
  }
  size_t end = entry.find_first_of(seps, start);
  if (end == std::string_view::npos) end = entry.size();
  return std::string(entry.substr(start, end - start));
}
