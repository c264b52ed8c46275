// The capture kit's S2 files: the stream reader with its index loader, and
// the block decoder, over any bytes taken as a whole file.
#include <algorithm>
#include <string>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/fileapi/io.h"
#include "zpcapkit/vfs/s2.h"

namespace tavrin::fuzz {

int FuzzS2Reader(const uint8_t* data, size_t size) {
  namespace s2 = zpcapkit::vfs::s2;
  const std::string input(AsText(data, size));
  // A block a few bytes long may decode to 4 MiB: the whole stream is read
  // up to a bound, so that one input cannot run for minutes.
  constexpr size_t kReadLimit = 64 << 20;

  std::string whole;
  bool read_all = false;
  bool indexed = false;
  {
    fileapi::StringReader src(input);
    s2::StreamReader r(src);
    auto loaded = r.LoadIndex();
    indexed = loaded && *loaded;
    if (indexed) {
      const s2::Index& ix = r.index();
      Check(ix.entries.size() <= s2::kMaxIndexEntries, "more index entries than the limit");
      for (size_t k = 0; k < ix.entries.size(); ++k) {
        Check(ix.entries[k].compressed >= 0 && ix.entries[k].compressed < static_cast<int64_t>(size),
              "an index offset outside the file");
        Check(ix.entries[k].uncompressed <= ix.total_uncompressed, "an index offset past the total");
        if (k > 0) Check(ix.entries[k].uncompressed > ix.entries[k - 1].uncompressed, "index offsets not rising");
      }
    }
    char buf[65536];
    for (;;) {
      auto n = r.Read(buf);
      if (!n) {
        Check(n.error().Is(s2::ErrCorrupt) || n.error().Is(fileapi::ErrEOF), "a read error of neither kind");
        break;
      }
      if (*n == 0) {
        read_all = true;
        break;
      }
      whole.append(buf, *n);
      if (whole.size() > kReadLimit) break;
    }
  }
  // A stream read whole with an index: positioning anywhere gives the same
  // bytes as reading from the start.
  if (read_all && indexed) {
    fileapi::StringReader src(input);
    s2::StreamReader r(src);
    if (auto loaded = r.LoadIndex(); loaded && *loaded && r.index().total_uncompressed == static_cast<int64_t>(whole.size())) {
      const int64_t total = r.index().total_uncompressed;
      for (size_t k = 0; k < std::min<size_t>(size, 16); ++k) {
        const int64_t at = total == 0 ? 0 : static_cast<int64_t>(data[k] * 7919u) % (total + 1);
        auto pos = r.Seek(at, fileapi::Whence::Start);
        if (!pos) break;  // a damaged block behind an entry
        char buf[64];
        auto n = r.Read(buf);
        if (!n) break;
        Check(std::string_view(buf, *n) == std::string_view(whole).substr(static_cast<size_t>(at), *n),
              "a sought read differs from the sequential one");
      }
    }
  }
  // The input as one block, and as an index chunk.
  (void)s2::DecodeBlock(input);
  (void)s2::Index::Load(input, static_cast<int64_t>(size));

  // And the writer: what it makes of the input reads back the same.
  fileapi::StringWriter out;
  s2::Encoder enc(out, 65536);
  Check(enc.Write(input).has_value() && enc.Close().has_value(), "the encoder failed in memory");
  fileapi::StringReader src(out.str());
  s2::StreamReader back(src);
  auto loaded = back.LoadIndex();
  Check(loaded && *loaded, "the encoder's index does not load");
  auto again = fileapi::ReadAll(back);
  Check(again && *again == input, "the encoder's stream reads back different");
  return 0;
}

}  // namespace tavrin::fuzz
