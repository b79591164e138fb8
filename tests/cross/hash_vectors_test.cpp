// The hardware fingerprints are stored and compared across boots and
// boards, so the SHA-1 text must be the same whatever the byte order or the
// signedness of char. Known vectors, the padding edges, and every byte value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system/system.h"

namespace {

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(HashVectors, KnownDigests) {
  struct vec {
    std::string in;
    const char *sha1;
  };
  const vec vecs[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  // one block
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},  // length spills over
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
      {all_bytes(), "4916d6bdb7f78e6803698cab32d1586ea457dfc8"},  // high-bit bytes
  };
  for (const vec &v : vecs) {
    SCOPED_TRACE(v.in.size());
    EXPECT_EQ(hash_string(v.in), v.sha1);
  }
}

TEST(HashVectors, FileDigestMatchesTextDigest) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("hash-vectors-" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f << all_bytes();
  }
  EXPECT_EQ(hash_file_string(path.string()), "4916d6bdb7f78e6803698cab32d1586ea457dfc8");
  std::filesystem::remove(path);
  EXPECT_EQ(hash_file_string(path.string()), "");  // no file, no fingerprint
}

}  // namespace
