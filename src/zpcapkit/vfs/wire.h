// The S2 format's small pieces shared by the block coder and the framing:
// the varints (unsigned LEB128 for block lengths and its zig-zag signed form
// in the index, at most ten bytes, as Go's encoding/binary writes them),
// little-endian words, and the corrupt-input error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zpcapkit/vfs/s2.h"

namespace tavrin::zpcapkit::vfs::s2 {

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void Store32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// "s2: what", with ErrCorrupt on its chain.
inline util::Error Corrupt(std::string_view what) {
  return util::Error::WithCauses("s2: " + std::string(what), {ErrCorrupt});
}

// The value and the bytes it took from the front of in; 0 bytes when in
// ends first or the value overflows 64 bits.
inline size_t Uvarint(std::string_view in, uint64_t* value) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    if (i == 9 && b > 1) return 0;
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      *value = x;
      return i + 1;
    }
    shift += 7;
  }
  return 0;
}

inline size_t Varint(std::string_view in, int64_t* value) {
  uint64_t u = 0;
  const size_t n = Uvarint(in, &u);
  if (n == 0) return 0;
  const auto x = static_cast<int64_t>(u >> 1);
  *value = (u & 1) != 0 ? ~x : x;
  return n;
}

inline void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(v) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void PutVarint(std::string& out, int64_t v) {
  const auto u = static_cast<uint64_t>(v) << 1;
  PutUvarint(out, v < 0 ? ~u : u);
}

}  // namespace tavrin::zpcapkit::vfs::s2
