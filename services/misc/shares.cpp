// Field checks of the sharing lists (see shares.h).
#include "services/misc/shares.h"

#include "platform/checks.h"

namespace {

// Accepts or refuses the text fields of a share by pure checks on a string view; the three public
// checks go through plain_text, which bars the quote and the backslash on top of valid_text.
bool plain_text(std::string_view v) {
  return valid_text(v) && v.find('"') == std::string_view::npos && v.find('\\') == std::string_view::npos;
}

}  // namespace

bool valid_share_label(std::string_view v) {
  if (v.empty() || v.size() > 64 || !plain_text(v) || v.front() == ' ' || v.back() == ' ') return false;
  return v.find_first_of("/[]'") == std::string_view::npos && v.find("..") == std::string_view::npos;
}

bool valid_share_mountpoint(std::string_view v) {
  if (v.size() < 2 || v.size() > 255 || v.front() != '/' || !plain_text(v)) return false;
  std::string_view rest = v;
  // Walks the path one component at a time, so only a whole ".." is refused: "/mnt/a..b" passes,
  // "/mnt/../etc" does not.
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

std::optional<std::string> share_subdir(std::string_view v) {
  if (v.starts_with('/')) v.remove_prefix(1);
  if (v.empty()) return std::string();
  if (v.size() > 64 || !plain_text(v) || v.find('/') != std::string_view::npos || v == "." ||
      v.find("..") != std::string_view::npos)
    return std::nullopt;
  return std::string(v);
}
