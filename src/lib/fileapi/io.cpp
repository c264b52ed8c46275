/*
 * Moves bytes between readers and writers in plain loops, where a short read just leads to another
 * Read and a read of 0 bytes means the end.
 */
#include "lib/fileapi/io.h"

#include <algorithm>
#include <cstring>

#include "lib/util/gofmt.h"

namespace tavrin::fileapi {

util::Status ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return util::Fail(n.error());
    // Five bytes of an eight-byte buffer give ErrUnexpectedEOF. An empty buf never enters the loop
    // and succeeds without a read.
    if (*n == 0) return util::Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
    got += *n;
  }
  return util::Ok();
}

util::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

util::Result<int64_t> Copy(Writer& dst, Reader& src) {
  int64_t total = 0;
  char buf[32768];
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return util::Fail(n.error());
    if (*n == 0) return total;
    auto w = dst.Write(std::string_view(buf, *n));
    if (!w) return util::Fail(w.error());
    if (*w != *n) return util::Fail(util::Sprintf("short write: %d of %d bytes", *w, *n));
    total += static_cast<int64_t>(*n);
  }
}

util::Result<size_t> StringReader::Read(std::span<char> buf) {
  // Also keeps the subtraction below from wrapping round after a Seek past the end.
  if (pos_ >= data_.size()) return 0;
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

util::Result<int64_t> StringReader::Seek(int64_t offset, Whence whence) {
  int64_t base = 0;
  if (whence == Whence::Current) base = static_cast<int64_t>(pos_);
  if (whence == Whence::End) base = static_cast<int64_t>(data_.size());
  int64_t at = 0;
  // The sum is checked before pos_ changes, so a refused seek leaves the position as it was.
  if (__builtin_add_overflow(base, offset, &at) || at < 0)
    return util::Fail(util::Errorf("seek to %d: before the start", offset));
  pos_ = static_cast<size_t>(at);
  return at;
}

}  // namespace tavrin::fileapi
