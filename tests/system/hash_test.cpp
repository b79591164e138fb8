// The hardware fingerprints are stored and compared on the next boot, so
// the digest must be SHA-1 exactly, on every byte order.
#include <gtest/gtest.h>

#include <string>

#include "system/system.h"

TEST(Fingerprint, IsSha1) {
  const std::pair<std::string, const char *> vectors[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
      // Around the padding edges: 55 bytes fit one block, 56 need two.
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
  };
  for (const auto &[text, digest] : vectors) EXPECT_EQ(hash_string(text), digest) << text.size();
  EXPECT_EQ(hash_file_string("/nonexistent/devices"), "");
}

TEST(BackupDigest, IsMd5) {
  const std::pair<std::string, const char *> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // Around the padding edges: 55 bytes fit one block, 56 need two.
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
      {std::string(1000, 'x'), "398533d48111e9f664b1f64cb10c4b63"},
  };
  for (const auto &[text, digest] : vectors) EXPECT_EQ(md5_hex(text), digest) << text.size();
}
