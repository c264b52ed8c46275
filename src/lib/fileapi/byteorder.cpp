/*
 * Converts integers to and from big-endian bytes on a stream and reads blocks of announced length
 * in chunks. The public functions fix the integer type, and two templates do the work.
 */
#include "lib/fileapi/byteorder.h"

#include <algorithm>

#include "lib/util/gofmt.h"

namespace tavrin::fileapi {

namespace {

template <class T>
util::Status WriteBigEndian(Writer& w, T v, const char* message) {
  char buf[sizeof(T)];
  // For a 32-bit 0x01020304 the shifts are 24, 16, 8 and 0, giving bytes 01 02 03 04.
  for (size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<char>((v >> (8 * (sizeof(T) - 1 - i))) & 0xff);
  auto n = w.Write(std::string_view(buf, sizeof buf));
  if (!n) return util::Fail(n.error());
  if (*n != sizeof buf) return util::Fail(util::Sprintf(message, *n));
  return util::Ok();
}

template <class T>
util::Result<T> ReadBigEndian(Reader& r) {
  char buf[sizeof(T)];
  if (auto st = ReadFull(r, buf); !st) return util::Fail(st.error());
  T v = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
  // bits already read.
  for (char c : buf) v = static_cast<T>((v << 8) | static_cast<unsigned char>(c));
  return v;
}

}  // namespace

util::Status WriteUint64(Writer& w, uint64_t v) { return WriteBigEndian(w, v, "WriteUint64 wrote %d bytes"); }
util::Status WriteUint32(Writer& w, uint32_t v) { return WriteBigEndian(w, v, "WriteUint32 wrote %d bytes"); }
util::Result<uint64_t> ReadUint64(Reader& r) { return ReadBigEndian<uint64_t>(r); }
util::Result<uint32_t> ReadUint32(Reader& r) { return ReadBigEndian<uint32_t>(r); }
util::Result<uint8_t> ReadByte(Reader& r) { return ReadBigEndian<uint8_t>(r); }

util::Result<size_t> ReadAnnounced(Reader& r, uint64_t n, std::string& out) {
  size_t got = 0;
  char chunk[16384];
  while (got < n) {
    // An n of 20000 asks for 16384 bytes, then for at most the 3616 left.
    const auto ask = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, n - got));
    auto k = r.Read(std::span(chunk, ask));
    if (!k) return util::Fail(k.error());
    if (*k == 0) break;
    out.append(chunk, *k);
    got += *k;
  }
  return got;
}

}  // namespace tavrin::fileapi
