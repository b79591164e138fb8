// SHA-1 fingerprints of the hardware lists. The value is stored and
// compared across boots, so the algorithm and its text form must not change.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file.h"
#include "platform/shell.h"
#include "system/system.h"

namespace {

// n has to stay between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The callers pass 1, 5, 30 and the counts in md5's table.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Pads a copy of the data to whole 64-byte blocks and folds each block into the five words of h,
// which are then printed as 40 lowercase hex digits. Empty data still makes one block of padding,
// so the result is never empty.
std::string sha1_hex(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  // Taken before the padding is added, since the length must count the data alone; widened first
  // so that the product cannot wrap where size_t has 32 bits.
  uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
  // Three bytes of data become 4 here, 56 after the zeros and 64 with the length. With 56 bytes of
  // data the marker makes 57, so the zeros run on to 120 and a second block is needed.
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (i * 8)) & 0xff);

  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (size_t i = 0; i < 16; ++i) {
      const auto *p = reinterpret_cast<const unsigned char *>(msg.data() + off + i * 4);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    // Each word needs words up to 16 places back, so the order must be ascending.
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  // Each call writes eight digits and a NUL that the next call overwrites; the last NUL lands in
  // out[40]. The zero padding keeps every word at eight digits.
  char out[41];
  for (size_t i = 0; i < 5; ++i) snprintf(out + i * 8, 9, "%08x", h[i]);
  return std::string(out, 40);
}

}  // namespace

// MD5 (RFC 1321): the digest of a settings backup restored from a disk is
// kept in its hex form; the hotspot provider's registration key is made
// from the bytes of the router MAC's digest.
std::array<uint8_t, 16> md5(std::string_view data) {
  static constexpr uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  static constexpr int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::string msg(data);
  uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  // Lowest byte first, the reverse of sha1_hex: 3 bytes of data are 24 bits, stored as 0x18 and
  // seven zeros.
  for (int i = 0; i < 8; ++i) msg += static_cast<char>((bits >> (i * 8)) & 0xff);
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[16];
    for (size_t i = 0; i < 16; ++i) {
      const auto *p = reinterpret_cast<const unsigned char *>(msg.data() + off + i * 4);
      w[i] = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      // Which message word the step reads: in order for the first 16 steps, then scattered; step
      // 17 takes (5 * 17 + 1) % 16 = 6.
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t t = d;
      d = c;
      c = b;
      // Uses the old a, so a is replaced only afterwards.
      b = b + rol(a + f + k[i] + w[g], r[i]);
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  std::array<uint8_t, 16> out{};
  // 0x67452301 would come out as the bytes 01 23 45 67.
  for (size_t j = 0; j < 4; ++j)
    for (size_t i = 0; i < 4; ++i) out[j * 4 + i] = static_cast<uint8_t>((h[j] >> (i * 8)) & 0xff);
  return out;
}

std::string md5_hex(std::string_view data) {
  std::string out;
  for (uint8_t b : md5(data)) out += strprintf("%02x", b);
  return out;
}

std::string hash_string(std::string_view text) { return sha1_hex(text); }

// An empty string means that the file could not be read, and detect_drivers then gives up without
// probing; a readable but empty file still gets a hash.
std::string hash_file_string(const std::string &path) {
  auto content = read_file(path);
  return content ? sha1_hex(*content) : std::string();
}
