// Fuzzes the store's file parser: the bytes as a store file, a snapshot
// file and a backup. Whatever it accepts must hold to the format's rules:
// keys in strictly rising order, each found again by a lookup, and a
// backup's keys and values as the store allows them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/nvram.h"
#include "platform/nvram_parse.h"

namespace {


void try_kind(std::string_view bytes, nvram_file kind) {
  std::vector<std::pair<std::string_view, std::string_view>> recs;
  std::string why;
  if (!nvram_parse(bytes, kind, recs, why)) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  for (std::size_t i = 1; i < recs.size(); i++) FUZZ_CHECK(recs[i - 1].first < recs[i].first);
  std::size_t sum = 0;
  for (const auto &[k, v] : recs) {
    // Every byte lies inside the input.
    FUZZ_CHECK(k.data() >= bytes.data() && k.data() + k.size() <= bytes.data() + bytes.size());
    FUZZ_CHECK(v.data() >= bytes.data() && v.data() + v.size() <= bytes.data() + bytes.size());
    auto it = std::lower_bound(recs.begin(), recs.end(), k,
                               [](const auto &r, std::string_view x) { return r.first < x; });
    FUZZ_CHECK(it != recs.end() && it->first == k && it->second == v);
    for (char c : v) sum += static_cast<unsigned char>(c);
    if (kind == nvram_file::backup) {
      FUZZ_CHECK(nvram_valid_key(k));
      FUZZ_CHECK(v.find('\0') == std::string_view::npos);
    }
  }
  FUZZ_CHECK(sum != SIZE_MAX);
}

uint32_t crc32_bitwise(std::string_view data, uint32_t poly) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
  }
  return ~c;
}

// The input with a correct checksum in its header (for the version it
// names), so that the fuzzer gets past the checksum to the records.
std::string sealed(std::string_view bytes, std::size_t magic_len) {
  std::string b(bytes);
  std::size_t h = magic_len + 16;
  if (b.size() < h) return b;
  uint32_t poly = b[magic_len + 1] == 1 ? 0xEDB88320u : 0x82F63B78u;
  uint32_t crc = crc32_bitwise(std::string_view(b).substr(h), poly);
  for (int i = 0; i < 4; i++) b[magic_len + 12 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  try_kind(bytes, nvram_file::store);
  try_kind(bytes, nvram_file::states);
  try_kind(bytes, nvram_file::backup);
  try_kind(sealed(bytes, 4), nvram_file::store);
  try_kind(sealed(bytes, 4), nvram_file::states);
  try_kind(sealed(bytes, 8), nvram_file::backup);
  return 0;
}
