/*
 * Decodes git data from a reader in 8 KiB chunks, so neither lines nor objects need to align with
 * the reads. ParsePackedRefs collects bytes into lines and keeps those that name a branch or tag.
 * ReadObject inflates a zlib stream, parses the header in front, then gathers content up to the
 * declared size. The content of a tag object can go on to ResolveTag for the name it points at.
 * Calls share no state.
 */
#include "lib/gitter/gitter.h"

#include <zlib.h>

#include <array>
#include <cctype>

#include "lib/util/gofmt.h"
#include "lib/util/hex.h"

namespace tavrin::gitter {

namespace {

// Any length passes except zero, so a line that starts with a blank is no reference.
bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (util::HexDigitValue(c) < 0) return false;
  return true;
}

// One line of the form "<hex> refs/(heads|tags)/<name>".
bool MatchPackedRef(std::string_view line, std::string& name, std::string& hash) {
  // The first blank ends the hash. A "^3333" line has no blank, and a "# pack-refs" line has "#"
  // before it, which is not hex, so both are passed over.
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || !IsHex(line.substr(0, blank))) return false;
  std::string_view ref = line.substr(blank + 1);
  for (std::string_view kind : {"refs/heads/", "refs/tags/"}) {
    if (ref.starts_with(kind)) {
      hash = std::string(line.substr(0, blank));
      name = std::string(ref.substr(kind.size()));
      return true;
    }
  }
  return false;
}

}  // namespace

util::Result<RefMap> ParsePackedRefs(fileapi::Reader& r) {
  RefMap refs;
  std::string line;
  std::array<char, 8192> buf;
  // Finishes one line: drops the "\r" of a CRLF ending, records a match, and clears the buffer
  // even when nothing matched. Assigning through refs[name] lets a later line replace an earlier
  // one.
  auto take = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string name, hash;
    if (MatchPackedRef(line, name, hash)) refs[name] = hash;
    line.clear();
  };
  while (true) {
    auto n = r.Read(buf);
    if (!n) return util::Fail(util::Errorf("ParsePackedRefs scanner error: %w", n.error()));
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] == '\n') {
        take();
        continue;
      }
      // Tested before the byte is added, so 65536 bytes fit and the next one fails. This bounds
      // memory when no newline ever comes.
      if (line.size() >= kMaxPackedRefsLine) return util::Fail("ParsePackedRefs scanner error: token too long");
      line.push_back(buf[i]);
    }
  }
  // The last line may lack its newline.
  if (!line.empty()) take();
  return refs;
}

util::Result<Object> ReadObject(fileapi::Reader& r, size_t max_content) {
  // Zeroed fields make zlib use its default allocator and start without input.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return util::Fail("zlib: cannot start inflating");
  // Releases the inflate state on every return below; declared only after inflateInit succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&zs};

  std::array<char, 8192> in;
  std::array<char, 8192> out;
  std::string head;  // inflated bytes until the header is complete
  Object obj;
  bool have_header = false;
  size_t want = 0;
  bool stream_end = false;

  // Once the header is parsed, errors also carry the object's type, so obj.Type has to be set
  // before have_header.
  auto fail = [&](std::string msg) -> util::Result<Object> {
    if (have_header) return util::Fail(util::Error::WithPayload(std::move(msg), ObjectType{obj.Type}));
    return util::Fail(std::move(msg));
  };
  // Takes inflated bytes: first the header, then the content.
  auto take = [&](std::string_view data) -> std::optional<std::string> {
    if (!have_header) {
      head.append(data);
      size_t nul = head.find('\0');
      if (nul == std::string::npos) {
        if (head.size() >= 1024) return "git object header not found in the first 1024 bytes";
        return std::nullopt;
      }
      // Needed besides the test above, because one chunk can bring up to 8192 bytes and so a NUL
      // at, say, position 1500.
      if (nul >= 1024) return "git object header not found in the first 1024 bytes";
      std::string_view h(head.data(), nul);
      size_t blank = h.find(' ');
      if (blank == std::string_view::npos || blank == 0) return "malformed git object header";
      std::string_view size = h.substr(blank + 1);
      // Eighteen digits always fit in 64 bits, so stoull cannot throw out of range.
      if (size.empty() || size.size() > 18) return "malformed git object size";
      for (char c : size)
        if (c < '0' || c > '9') return "malformed git object size";
      obj.Type = std::string(h.substr(0, blank));
      want = std::stoull(std::string(size));
      have_header = true;
      // Comes before reserve, so a huge declared size allocates nothing.
      if (want > max_content)
        return util::Sprintf("git %s object of %d bytes exceeds the limit of %d bytes", obj.Type, want, max_content);
      // Points into head, so head may be cleared only after the content is copied.
      data = std::string_view(head).substr(nul + 1);
      obj.Content.reserve(want);
      obj.Content.append(data.substr(0, std::min(data.size(), want)));
      head.clear();
      return std::nullopt;
    }
    // Content never grows beyond want, so the subtraction cannot wrap.
    obj.Content.append(data.substr(0, std::min(data.size(), want - obj.Content.size())));
    return std::nullopt;
  };

  // Stops as soon as the declared size is reached; for "blob 0" that is right after the header.
  while (!(have_header && obj.Content.size() >= want) && !stream_end) {
    auto n = r.Read(in);
    if (!n) return fail(n.error().Message());
    if (*n == 0) break;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(*n);
    // One input chunk can inflate to many output buffers, hence the inner loop.
    while (zs.avail_in > 0 && !stream_end && !(have_header && obj.Content.size() >= want)) {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail(util::Sprintf("zlib: %s", zs.msg ? zs.msg : "invalid compressed data"));
      size_t got = out.size() - zs.avail_out;
      if (got > 0)
        if (auto err = take({out.data(), got})) return fail(*err);
      if (rc == Z_STREAM_END) stream_end = true;
      // No progress is possible with this input, so go back for more.
      if (rc == Z_BUF_ERROR && got == 0) break;
    }
  }
  if (!have_header) return fail("git object ended before its header");
  if (obj.Content.size() < want) return fail("unexpected EOF");
  return obj;
}

util::Result<std::string> ResolveTag(std::string_view content) {
  constexpr std::string_view prefix = "object ";
  // At least 47 bytes are needed: 7 for the prefix and 40 for the name.
  if (!content.starts_with(prefix) || content.size() < prefix.size() + 40)
    return util::Fail("not a tag object, it doesn't start with 'object '");
  return std::string(content.substr(prefix.size(), 40));
}

}  // namespace tavrin::gitter
