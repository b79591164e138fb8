// SHA-512 and the SHA-512-crypt scheme built on it (the "$6$" form of
// crypt(3)), with the default number of rounds, so the hashes need no
// "rounds=" field.
#include "platform/zencrypt.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

using digest = std::array<unsigned char, 64>;

constexpr uint64_t k512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

uint64_t ror(uint64_t v, int n) { return (v >> n) | (v << (64 - n)); }

// Incremental SHA-512: the crypt scheme feeds many small pieces.
struct sha512 {
  uint64_t h[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                   0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  unsigned char buf[128] = {};
  size_t used = 0;
  uint64_t total = 0;

  void block(const unsigned char *p) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int j = 0; j < 8; ++j) w[i] = (w[i] << 8) | p[i * 8 + j];
    }
    for (int i = 16; i < 80; ++i) {
      uint64_t s0 = ror(w[i - 15], 1) ^ ror(w[i - 15], 8) ^ (w[i - 15] >> 7);
      uint64_t s1 = ror(w[i - 2], 19) ^ ror(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 80; ++i) {
      uint64_t t1 = hh + (ror(e, 14) ^ ror(e, 18) ^ ror(e, 41)) + ((e & f) ^ (~e & g)) + k512[i] + w[i];
      uint64_t t2 = (ror(a, 28) ^ ror(a, 34) ^ ror(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  }

  void add(const void *data, size_t n) {
    const auto *p = static_cast<const unsigned char *>(data);
    total += n;
    while (n > 0) {
      size_t take = std::min(n, sizeof buf - used);
      std::memcpy(buf + used, p, take);
      used += take;
      p += take;
      n -= take;
      if (used == sizeof buf) {
        block(buf);
        used = 0;
      }
    }
  }
  void add(std::string_view s) { add(s.data(), s.size()); }
  void add(const digest &d) { add(d.data(), d.size()); }

  digest finish() {
    uint64_t bits = total * 8;
    unsigned char pad = 0x80;
    add(&pad, 1);
    pad = 0;
    while (used != 112) add(&pad, 1);
    unsigned char len[16] = {};
    for (int i = 0; i < 8; ++i) len[15 - i] = static_cast<unsigned char>(bits >> (i * 8));
    add(len, sizeof len);
    digest out;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) out[i * 8 + j] = static_cast<unsigned char>(h[i] >> (56 - j * 8));
    return out;
  }
};

constexpr char b64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// n bytes of a digest repeated to len bytes, fed to ctx.
void add_repeated(sha512 &ctx, const digest &d, size_t len) {
  for (; len > 64; len -= 64) ctx.add(d);
  ctx.add(d.data(), len);
}

// The scheme's fixed byte order of the final text: 21 groups of three
// bytes, then the last byte alone.
constexpr unsigned char order[21][3] = {
    {0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},  {47, 5, 26},  {6, 27, 48},
    {28, 49, 7},  {50, 8, 29},  {9, 30, 51},  {31, 52, 10}, {53, 11, 32}, {12, 33, 54}, {34, 55, 13},
    {56, 14, 35}, {15, 36, 57}, {37, 58, 16}, {59, 17, 38}, {18, 39, 60}, {40, 61, 19}, {62, 20, 41}};

void encode(std::string &out, unsigned b2, unsigned b1, unsigned b0, int n) {
  unsigned w = (b2 << 16) | (b1 << 8) | b0;
  for (int i = 0; i < n; ++i, w >>= 6) out += b64[w & 0x3f];
}

}  // namespace

std::string sha512_crypt(std::string_view key, std::string_view salt) {
  salt = salt.substr(0, 16);
  sha512 alt;
  alt.add(key);
  alt.add(salt);
  alt.add(key);
  digest b = alt.finish();

  sha512 ctx;
  ctx.add(key);
  ctx.add(salt);
  add_repeated(ctx, b, key.size());
  for (size_t n = key.size(); n > 0; n >>= 1) {
    if (n & 1)
      ctx.add(b);
    else
      ctx.add(key);
  }
  digest a = ctx.finish();

  sha512 dp_ctx;
  for (size_t i = 0; i < key.size(); ++i) dp_ctx.add(key);
  digest dp = dp_ctx.finish();
  std::string p;
  for (size_t i = 0; i < key.size(); ++i) p += static_cast<char>(dp[i % 64]);

  sha512 ds_ctx;
  for (unsigned i = 0; i < 16u + a[0]; ++i) ds_ctx.add(salt);
  digest ds = ds_ctx.finish();
  std::string s(reinterpret_cast<const char *>(ds.data()), salt.size());

  for (int i = 0; i < 5000; ++i) {
    sha512 r;
    if (i & 1)
      r.add(p);
    else
      r.add(a);
    if (i % 3 != 0) r.add(s);
    if (i % 7 != 0) r.add(p);
    if (i & 1)
      r.add(a);
    else
      r.add(p);
    a = r.finish();
  }

  std::string out = "$6$" + std::string(salt) + "$";
  for (const auto &g : order) encode(out, a[g[0]], a[g[1]], a[g[2]], 4);
  encode(out, 0, 0, a[63], 2);
  return out;
}

std::string zencrypt(std::string_view key) {
  unsigned char raw[16];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = read(fd, raw, sizeof raw);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof raw)) return {};
  std::string salt;
  for (unsigned char c : raw) salt += b64[c & 0x3f];
  return sha512_crypt(key, salt);
}
