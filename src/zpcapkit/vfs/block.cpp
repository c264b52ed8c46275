// The S2 block format and the framing format's checksum.
#include <algorithm>
#include <array>
#include <cstring>

#include "zpcapkit/vfs/s2.h"
#include "zpcapkit/vfs/wire.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tavrin::zpcapkit::vfs::s2 {

namespace {

// CRC-32C (Castagnoli, reflected 0x82F63B78), eight bytes a step.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}
constexpr auto kTables = MakeTables();

uint32_t Crc32cTable(uint32_t crc, const unsigned char* p, size_t n) {
  crc = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= crc;
    crc = kTables[7][w & 0xff] ^ kTables[6][(w >> 8) & 0xff] ^ kTables[5][(w >> 16) & 0xff] ^
          kTables[4][(w >> 24) & 0xff] ^ kTables[3][(w >> 32) & 0xff] ^ kTables[2][(w >> 40) & 0xff] ^
          kTables[1][(w >> 48) & 0xff] ^ kTables[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

#if defined(__x86_64__)
// The processor's CRC32 instruction computes the same polynomial, some ten
// times faster than the tables; every x86-64 made since 2008 has it, and the
// check below keeps the tables for those that do not.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const unsigned char* p, size_t n) {
  uint64_t c = ~crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}
// Read before the program's other constructors may have run: the detection
// is started here, and a checksum taken even earlier uses the tables.
const bool kHardwareCrc = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif



}  // namespace

namespace detail {

uint32_t Crc32c(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
#if defined(__x86_64__)
  if (kHardwareCrc) return Crc32cHardware(0, p, data.size());
#endif
  return Crc32cTable(0, p, data.size());
}

uint32_t Crc32cTables(std::string_view data) {
  return Crc32cTable(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace detail

uint32_t MaskedCRC(std::string_view data) {
  const uint32_t c = detail::Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

util::Result<size_t> DecodedLen(std::string_view block) {
  uint64_t v = 0;
  if (Uvarint(block, &v) == 0 || v > 0xffffffffu) return util::Fail(Corrupt("bad block length"));
  return static_cast<size_t>(v);
}

util::Status Decode(std::string_view block, std::span<char> dst) {
  uint64_t want = 0;
  const size_t header = Uvarint(block, &want);
  if (header == 0 || want != dst.size()) return util::Fail(Corrupt("bad block length"));
  const char* src = block.data();
  const size_t len = block.size();
  char* out = dst.data();
  const size_t cap = dst.size();
  size_t s = header, d = 0;
  size_t offset = 0;  // the last copy's, which a repeat uses again
  while (s < len) {
    const auto tag = static_cast<uint8_t>(src[s]);
    size_t length = 0;
    switch (tag & 0x03) {
      case 0: {  // literal
        uint64_t x = tag >> 2;
        if (x < 60) {
          s += 1;
        } else {
          const size_t extra = x - 59;  // 1 to 4 little-endian length bytes
          if (len - s < 1 + extra) return util::Fail(Corrupt("literal length cut off"));
          x = 0;
          for (size_t k = 0; k < extra; ++k) x |= static_cast<uint64_t>(static_cast<uint8_t>(src[s + 1 + k])) << (8 * k);
          s += 1 + extra;
        }
        const uint64_t n = x + 1;
        if (n > cap - d || n > len - s) return util::Fail(Corrupt("literal past the end"));
        std::memcpy(out + d, src + s, n);
        d += n;
        s += n;
        continue;
      }
      case 1: {  // copy with an 11-bit offset, or a repeat of the last offset
        if (len - s < 2) return util::Fail(Corrupt("copy cut off"));
        length = (tag >> 2) & 0x7;
        const size_t near = (static_cast<size_t>(tag & 0xe0) << 3) | static_cast<uint8_t>(src[s + 1]);
        s += 2;
        if (near == 0) {
          size_t extra = 0, base = 0;
          if (length == 5) extra = 1, base = 4;
          if (length == 6) extra = 2, base = 1 << 8;
          if (length == 7) extra = 3, base = 1 << 16;
          if (extra > 0) {
            if (len - s < extra) return util::Fail(Corrupt("repeat cut off"));
            size_t x = 0;
            for (size_t k = 0; k < extra; ++k) x |= static_cast<size_t>(static_cast<uint8_t>(src[s + k])) << (8 * k);
            s += extra;
            length = x + base;
          }
        } else {
          offset = near;
        }
        length += 4;
        break;
      }
      case 2:  // copy with a 16-bit offset
        if (len - s < 3) return util::Fail(Corrupt("copy cut off"));
        length = 1 + (tag >> 2);
        offset = static_cast<uint8_t>(src[s + 1]) | (static_cast<size_t>(static_cast<uint8_t>(src[s + 2])) << 8);
        s += 3;
        break;
      default:  // copy with a 32-bit offset
        if (len - s < 5) return util::Fail(Corrupt("copy cut off"));
        length = 1 + (tag >> 2);
        offset = Load32(src + s + 1);
        s += 5;
        break;
    }
    if (offset == 0 || offset > d || length > cap - d) return util::Fail(Corrupt("copy out of range"));
    // Forward copy: an offset shorter than the length repeats a pattern,
    // and each round may copy twice as much as the one before.
    char* op = out + d;
    const char* from = op - offset;
    size_t left = length;
    while (left > 0) {
      const size_t n = std::min(left, static_cast<size_t>(op - from));
      std::memcpy(op, from, n);
      op += n;
      left -= n;
    }
    d += length;
  }
  if (d != cap) return util::Fail(Corrupt("block shorter than its length"));
  return util::Ok();
}

util::Result<std::string> DecodeBlock(std::string_view block, size_t max_len) {
  auto n = DecodedLen(block);
  if (!n) return util::Fail(n.error());
  if (*n > max_len) return util::Fail(Corrupt("block too large"));
  std::string out(*n, '\0');
  if (auto st = Decode(block, out); !st) return util::Fail(st.error());
  return out;
}

}  // namespace tavrin::zpcapkit::vfs::s2
