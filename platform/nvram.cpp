// The configuration store.
//
// One file holds the whole store; docs/nvram.md gives its byte layout. The
// working copy sits in a RAM-backed folder and is shared by every process:
// readers keep it parsed in memory and check with one fstat() before each
// read whether another process replaced it; writers take a flock, apply
// their change and rename a new file over the old one, so readers never see
// half a file and no update is lost. nvram_commit copies it to flash the
// same way, with fsyncs, keeping the commit before it as a spare.
#include "platform/nvram.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
// A C header: g++ takes its _Bool as an extension, clang++ needs telling.
#if defined(__clang__)
#define _Bool bool  // NOLINT(bugprone-reserved-identifier): the C keyword itself
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "platform/checks.h"
#include "platform/dry_run.h"
#include "platform/file.h"
#include "platform/nvram_parse.h"
#include "platform/shell.h"

namespace {

// ---- File format -------------------------------------------------------------

constexpr std::string_view kStoreMagic{"NVRM", 4};
constexpr std::string_view kStatesMagic{"NVSN", 4};
constexpr std::string_view kBackupMagic{"NVRAMBAK", 8};
// Version 1 sums the payload with zlib's CRC-32, version 2 with CRC-32C,
// which many processors compute in one instruction per 8 bytes: checking
// the whole store is most of the cost of its first read in a process. We
// write version 2 and read both; backups stay version 1, for older readers.
constexpr unsigned kVersionZlib = 1;
constexpr unsigned kVersionCastagnoli = 2;
// After the magic: version u16, reserved u16, count u32, payload u32, crc u32.
constexpr std::size_t kHeaderTail = 16;
// Each record: key length u16, value length u32, key bytes, value bytes.
constexpr std::size_t kRecordHead = 6;
constexpr std::size_t kMaxKey = 255;
constexpr std::size_t kMaxRecordKey = 0xffff;  // snapshot records: the list text
// Files are read whole into memory; no sane store comes near this.
constexpr std::size_t kMaxFile = 64u << 20;

// Eight tables (8 KiB) for CRC-32C: a step takes 8 bytes with one table
// look-up each, and only the first four wait for the previous step, so the
// look-ups overlap. (x86-64 takes the crc32 instruction instead.) zlib's CRC-32 is only needed for
// version 1 files, read until the next change rewrites them, and for backups: one table will do.
constexpr int kCrcSlices = 8;

struct crc_table {
  uint32_t t[kCrcSlices][256];
};

constexpr uint32_t crc_of_byte(uint32_t poly, uint32_t v) {
  for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ poly : v >> 1;
  return v;
}

constexpr crc_table make_crc_table(uint32_t poly) {
  crc_table c{};
  for (uint32_t i = 0; i < 256; i++) c.t[0][i] = crc_of_byte(poly, i);
  for (int s = 1; s < kCrcSlices; s++)
    for (int i = 0; i < 256; i++) c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xff];
  return c;
}

struct byte_table {
  uint32_t t[256];
};

constexpr byte_table make_byte_table(uint32_t poly) {
  byte_table c{};
  for (uint32_t i = 0; i < 256; i++) c.t[i] = crc_of_byte(poly, i);
  return c;
}

constexpr crc_table kCrcCastagnoli = make_crc_table(0x82F63B78u);
constexpr byte_table kCrcZlib = make_byte_table(0xEDB88320u);

// Reflected CRC-32s with initial and final value 0xFFFFFFFF. The bytes are
// taken one by one, so the result does not depend on the host's byte order.
uint32_t crc32_sliced(const crc_table &table, const unsigned char *p, std::size_t n) {
  const auto &t = table.t;
  uint32_t c = 0xFFFFFFFFu;
  while (n >= 8) {
    uint32_t a =
        c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^ t[4][a >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

uint32_t crc32_bytewise(const byte_table &table, const unsigned char *p, std::size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n--) c = table.t[(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)
// a * b modulo the CRC-32C polynomial, both in the reflected form.
constexpr uint32_t mult_mod_castagnoli(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, r = 0;
  for (; m != 0; m >>= 1) {
    if (a & m) r ^= b;
    b = (b & 1) ? (b >> 1) ^ 0x82F63B78u : b >> 1;
  }
  return r;
}

// x to the power 2^k modulo the polynomial: what moves a CRC state on past
// 2^k zero bits.
constexpr uint32_t x_pow2_mod_castagnoli(int k) {
  uint32_t v = 1u << 30;  // x^1
  for (int i = 0; i < k; i++) v = mult_mod_castagnoli(v, v);
  return v;
}

// Three runs of 4 KiB each are summed side by side: the instruction takes 3
// cycles but can start every cycle. The runs are then joined: a state moved
// past 4 KiB of zeros, xor the next run's sum from zero, is the state after
// both runs.
constexpr std::size_t kCrcLane = 4096;
constexpr uint32_t kCrcPastLane = x_pow2_mod_castagnoli(15);  // 8 * 4096 bits

// SSE 4.2's crc32 instruction: the little-endian load feeds the bytes in
// their order, so this equals the table version.
[[gnu::target("sse4.2")]] uint32_t crc32c_sse42(const unsigned char *p, std::size_t n) {
  auto word = [](const unsigned char *at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
  };
  uint64_t c = 0xFFFFFFFFu;
  for (; n >= 3 * kCrcLane; n -= 3 * kCrcLane, p += 3 * kCrcLane) {
    uint64_t c1 = 0, c2 = 0;
    for (std::size_t i = 0; i < kCrcLane; i += 8) {
      c = __builtin_ia32_crc32di(c, word(p + i));
      c1 = __builtin_ia32_crc32di(c1, word(p + kCrcLane + i));
      c2 = __builtin_ia32_crc32di(c2, word(p + 2 * kCrcLane + i));
    }
    c = mult_mod_castagnoli(kCrcPastLane, static_cast<uint32_t>(c)) ^ c1;
    c = mult_mod_castagnoli(kCrcPastLane, static_cast<uint32_t>(c)) ^ c2;
  }
  for (; n >= 8; n -= 8, p += 8) c = __builtin_ia32_crc32di(c, word(p));
  auto c32 = static_cast<uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}

// glibc has asked the processor already at start-up; asking again (cpuid)
// is slow in a virtual machine.
bool have_sse42() {
  static const bool yes = CPU_FEATURE_ACTIVE(SSE4_2);
  return yes;
}
#endif

uint32_t crc32c(const unsigned char *p, std::size_t n) {
#if defined(__x86_64__)
  if (have_sse42()) return crc32c_sse42(p, n);
#endif
  return crc32_sliced(kCrcCastagnoli, p, n);
}

// The payload's sum as the file's version defines it.
uint32_t payload_crc(unsigned version, std::string_view s) {
  auto p = reinterpret_cast<const unsigned char *>(s.data());
  return version == kVersionZlib ? crc32_bytewise(kCrcZlib, p, s.size()) : crc32c(p, s.size());
}

void put_be(std::string &out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void set_be(char *at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) at[i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
}

uint32_t get_be(const char *at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | static_cast<unsigned char>(at[i]);
  return v;
}

// A big-endian number of sizeof(T) bytes at at, in any host byte order:
// one load and, on a little-endian host, one byte swap. Inlined, as the
// load reads a 16- and a 32-bit field per record. Two 64-bit ones compare
// as their eight bytes do, unsigned.
template <typename T>
[[gnu::always_inline]] inline T load_be(const char *at) {
  T v;
  std::memcpy(&v, at, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof v == 2)
    v = __builtin_bswap16(v);
  else if constexpr (sizeof v == 4)
    v = __builtin_bswap32(v);
  else
    v = __builtin_bswap64(v);
#elif __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
#error "unknown byte order"
#endif
  return v;
}

// The two fields of a record head.
[[gnu::always_inline]] inline uint32_t be16(const char *at) { return load_be<uint16_t>(at); }
[[gnu::always_inline]] inline uint32_t be32(const char *at) { return load_be<uint32_t>(at); }
inline uint64_t be64(const char *at) { return load_be<uint64_t>(at); }

// a < b as std::string_view orders them. The load compares every key with
// the one before it, and keys share long prefixes: eight bytes at a time,
// then four, then one. Out of line, so that the load's loop keeps its
// registers.
[[gnu::noinline]] bool key_before(const char *a, std::size_t al, const char *b, std::size_t bl) {
  std::size_t n = std::min(al, bl);
  for (; n >= 8; n -= 8, a += 8, b += 8) {
    uint64_t x = be64(a), y = be64(b);
    if (x != y) return x < y;
  }
  if (n >= 4) {
    uint32_t x = be32(a), y = be32(b);
    if (x != y) return x < y;
    n -= 4;
    a += 4;
    b += 4;
  }
  for (; n > 0; n--, a++, b++)
    if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
  return al < bl;
}

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    // Blanks would break the word lists of the snapshots, '=' the
    // key=value texts of getall and show.
    if (c <= ' ' || c == 0x7f || c == '=') return false;
  }
  return true;
}

struct record {
  uint32_t at;  // where its head starts in image::data()
  // Left unset when made in bulk: the load fills in every one.
  record() {}  // NOLINT(modernize-use-equals-default): = default would zero them
  explicit record(uint32_t where) : at(where) {}
};

// A file mapped read-only. Only the store's own files are mapped: they are
// replaced whole by rename and never cut in place, so the pages stay valid.
struct mapping {
  const char *p = nullptr;
  std::size_t n = 0;
  mapping() = default;
  mapping(const char *pp, std::size_t nn) : p(pp), n(nn) {}
  mapping(const mapping &) = delete;
  mapping &operator=(const mapping &) = delete;
  mapping(mapping &&o) noexcept : p(std::exchange(o.p, nullptr)), n(std::exchange(o.n, 0)) {}
  mapping &operator=(mapping &&o) noexcept {
    if (this != &o) {
      release();
      p = std::exchange(o.p, nullptr);
      n = std::exchange(o.n, 0);
    }
    return *this;
  }
  ~mapping() { release(); }
  void release() {
    if (p) munmap(const_cast<char *>(p), n);
    p = nullptr;
    n = 0;
  }
};

// One store file, parsed: the bytes as in the file (held, or mapped) and an
// index of the records, which the file keeps sorted by key. The index holds
// only where each record starts, so that of a large store is a few pages;
// the lengths are read from the record heads.
struct image {
  std::string own;
  mapping map;
  std::vector<record> recs;

  std::string_view data() const { return map.p ? std::string_view(map.p, map.n) : own; }
  const char *base() const { return map.p ? map.p : own.data(); }
  std::size_t klen(const record &r) const { return be16(base() + r.at); }
  std::size_t vlen(const record &r) const { return be32(base() + r.at + 2); }
  std::size_t koff(const record &r) const { return r.at + kRecordHead; }
  std::size_t voff(const record &r) const { return koff(r) + klen(r); }
  std::size_t end(const record &r) const { return voff(r) + vlen(r); }
  std::string_view key(const record &r) const { return {base() + koff(r), klen(r)}; }
  std::string_view value(const record &r) const { return {base() + voff(r), vlen(r)}; }

  // First record whose key is not below k.
  std::size_t lower(std::string_view k) const {
    auto it = std::lower_bound(recs.begin(), recs.end(), k,
                               [this](const record &r, std::string_view x) { return key(r) < x; });
    return static_cast<std::size_t>(it - recs.begin());
  }
  const record *find(std::string_view k) const {
    std::size_t i = lower(k);
    return i < recs.size() && key(recs[i]) == k ? &recs[i] : nullptr;
  }
};

std::size_t header_size(std::string_view magic) { return magic.size() + kHeaderTail; }

// Fills in the header of bytes, whose payload is already in place.
void seal(std::string &bytes, std::string_view magic, std::size_t count,
          unsigned version = kVersionCastagnoli) {
  std::size_t h = header_size(magic);
  std::string_view payload(bytes.data() + h, bytes.size() - h);
  char *p = bytes.data();
  std::memcpy(p, magic.data(), magic.size());
  p += magic.size();
  set_be(p, version, 2);
  set_be(p + 2, 0, 2);
  set_be(p + 4, static_cast<uint32_t>(count), 4);
  set_be(p + 8, static_cast<uint32_t>(payload.size()), 4);
  set_be(p + 12, payload_crc(version, payload), 4);
}

void append_record(std::string &out, std::string_view k, std::string_view v) {
  put_be(out, static_cast<uint32_t>(k.size()), 2);
  put_be(out, static_cast<uint32_t>(v.size()), 4);
  out.append(k);
  out.append(v);
}

enum class fault { none, past_end, bad_key, nul_byte, order };

// What a backup's record breaks of the key and value rules.
[[gnu::noinline]] fault content_fault(const char *key, std::size_t kl, std::size_t vl) {
  if (!valid_key({key, kl})) return fault::bad_key;
  if (std::string_view(key + kl, vl).find('\0') != std::string_view::npos) return fault::nul_byte;
  return fault::none;
}

// How much of a file parse() checks beyond its header, checksum and record
// bounds, which it always checks.
enum class checks {
  // A file of ours, loaded to be used: once the checksum holds, it is what
  // our writer wrote, and the writer keeps the keys in order. Most of the
  // cost of a load was comparing every key with the one before it.
  ours,
  // Also the key order: a file handed to us, or the parser on its own.
  order,
  // Also the key and value rules: a backup, which comes from outside (the
  // snapshot file joins values with NULs, so only a backup is held to them).
  outside,
};

// Parses a whole file: header, checksum, record lengths and, as asked, the
// key order and the key and value rules.
bool parse(std::string_view bytes, std::string_view magic, checks level, std::vector<record> &out,
           std::string &why) {
  const bool strict = level == checks::outside, ordered = level != checks::ours;
  std::size_t h = header_size(magic);
  if (bytes.size() < magic.size() || bytes.compare(0, magic.size(), magic) != 0) {
    why = bytes.empty() ? "empty file" : "bad magic";
    return false;
  }
  if (bytes.size() < h) {
    why = strprintf("truncated header (%zu bytes)", bytes.size());
    return false;
  }
  const char *p = bytes.data() + magic.size();
  uint32_t version = get_be(p, 2), reserved = get_be(p + 2, 2);
  uint32_t count = get_be(p + 4, 4), len = get_be(p + 8, 4), crc = get_be(p + 12, 4);
  if ((version != kVersionZlib && version != kVersionCastagnoli) || reserved != 0) {
    why = strprintf("unknown format version %u.%u", version, reserved);
    return false;
  }
  if (len != bytes.size() - h) {
    why = strprintf("payload of %zu bytes where the header says %u", bytes.size() - h, len);
    return false;
  }
  std::string_view payload(bytes.data() + h, len);
  if (payload_crc(version, payload) != crc) {
    why = "bad checksum";
    return false;
  }
  if (count > len / kRecordHead) {
    why = strprintf("%u records cannot fit in %u bytes", count, len);
    return false;
  }
  std::vector<record> recs(count);
  const char *base = bytes.data();
  const std::size_t size = bytes.size();
  // Every load walks every record: this loop only reads lengths, checks
  // bounds and key order, and leaves the reasons to after it.
  fault bad = fault::none;
  std::size_t at = h;
  std::size_t prev_off = 0, prev_len = 0;
  uint32_t i = 0;
  if (!ordered) {
    // Our own file: the bounds alone, in a loop with nothing else in it.
    for (; i < count; i++) {
      if (size - at < kRecordHead) break;
      std::size_t kl = be16(base + at), vl = be32(base + at + 2);
      std::size_t koff = at + kRecordHead;
      if (kl > size - koff || vl > size - koff - kl) break;
      recs[i].at = static_cast<uint32_t>(at);
      at = koff + kl + vl;
    }
    if (i < count) bad = fault::past_end;
  }
  for (; bad == fault::none && i < count; i++) {
    if (size - at < kRecordHead) {
      bad = fault::past_end;
      break;
    }
    std::size_t kl = be16(base + at), vl = be32(base + at + 2);
    std::size_t koff = at + kRecordHead;
    if (kl > size - koff || vl > size - koff - kl) {
      bad = fault::past_end;
      break;
    }
    if (strict && (bad = content_fault(base + koff, kl, vl)) != fault::none) break;
    if (ordered && i > 0 && !key_before(base + prev_off, prev_len, base + koff, kl)) {
      bad = fault::order;
      break;
    }
    recs[i].at = static_cast<uint32_t>(at);
    prev_off = koff;
    prev_len = kl;
    at = koff + kl + vl;
  }
  if (bad != fault::none) {
    const char *what = bad == fault::past_end   ? "record %u runs past the end"
                       : bad == fault::bad_key  ? "record %u has an invalid key"
                       : bad == fault::nul_byte ? "record %u holds a NUL byte"
                                                : "record %u is out of order";
    why = strprintf(what, i + 1);
    return false;
  }
  if (at != size) {
    why = strprintf("%zu bytes after the last record", bytes.size() - at);
    return false;
  }
  out = std::move(recs);
  return true;
}

// Rebuilds the index of bytes we have just built ourselves.
image reindex(std::string bytes, std::string_view magic) {
  image img;
  std::size_t at = header_size(magic);
  img.recs.reserve(get_be(bytes.data() + magic.size() + 4, 4));
  while (at < bytes.size()) {
    img.recs.push_back(record{static_cast<uint32_t>(at)});
    at += kRecordHead + be16(bytes.data() + at) + be32(bytes.data() + at + 2);
  }
  img.own = std::move(bytes);
  return img;
}

// pairs must be sorted by key, without repeats.
image build(std::string_view magic,
            const std::vector<std::pair<std::string_view, std::string_view>> &pairs) {
  std::string bytes(header_size(magic), '\0');
  for (const auto &[k, v] : pairs) append_record(bytes, k, v);
  seal(bytes, magic, pairs.size());
  return reindex(std::move(bytes), magic);
}

image empty_image(std::string_view magic) { return build(magic, {}); }

// A copy of old with key set to value, or removed when value is nullopt.
image edit(const image &old, std::string_view magic, std::string_view key,
           std::optional<std::string_view> value) {
  std::size_t h = header_size(magic);
  std::size_t i = old.lower(key);
  bool present = i < old.recs.size() && old.key(old.recs[i]) == key;
  // Records are stored in key order, so the ones before and after the
  // change are copied as two blocks.
  std::string_view from = old.data();
  std::size_t cut = i < old.recs.size() ? old.recs[i].at : from.size();
  std::size_t resume = present ? old.end(old.recs[i]) : cut;
  std::string bytes;
  bytes.reserve(from.size() + (value ? kRecordHead + key.size() + value->size() : 0));
  bytes.append(h, '\0');
  bytes.append(from.substr(h, cut - h));
  if (value) append_record(bytes, key, *value);
  bytes.append(from.substr(resume));
  std::size_t count = old.recs.size() - (present ? 1 : 0) + (value ? 1 : 0);
  seal(bytes, magic, count);
  // The index moves along with the bytes.
  image img;
  img.recs.reserve(count);
  img.recs.assign(old.recs.begin(), old.recs.begin() + static_cast<std::ptrdiff_t>(i));
  if (value) img.recs.push_back(record{static_cast<uint32_t>(cut)});
  // Offsets below 2^32 (the format's limit), so the shift wraps harmlessly.
  uint32_t shift = static_cast<uint32_t>(bytes.size() - from.size());
  for (std::size_t j = i + (present ? 1 : 0); j < old.recs.size(); j++) {
    img.recs.push_back(record{old.recs[j].at + shift});
  }
  img.own = std::move(bytes);
  return img;
}

// The same records under another header (store <-> backup).
std::string rewrap(const image &img, std::string_view from, std::string_view to, unsigned version) {
  std::string bytes(header_size(to), '\0');
  bytes.append(img.data().substr(header_size(from)));
  seal(bytes, to, img.recs.size(), version);
  return bytes;
}

// ---- Files -------------------------------------------------------------------

struct unique_fd {
  int fd = -1;
  unique_fd() = default;
  explicit unique_fd(int f) : fd(f) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&o) noexcept : fd(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = o.release();
    }
    return *this;
  }
  ~unique_fd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

struct file_id {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const file_id &) const = default;
};

file_id id_of(const struct stat &st) {
  return file_id{true, st.st_dev, st.st_ino, st.st_size,
                 static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// What is at path now; nullopt when stat fails other than by absence.
std::optional<file_id> id_at(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return id_of(st);
  if (errno == ENOENT) return file_id{};
  return std::nullopt;
}

std::string errtext() { return std::strerror(errno); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_fd(int fd, std::size_t size_hint, std::string &out) {
  // One byte spare, so that a file of the size expected ends in one read
  // and the end-of-file read, with nothing to grow.
  out.assign(std::min(size_hint, kMaxFile) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= kMaxFile) {
        errno = EFBIG;
        return false;
      }
      out.resize(std::max<std::size_t>(out.size() * 2, 4096));
    }
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

std::string dir_of(const std::string &path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void fsync_dir(const std::string &dir) {
  unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) fsync(d.fd);
}

// mkdir -p; folders we create are 0700, as the store holds secrets.
bool make_dir(const std::string &dir, bool durable) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string parent = dir_of(dir);
  if (parent != dir && !make_dir(parent, durable)) return false;
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return false;
  if (durable) fsync_dir(parent);
  return true;
}

enum class load_result { ok, missing, damaged, failed };

// Store files at least this big are mapped rather than read: no copy, and
// no fresh pages to fault in. Below it, one read costs less than the map.
constexpr std::size_t kMapFrom = 16u << 10;

// Only a file that nobody but us can change is mapped: one cut short in
// place under a mapping would fault. Ours are only ever replaced by rename.
bool mappable(const struct stat &st) {
  return static_cast<std::size_t>(st.st_size) >= kMapFrom &&
         static_cast<std::size_t>(st.st_size) <= kMaxFile && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// The bytes of the open file fd, of size st.st_size, into img: mapped when
// allowed, else read.
bool take_bytes(int fd, const struct stat &st, bool may_map, image &img) {
  if (may_map && mappable(st)) {
    auto n = static_cast<std::size_t>(st.st_size);
    void *p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      mapping m(static_cast<const char *>(p), n);
      struct stat now;
      // Cut between the fstat and the mapping: read it instead.
      if (fstat(fd, &now) == 0 && now.st_size == st.st_size) {
        img.map = std::move(m);
        return true;
      }
    }
  }
  return read_fd(fd, static_cast<std::size_t>(st.st_size), img.own);
}

// Reads and checks a whole file. On success the open file is handed back
// in keep when asked for, and id names what was read. Opened without
// blocking, so that a FIFO planted at the path cannot hang the reader; it
// is refused as damaged, like anything else that is no regular file.
load_result load(const std::string &path, std::string_view magic, bool strict, image &img,
                 file_id &id, std::string &why, unique_fd *keep = nullptr) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) {
    if (errno == ENOENT) return load_result::missing;
    if (errno == ELOOP) {
      why = "a symbolic link, not a regular file";
      return load_result::damaged;
    }
    why = errtext();
    return load_result::failed;
  }
  struct stat st;
  if (fstat(fd.fd, &st) < 0) {
    why = errtext();
    return load_result::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return load_result::damaged;
  }
  image got;
  // A backup comes from outside: always a private copy.
  if (!take_bytes(fd.fd, st, !strict, got)) {
    why = errtext();
    return load_result::failed;
  }
  if (!parse(got.data(), magic, strict ? checks::outside : checks::ours, got.recs, why))
    return load_result::damaged;
  img = std::move(got);
  id = id_of(st);
  if (keep) *keep = std::move(fd);
  return load_result::ok;
}

// A new temporary file at a fixed name, which the caller's lock guards. One
// left by a killed writer is removed first; never opened as it stands, so a
// planted link cannot send our bytes elsewhere.
int create_tmp(const std::string &tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0) fd = open(tmp.c_str(), kFlags, 0600);
  return fd;
}

// Writes path whole: a temporary file in the same folder, renamed over it.
// With durable the data and the folder are fsynced. The new file stays open
// in keep when asked, and id names it.
bool replace_file(const std::string &path, std::string_view bytes, bool durable, std::string &why,
                  file_id *id = nullptr, unique_fd *keep = nullptr) {
  std::string dir = dir_of(path);
  std::string tmp = dir + "/." + base_of(path) + ".tmp";
  unique_fd fd(create_tmp(tmp));
  if (fd.fd < 0) {
    why = strprintf("cannot create %s: %s", tmp.c_str(), errtext().c_str());
    return false;
  }
  struct stat st;
  if (!write_all(fd.fd, bytes) || (durable && fsync(fd.fd) < 0) || fstat(fd.fd, &st) < 0) {
    why = strprintf("cannot write %s: %s", tmp.c_str(), errtext().c_str());
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) < 0) {
    why = strprintf("cannot rename %s to %s: %s", tmp.c_str(), path.c_str(), errtext().c_str());
    unlink(tmp.c_str());
    return false;
  }
  if (durable) fsync_dir(dir);
  if (id) *id = id_of(st);
  if (keep) *keep = std::move(fd);
  return true;
}

// For files at paths we do not lock (values to files, backups): a unique
// temporary name instead.
bool write_whole(const std::string &path, std::string_view bytes, bool durable, std::string &why) {
  if (dry_run()) {
    if (write_file(path, bytes, 0600, durable) == 0) return true;
    why = strprintf("cannot write %s: %s", path.c_str(), errtext().c_str());
    return false;
  }
  std::string tmp = dir_of(path) + "/." + base_of(path) + ".XXXXXX";
  unique_fd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.fd < 0) {
    why = strprintf("cannot create a file beside %s: %s", path.c_str(), errtext().c_str());
    return false;
  }
  if (!write_all(fd.fd, bytes) || (durable && fsync(fd.fd) < 0) ||
      rename(tmp.c_str(), path.c_str()) < 0) {
    why = strprintf("cannot write %s: %s", path.c_str(), errtext().c_str());
    unlink(tmp.c_str());
    return false;
  }
  if (durable) fsync_dir(dir_of(path));
  return true;
}

bool lock_fd(int fd, int op) {
  while (flock(fd, op) < 0)
    if (errno != EINTR) return false;
  return true;
}

// ---- The process's copy --------------------------------------------------------

struct store_cache {
  bool ready = false;
  std::string work_dir, work, lock, states, work_commit_lock;
  std::string flash_dir, flash, flash_prev;

  bool loaded = false;
  image img;
  file_id id;           // what was at `work` when img was taken
  unique_fd held;       // that file, kept open: see up_to_date()
  unique_fd lock_file;  // opened once; flock'ed around each change
  bool locked = false;
  std::vector<std::string> notes;  // reports, given out once the lock is dropped
};

store_cache &cache() {
  static store_cache c;
  return c;
}

std::string env_dir(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

store_cache &ready() {
  store_cache &c = cache();
  if (c.ready) return c;
  static bool atfork_set = false;
  if (!atfork_set) {
    // A forked child shares the parent's open lock file, and flock treats
    // both as one holder: the child must lock through a file of its own.
    pthread_atfork(nullptr, nullptr, [] {
      store_cache &cc = cache();
      unique_fd dropped(cc.lock_file.release());
      cc.locked = false;
    });
    atfork_set = true;
  }
  c.work_dir = env_dir("NVRAM_WORK_DIR", NVRAM_WORK_DIR_DEFAULT);
  c.flash_dir = env_dir("NVRAM_FLASH_DIR", NVRAM_FLASH_DIR_DEFAULT);
  c.work = c.work_dir + "/nvram.bin";
  c.lock = c.work_dir + "/.lock";
  c.work_commit_lock = c.work_dir + "/.commit.lock";
  c.states = c.work_dir + "/states.bin";
  c.flash = c.flash_dir + "/nvram.bin";
  c.flash_prev = c.flash_dir + "/nvram.bin.prev";
  c.ready = true;
  return c;
}

void note(store_cache &c, std::string text) { c.notes.push_back(std::move(text)); }

void flush_notes(store_cache &c) {
  if (c.locked) return;
  std::vector<std::string> notes;
  notes.swap(c.notes);
  for (const auto &n : notes) {
    fprintf(stderr, "nvram: %s\n", n.c_str());
    kv_loginfo("nvram", "%s", n.c_str());
  }
}

bool take_lock(store_cache &c) {
  if (c.lock_file.fd < 0) {
    if (!make_dir(c.work_dir, false)) {
      note(c, strprintf("cannot create %s: %s", c.work_dir.c_str(), errtext().c_str()));
      return false;
    }
    c.lock_file.fd = open(c.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (c.lock_file.fd < 0) {
      note(c, strprintf("cannot open %s: %s", c.lock.c_str(), errtext().c_str()));
      return false;
    }
  }
  if (!lock_fd(c.lock_file.fd, LOCK_EX)) {
    note(c, strprintf("cannot lock %s: %s", c.lock.c_str(), errtext().c_str()));
    return false;
  }
  c.locked = true;
  return true;
}

void drop_lock(store_cache &c) {
  if (c.locked) lock_fd(c.lock_file.fd, LOCK_UN);
  c.locked = false;
}

struct lock_scope {
  store_cache &c;
  bool ok;
  explicit lock_scope(store_cache &cc) : c(cc), ok(take_lock(cc)) {}
  ~lock_scope() {
    drop_lock(c);
    flush_notes(c);
  }
};

image defaults_image() {
  const nvram_tuple *table = load_defaults();
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const nvram_tuple *t = table; t && t->name; t++)
    if (valid_key(t->name)) pairs.emplace_back(t->name, t->value ? t->value : "");
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  // A key listed twice keeps its first value.
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto &a, const auto &b) { return a.first == b.first; }),
              pairs.end());
  image img = build(kStoreMagic, pairs);
  free_defaults(table);
  return img;
}

// The working copy is missing or damaged: start again from the last good
// commit, or the defaults, and put that in place for everyone. Without the
// lock (writable false) the result is only kept in memory.
void recover(store_cache &c, load_result work_state, const std::string &work_why, bool writable) {
  bool damaged = work_state == load_result::damaged;
  if (damaged) {
    std::string kept = c.work + ".damaged";
    if (writable && rename(c.work.c_str(), kept.c_str()) == 0)
      note(c, strprintf("working copy %s is damaged (%s), kept as %s", c.work.c_str(),
                        work_why.c_str(), kept.c_str()));
    else
      note(c, strprintf("working copy %s is damaged (%s)", c.work.c_str(), work_why.c_str()));
  } else if (work_state == load_result::failed) {
    note(c, strprintf("cannot read %s: %s", c.work.c_str(), work_why.c_str()));
  }

  image img;
  bool found = false;
  for (const std::string *path : {&c.flash, &c.flash_prev}) {
    file_id ignored;
    std::string why;
    load_result r = load(*path, kStoreMagic, false, img, ignored, why);
    if (r == load_result::ok) {
      if (damaged) note(c, strprintf("using the commit %s", path->c_str()));
      found = true;
      break;
    }
    if (r != load_result::missing) {
      damaged = true;
      note(c, strprintf("commit %s is unusable (%s)", path->c_str(), why.c_str()));
    }
  }
  if (!found) {
    // Nothing at all is a first boot: an empty store. Something damaged
    // with no good commit behind it falls back to the defaults.
    img = damaged ? defaults_image() : empty_image(kStoreMagic);
    if (damaged) note(c, "no good commit, using the default settings");
  }

  if (writable && work_state != load_result::failed) {
    std::string why;
    file_id id;
    unique_fd keep;
    if (replace_file(c.work, img.data(), false, why, &id, &keep)) {
      c.img = std::move(img);
      c.id = id;
      c.held = std::move(keep);
      c.loaded = true;
      return;
    }
    note(c, "cannot restore the working copy: " + why);
  }
  // Go on from memory; the next change tries the file again.
  c.img = std::move(img);
  c.id = id_at(c.work).value_or(file_id{});
  c.held = unique_fd();
  c.loaded = true;
}

bool try_load(store_cache &c, load_result &r, std::string &why) {
  image img;
  file_id id;
  unique_fd keep;
  r = load(c.work, kStoreMagic, false, img, id, why, &keep);
  if (r != load_result::ok) return false;
  c.img = std::move(img);
  c.id = id;
  c.held = std::move(keep);
  c.loaded = true;
  return true;
}

// No working copy yet: until the first change, the commit is read where it
// lies, so a read leaves no files behind. False when a commit is damaged:
// that is put right, and reported once, under the lock.
bool adopt_commit(store_cache &c) {
  for (const std::string *path : {&c.flash, &c.flash_prev}) {
    image img;
    file_id ignored;
    std::string why;
    load_result r = load(*path, kStoreMagic, false, img, ignored, why);
    if (r == load_result::missing) continue;
    if (r != load_result::ok) return false;
    c.img = std::move(img);
    c.id = file_id{};
    c.held = unique_fd();
    c.loaded = true;
    return true;
  }
  c.img = empty_image(kStoreMagic);
  c.id = file_id{};
  c.held = unique_fd();
  c.loaded = true;
  return true;
}

void reload(store_cache &c) {
  load_result r;
  std::string why;
  if (try_load(c, r, why)) return;
  if (r == load_result::missing && !c.locked && adopt_commit(c)) return;
  if (c.locked) {
    recover(c, r, why, true);
    return;
  }
  lock_scope l(c);
  // Another process may have put things right while we waited.
  if (l.ok && try_load(c, r, why)) return;
  recover(c, r, why, l.ok);
}

// Whether the copy in memory is still what the working file holds. Writers
// only ever rename a new file over it, which leaves the one we hold open
// with no link: one fstat() tells, without a path lookup. Holding it also
// keeps its inode number from being reused, so a file written within the
// same clock tick can never pass for it.
bool up_to_date(store_cache &c) {
  if (!c.loaded) return false;
  if (c.held.fd >= 0) {
    struct stat st;
    return fstat(c.held.fd, &st) == 0 && st.st_nlink > 0 && id_of(st) == c.id;
  }
  auto now = id_at(c.work);
  return now && *now == c.id;
}

// A dry run reads and changes a copy of the store, taken at its first use.
struct dry_overlay {
  unsigned generation = 0;
  image img;
};

dry_overlay &overlay() {
  static dry_overlay o;
  return o;
}

image copy_of(const image &img) {
  image out;
  out.own = std::string(img.data());
  out.recs = img.recs;
  return out;
}

const image &current();

image &dry_image() {
  dry_overlay &o = overlay();
  if (o.generation != dry_run_generation()) {
    o.generation = dry_run_generation();
    o.img = empty_image(kStoreMagic);  // while the real one is read
    store_cache &c = ready();
    if (!up_to_date(c)) {
      reload(c);
      flush_notes(c);
    }
    o.img = copy_of(c.img);
  }
  return o.img;
}

// The plan lines of a change of the store: each key set or unset, in key
// order.
void plan_store_change(const image &old, const image &next) {
  std::size_t i = 0, j = 0;
  while (i < old.recs.size() || j < next.recs.size()) {
    if (j == next.recs.size() ||
        (i < old.recs.size() && old.key(old.recs[i]) < next.key(next.recs[j]))) {
      plan_line("store unset " + std::string(old.key(old.recs[i++])));
    } else if (i == old.recs.size() || next.key(next.recs[j]) < old.key(old.recs[i])) {
      const record &r = next.recs[j++];
      plan_line("store set " +
                plan_argv({std::string(next.key(r)) + "=" + std::string(next.value(r))}));
    } else {
      const record &a = old.recs[i++], &b = next.recs[j++];
      if (old.value(a) != next.value(b))
        plan_line("store set " +
                  plan_argv({std::string(next.key(b)) + "=" + std::string(next.value(b))}));
    }
  }
}

// The store as it is now.
const image &current() {
  if (dry_run()) return dry_image();
  store_cache &c = ready();
  if (up_to_date(c)) return c.img;
  reload(c);
  flush_notes(c);
  return c.img;
}

// Applies change under the lock. change returns the new image, or nullopt
// when nothing changes (then nothing is written).
template <typename F>
int modify(F change) {
  if (dry_run()) {
    image &img = dry_image();
    std::optional<image> next = change(img);
    if (!next) return 0;
    plan_store_change(img, *next);
    img = copy_of(*next);
    return 0;
  }
  store_cache &c = ready();
  lock_scope l(c);
  if (!l.ok) return -1;
  if (!up_to_date(c)) reload(c);
  std::optional<image> next = change(c.img);
  if (!next) return 0;
  if (next->data().size() > kMaxFile) {
    note(c, strprintf("change refused: the store would exceed %zu bytes", kMaxFile));
    return -1;
  }
  std::string why;
  file_id id;
  unique_fd keep;
  if (!replace_file(c.work, next->data(), false, why, &id, &keep)) {
    note(c, why);
    return -1;
  }
  c.img = std::move(*next);
  c.id = id;
  c.held = std::move(keep);
  return 0;
}

int set_value(std::string_view key, std::optional<std::string_view> value) {
  if (!valid_key(key)) {
    std::string shown(key.substr(0, 64));
    std::replace_if(
        shown.begin(), shown.end(), [](char ch) { return static_cast<unsigned char>(ch) < ' '; },
        '?');
    kv_loginfo("nvram", "refused to change an invalid key \"%s\"", shown.c_str());
    return -1;
  }
  if (value && value->find('\0') != std::string_view::npos) {
    kv_loginfo("nvram", "refused a value with a NUL byte for %.*s", static_cast<int>(key.size()),
               key.data());
    return -1;
  }
  auto unchanged = [&](const image &img) {
    const record *r = img.find(key);
    return value ? r && img.value(*r) == *value : r == nullptr;
  };
  // Setting what is already there writes nothing.
  if (unchanged(current())) return 0;
  return modify([&](const image &img) -> std::optional<image> {
    if (unchanged(img)) return std::nullopt;
    return edit(img, kStoreMagic, key, value);
  });
}

int to_int(std::string_view v) {
  // atoi, without its undefined overflow: out-of-range values clamp.
  std::string s(v);
  long long n = std::strtoll(s.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

void report(const std::string &text) {
  fprintf(stderr, "nvram: %s\n", text.c_str());
  kv_loginfo("nvram", "%s", text.c_str());
}

// The values of the words of keys, each ended by a NUL: unset and empty
// look the same, and no value can hold the separator.
std::string state_of(std::string_view keys) {
  std::string out;
  const image &img = current();
  std::size_t at = 0;
  while (at < keys.size()) {
    std::size_t end = std::min(keys.find(' ', at), keys.size());
    if (end > at) {
      if (const record *r = img.find(keys.substr(at, end - at))) out.append(img.value(*r));
      out.push_back('\0');
    }
    at = end + 1;
  }
  return out;
}

image load_states(store_cache &c) {
  image img;
  file_id id;
  std::string why;
  switch (load(c.states, kStatesMagic, false, img, id, why)) {
    case load_result::ok: return img;
    case load_result::missing: break;
    case load_result::damaged:
      // Forgetting the snapshots only makes every service start once more.
      note(c, strprintf("change snapshots %s are damaged (%s), starting afresh", c.states.c_str(),
                        why.c_str()));
      break;
    case load_result::failed:
      note(c, strprintf("cannot read %s: %s", c.states.c_str(), why.c_str()));
      break;
  }
  return empty_image(kStatesMagic);
}

// Most starts find their snapshot unchanged. The file is only ever replaced
// whole, so that is seen without the lock; a change, or a missing or damaged
// file, is then dealt with under it.
bool snapshot_holds(const store_cache &c, std::string_view keys, std::string_view now) {
  image snaps;
  file_id id;
  std::string why;
  if (load(c.states, kStatesMagic, false, snaps, id, why) != load_result::ok) return false;
  const record *r = snaps.find(keys);
  return r && snaps.value(*r) == now;
}

int write_value_file(std::string_view key, const std::string &path) {
  auto v = nvram_get(key);
  if (!v) return -1;
  std::string why;
  if (!write_whole(path, *v, false, why)) {
    kv_loginfo("nvram", "%s", why.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// ---- Reading -------------------------------------------------------------------

std::optional<std::string> nvram_get(std::string_view key) {
  const image &img = current();
  if (const record *r = img.find(key)) return std::string(img.value(*r));
  return std::nullopt;
}

std::string nvram_safe_get(std::string_view key) { return nvram_get(key).value_or(std::string()); }

// The checks' decimal rule ("010", "+5" and " 5" are no numbers, so 0);
// a number beyond int clamps, so a huge count is still large.
int nvram_geti(std::string_view key) {
  const image &img = current();
  const record *r = img.find(key);
  if (!r) return 0;
  return static_cast<int>(int_clamped(img.value(*r), INT_MIN, INT_MAX).value_or(0));
}

bool nvram_match(std::string_view key, std::string_view text) {
  const image &img = current();
  const record *r = img.find(key);
  return r && img.value(*r) == text;
}

// The exact opposite of nvram_match: an unset key differs from every text,
// so "unless x is 0" holds for an unset x.
bool nvram_invmatch(std::string_view key, std::string_view text) { return !nvram_match(key, text); }

bool nvram_matchi(std::string_view key, int value) {
  return nvram_match(key, std::to_string(value));
}

bool nvram_invmatchi(std::string_view key, int value) { return !nvram_matchi(key, value); }

bool nvram_exists(std::string_view key) { return current().find(key) != nullptr; }

bool nvram_empty(std::string_view key) {
  const image &img = current();
  const record *r = img.find(key);
  return !r || img.vlen(*r) == 0;
}

bool nvhas(std::string_view key, std::string_view word) {
  if (word.empty()) return false;
  const image &img = current();
  const record *r = img.find(key);
  if (!r) return false;
  std::string_view list = img.value(*r);
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == word) return true;
    at = end + 1;
  }
  return false;
}

// ---- Changing ------------------------------------------------------------------

int nvram_set(std::string_view key, std::string_view value) { return set_value(key, value); }

int nvram_seti(std::string_view key, int value) { return set_value(key, std::to_string(value)); }

int nvram_unset(std::string_view key) { return set_value(key, std::nullopt); }

bool nvram_valid_key(std::string_view key) { return valid_key(key); }

int nvram_safe_unset(std::string_view key) {
  return nvram_exists(key) ? set_value(key, std::nullopt) : 0;
}

// ---- Formatted keys ------------------------------------------------------------

std::string nvram_nget(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string key = vstrprintf(fmt, ap);
  va_end(ap);
  return nvram_safe_get(key);
}

int nvram_ngeti(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string key = vstrprintf(fmt, ap);
  va_end(ap);
  return nvram_geti(key);
}

int nvram_nset(std::string_view value, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string key = vstrprintf(fmt, ap);
  va_end(ap);
  return nvram_set(key, value);
}

int nvram_nseti(int value, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string key = vstrprintf(fmt, ap);
  va_end(ap);
  return nvram_seti(key, value);
}

bool nvram_nmatch(std::string_view text, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string key = vstrprintf(fmt, ap);
  va_end(ap);
  return nvram_match(key, text);
}

std::string nvram_prefix_get(std::string_view name, std::string_view prefix) {
  std::string key(prefix);
  key += '_';
  key += name;
  return nvram_safe_get(key);
}

// ---- Default forms -------------------------------------------------------------

std::string nvram_default_get(std::string_view key, std::string_view def) {
  if (auto v = nvram_get(key)) return *v;
  if (!valid_key(key) || def.find('\0') != std::string_view::npos) {
    set_value(key, def);  // refused, and logged there
    return std::string(def);
  }
  // Test and set under one lock: a value another process stores meanwhile
  // wins over our default, and we return that.
  std::string result(def);
  modify([&](const image &img) -> std::optional<image> {
    if (const record *r = img.find(key)) {
      result = img.value(*r);
      return std::nullopt;
    }
    return edit(img, kStoreMagic, key, def);
  });
  return result;
}

int nvram_default_geti(std::string_view key, int def) {
  return to_int(nvram_default_get(key, std::to_string(def)));
}

bool nvram_default_match(std::string_view key, std::string_view text, std::string_view def) {
  return nvram_default_get(key, def) == text;
}

bool nvram_default_matchi(std::string_view key, int value, int def) {
  return nvram_default_get(key, std::to_string(def)) == std::to_string(value);
}

int nvram_default_ngeti(int def, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string key = vstrprintf(fmt, ap);
  va_end(ap);
  return nvram_default_geti(key, def);
}

bool nvram_default_nmatchi(int value, int def, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string key = vstrprintf(fmt, ap);
  va_end(ap);
  return nvram_default_matchi(key, value, def);
}

// ---- Values to files -----------------------------------------------------------

// Values often hold keys and certificates, so the files are 0600.
int write_nvram(const std::string &path, std::string_view key) {
  return write_value_file(key, path);
}

int writenvram(std::string_view key, const std::string &path) {
  return write_value_file(key, path);
}

int fwritenvram(std::string_view key, FILE *f) {
  auto v = nvram_get(key);
  if (!v || !f) return -1;
  return fwrite(v->data(), 1, v->size(), f) == v->size() ? 0 : -1;
}

int nvram2file(std::string_view key, const std::string &path) {
  return write_value_file(key, path);
}

// ---- Change snapshots ----------------------------------------------------------

int nvram_states(std::string_view keys) {
  if (keys.size() > kMaxRecordKey) {
    // Cannot be recorded: count it as changed every time.
    kv_loginfo("nvram", "deps list of %zu bytes is too long for a snapshot", keys.size());
    return 1;
  }
  std::string now = state_of(keys);
  store_cache &c = ready();
  if (snapshot_holds(c, keys, now)) return 0;
  if (dry_run()) {
    plan_line("store snapshot " + std::string(keys));
    return 1;
  }
  lock_scope l(c);
  if (!l.ok) return 1;
  image snaps = load_states(c);
  const record *r = snaps.find(keys);
  if (r && snaps.value(*r) == now) return 0;
  std::string why;
  if (!replace_file(c.states, edit(snaps, kStatesMagic, keys, now).own, false, why)) note(c, why);
  return 1;
}

int nvram_delstates(std::string_view keys) {
  store_cache &c = ready();
  if (dry_run()) {
    plan_line("store forget snapshot " + std::string(keys));
    return 0;
  }
  lock_scope l(c);
  if (!l.ok) return -1;
  image snaps = load_states(c);
  if (!snaps.find(keys)) return 0;
  std::string why;
  if (!replace_file(c.states, edit(snaps, kStatesMagic, keys, std::nullopt).own, false, why)) {
    note(c, why);
    return -1;
  }
  return 0;
}

int nvram_state_change(std::string_view key) { return nvram_states(key); }

// ---- Persistence ---------------------------------------------------------------

namespace {

// Links the current commit as the spare, through a temporary name and a
// rename. A spare that already is the current commit (a commit killed
// between its two renames) needs nothing: renaming a link onto another
// link of the same file does nothing, and would leave the temporary name.
void keep_spare(store_cache &c, const image &old) {
  struct stat cur, prev;
  if (stat(c.flash.c_str(), &cur) == 0 && stat(c.flash_prev.c_str(), &prev) == 0 &&
      cur.st_dev == prev.st_dev && cur.st_ino == prev.st_ino)
    return;
  std::string prev_tmp = c.flash_dir + "/.nvram.bin.prev.tmp";
  std::string why;
  unlink(prev_tmp.c_str());
  if (link(c.flash.c_str(), prev_tmp.c_str()) == 0) {
    if (rename(prev_tmp.c_str(), c.flash_prev.c_str()) < 0) unlink(prev_tmp.c_str());
  } else if (!replace_file(c.flash_prev, old.data(), true, why)) {
    // A file system without hard links gets a copy; without either, the
    // older spare stays, which is still a good commit.
    kv_loginfo("nvram", "cannot keep the previous commit: %s", why.c_str());
  }
}

}  // namespace

int nvram_commit() {
  if (dry_run()) {
    plan_line("store commit");
    return 0;
  }
  store_cache &c = ready();
  std::string why;
  if (!make_dir(c.work_dir, false) || !make_dir(c.flash_dir, true)) {
    report(strprintf("commit failed: cannot create %s or %s: %s", c.work_dir.c_str(),
                     c.flash_dir.c_str(), errtext().c_str()));
    return -1;
  }
  // Commits wait for each other, not for changes of the working copy.
  unique_fd lk(open(c.work_commit_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lk.fd < 0 || !lock_fd(lk.fd, LOCK_EX)) {
    report(strprintf("commit failed: cannot lock %s: %s", c.work_commit_lock.c_str(),
                     errtext().c_str()));
    return -1;
  }
  // Read only now: a commit that waited must not put back an older store.
  std::string bytes(current().data());
  image old;
  file_id id;
  bool old_good = load(c.flash, kStoreMagic, false, old, id, why) == load_result::ok;
  // Flash wears: an unchanged store is not written again.
  if (old_good && old.data() == bytes) return 0;
  std::string tmp = c.flash_dir + "/.nvram.bin.tmp";
  // A small flash folder may not hold the new file beside the commit and
  // its spare. Then the spare goes first (or, when the commit is damaged,
  // that commit, so the good spare stays): the current commit is never
  // touched before the new one is durable, so a kill still leaves a sound
  // commit.
  bool dropped = false;
  for (;;) {
    unique_fd fd(create_tmp(tmp));
    if (fd.fd >= 0 && write_all(fd.fd, bytes) && fsync(fd.fd) == 0) break;
    int err = errno;
    unlink(tmp.c_str());
    const std::string &victim = old_good ? c.flash_prev : c.flash;
    if ((err == ENOSPC || err == EDQUOT) && !dropped && unlink(victim.c_str()) == 0) {
      kv_loginfo("nvram", "flash folder %s is full: dropped %s to make room for the commit",
                 c.flash_dir.c_str(), victim.c_str());
      fsync_dir(c.flash_dir);
      dropped = true;
      continue;
    }
    report(strprintf("commit failed: cannot write %s: %s", tmp.c_str(), std::strerror(err)));
    return -1;
  }
  // The commit being replaced becomes the spare, unless it is damaged: then
  // the spare before it stays the last good one. A link takes no room.
  if (old_good) keep_spare(c, old);
  if (rename(tmp.c_str(), c.flash.c_str()) < 0) {
    report(strprintf("commit failed: cannot rename %s: %s", tmp.c_str(), errtext().c_str()));
    unlink(tmp.c_str());
    return -1;
  }
  fsync_dir(c.flash_dir);
  return 0;
}

int nvram_async_commit() {
  if (dry_run()) return nvram_commit();
  pid_t pid = fork();
  if (pid < 0) return nvram_commit();
  if (pid == 0) {
    // Twice forked and in a session of its own, the committer outlives us
    // and is reaped by init; it keeps none of our output pipes open.
    setsid();
    if (fork() == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
      }
      _exit(nvram_commit() == 0 ? 0 : 1);
    }
    _exit(0);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// ---- The whole store -----------------------------------------------------------

std::size_t nvram_size() {
  const image &img = current();
  std::size_t n = 1;
  for (const record &r : img.recs) n += img.klen(r) + 1 + img.vlen(r) + 1;
  return n;
}

int nvram_getall(char *buf, std::size_t size) {
  const image &img = current();
  std::size_t need = 1;
  for (const record &r : img.recs) need += img.klen(r) + 1 + img.vlen(r) + 1;
  if (!buf || size < need) return -1;
  char *p = buf;
  for (const record &r : img.recs) {
    std::string_view k = img.key(r), v = img.value(r);
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    *p++ = '=';
    std::memcpy(p, v.data(), v.size());
    p += v.size();
    *p++ = '\0';
  }
  *p = '\0';
  return 0;
}

std::vector<std::pair<std::string, std::string>> nvram_getall() {
  const image &img = current();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(img.recs.size());
  for (const record &r : img.recs) out.emplace_back(img.key(r), img.value(r));
  return out;
}

int nvram_set_many(const std::vector<std::pair<std::string, std::string>> &pairs) {
  for (const auto &[k, v] : pairs)
    if (!valid_key(k) || v.find('\0') != std::string::npos) {
      kv_loginfo("nvram", "refused a batch holding an invalid key or value");
      return -1;
    }
  // One locked rewrite for the whole batch: a factory table of thousands of
  // keys set one by one would rewrite the file once per key.
  return modify([&](const image &img) -> std::optional<image> {
    std::map<std::string_view, std::string_view> merged;
    for (const record &r : img.recs) merged.emplace(img.key(r), img.value(r));
    bool changed = false;
    for (const auto &[k, v] : pairs) {
      auto it = merged.find(k);
      if (it == merged.end()) {
        merged.emplace(k, v);
        changed = true;
      } else if (it->second != v) {
        it->second = v;
        changed = true;
      }
    }
    if (!changed) return std::nullopt;
    std::vector<std::pair<std::string_view, std::string_view>> sorted(merged.begin(), merged.end());
    return build(kStoreMagic, sorted);
  });
}

int nvram_clear() {
  return modify([](const image &img) -> std::optional<image> {
    if (img.recs.empty()) return std::nullopt;
    return empty_image(kStoreMagic);
  });
}

// ---- Backups -------------------------------------------------------------------

int nvram_backup(const std::string &path) {
  std::string bytes = rewrap(current(), kStoreMagic, kBackupMagic, kVersionZlib);
  std::string why;
  if (!write_whole(path, bytes, true, why)) {
    report("backup failed: " + why);
    return -1;
  }
  return 0;
}

int nvram_restore(const std::string &path) {
  image bak;
  file_id id;
  std::string why;
  load_result r = load(path, kBackupMagic, true, bak, id, why);
  if (r != load_result::ok) {
    if (r == load_result::missing) why = "no such file";
    if (why == "bad magic") why = "not an nvram backup (bad magic)";
    report(strprintf("restore from %s refused, the store is unchanged: %s", path.c_str(),
                     why.c_str()));
    return -1;
  }
  image next = reindex(rewrap(bak, kBackupMagic, kStoreMagic, kVersionCastagnoli), kStoreMagic);
  return modify([&](const image &img) -> std::optional<image> {
    if (img.data() == next.data()) return std::nullopt;
    return std::move(next);
  });
}

// ---- For the confirmed commit (nvram_confirm.cpp) -------------------------------

nvram_paths nvram_store_paths() {
  store_cache &c = ready();
  return {c.work_dir, c.flash_dir, c.flash};
}

nvram_read nvram_read_store_file(const std::string &path, std::string &bytes, std::string &why) {
  image img;
  file_id id;
  switch (load(path, kStoreMagic, false, img, id, why)) {
    case load_result::ok: bytes.assign(img.data()); return nvram_read::ok;
    case load_result::missing: return nvram_read::missing;
    case load_result::damaged:
    case load_result::failed: break;
  }
  return nvram_read::bad;
}

int nvram_replace_working(std::string_view bytes) {
  std::vector<record> recs;
  std::string why;
  if (!parse(bytes, kStoreMagic, checks::order, recs, why)) {
    report("refused to replace the working copy with a damaged store: " + why);
    return -1;
  }
  image next = reindex(std::string(bytes), kStoreMagic);
  return modify([&](const image &img) -> std::optional<image> {
    if (img.data() == next.data()) return std::nullopt;
    return std::move(next);
  });
}

// ---- The parser alone ----------------------------------------------------------

bool nvram_parse(std::string_view bytes, nvram_file kind,
                 std::vector<std::pair<std::string_view, std::string_view>> &records,
                 std::string &why) {
  std::string_view magic = kind == nvram_file::store    ? kStoreMagic
                           : kind == nvram_file::states ? kStatesMagic
                                                        : kBackupMagic;
  std::vector<record> recs;
  if (!parse(bytes, magic, kind == nvram_file::backup ? checks::outside : checks::order, recs, why))
    return false;
  records.clear();
  for (const record &r : recs) {
    std::size_t kl = be16(bytes.data() + r.at), vl = be32(bytes.data() + r.at + 2);
    records.emplace_back(bytes.substr(r.at + kRecordHead, kl),
                         bytes.substr(r.at + kRecordHead + kl, vl));
  }
  return true;
}

// ---- Tests ---------------------------------------------------------------------

void nvram_reset_cache_for_tests() {
  store_cache &c = cache();
  c.held = unique_fd();
  c.lock_file = unique_fd();
  c.locked = false;
  c.loaded = false;
  c.img = image();
  c.id = file_id();
  c.notes.clear();
  c.ready = false;
}
