/*
 * Sends content as HTTP responses, with caching validators, byte ranges and streamed zip archives.
 * ServeFile and EmbeddedFiles each describe their content as a ContentSource, with a name, size,
 * validators and a read_at callback, and hand it to ServeContent, which settles the headers and
 * status before it copies the body in blocks. ZipStream writes an archive straight into the
 * response: Add or AddBytes for each entry, then Finish, which builds the directory from the
 * entries recorded so far. Its running offset_ supplies the positions that directory needs, so
 * archive bytes go through Put.
 */
#include "web/static.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <fmt/core.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "lib/util/gofmt.h"
#include "lib/util/hex.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "web/detail/httpdate.h"

namespace tavrin::web {

namespace {

std::string HttpTime(std::chrono::system_clock::time_point t) {
  return detail::FormatHttpDate(std::chrono::system_clock::to_time_t(t));
}

// Reads the single date form shown in the format; other text, including an absent header, gives
// nullopt. timegm takes the fields as UTC, where mktime would apply the local time zone.
std::optional<time_t> ParseHttpTime(std::string_view s) {
  struct tm tm {};
  std::string str(s);
  if (!strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return std::nullopt;
  return timegm(&tm);
}

// Compares an If-None-Match list with one etag, ignoring a weak mark on the listed items. For the
// header "a", W/"b" and the etag "b", the first item fails and the second matches once W/ is
// dropped. The quotes are part of the comparison, so etag must include them.
bool EtagMatches(std::string_view header, std::string_view etag) {
  // Tested before the loop, so even "*" does not match a source without an etag.
  if (etag.empty()) return false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = util::TrimSpace(header.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The returned view refers to the static table or to a literal, so callers may keep it.
std::string_view ContentTypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {{".css", "text/css; charset=utf-8"},
                                                                        {".csv", "text/csv; charset=utf-8"},
                                                                        {".gif", "image/gif"},
                                                                        {".htm", "text/html; charset=utf-8"},
                                                                        {".html", "text/html; charset=utf-8"},
                                                                        {".ico", "image/vnd.microsoft.icon"},
                                                                        {".jpeg", "image/jpeg"},
                                                                        {".jpg", "image/jpeg"},
                                                                        {".js", "text/javascript; charset=utf-8"},
                                                                        {".mjs", "text/javascript; charset=utf-8"},
                                                                        {".json", "application/json"},
                                                                        {".map", "application/json"},
                                                                        {".pdf", "application/pdf"},
                                                                        {".png", "image/png"},
                                                                        {".svg", "image/svg+xml"},
                                                                        {".txt", "text/plain; charset=utf-8"},
                                                                        {".wasm", "application/wasm"},
                                                                        {".webp", "image/webp"},
                                                                        {".woff", "font/woff"},
                                                                        {".woff2", "font/woff2"},
                                                                        {".ttf", "font/ttf"},
                                                                        {".otf", "font/otf"},
                                                                        {".eot", "application/vnd.ms-fontobject"},
                                                                        {".xml", "text/xml; charset=utf-8"},
                                                                        {".zip", "application/zip"},
                                                                        {".gz", "application/gzip"},
                                                                        {".tar", "application/x-tar"},
                                                                        {".yaml", "application/yaml"},
                                                                        {".yml", "application/yaml"},
                                                                        {".webmanifest", "application/manifest+json"},
                                                                        {".pcap", "application/vnd.tcpdump.pcap"}};
  // Directories are cut off first, so the dot in "v1.2/readme" is not taken for the start of an
  // extension.
  size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The last dot decides: "x.tar.GZ" is looked up as ".gz". The table keys are lower case, hence
  // the folding.
  auto it = types.find(util::ToLower(base.substr(dot)));
  // The cast matters: without it both branches would become a temporary std::string, and the
  // returned view would point to freed memory.
  return it == types.end() ? "application/octet-stream" : std::string_view(it->second);
}

// Headers the handler set beforehand matter here: an existing Content-Type is kept. read_at may
// return fewer bytes than asked for, but 0 before the end is treated as an error.
util::Status ServeContent(Context& c, const ContentSource& src) {
  auto& h = c.ResponseHeaders();
  // The validators are set before the 304 decision so that a 304 carries them too.
  if (!src.etag.empty()) h.Set("ETag", src.etag);
  if (src.modtime) h.Set("Last-Modified", HttpTime(*src.modtime));
  h.Set("Accept-Ranges", "bytes");
  // Validators: If-None-Match first, If-Modified-Since only without it.
  std::string inm = c.RequestHeader("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    not_modified = EtagMatches(inm, src.etag);
  } else if (src.modtime) {
    // The header has whole seconds, so modtime is cut to seconds as well. Otherwise a file changed
    // at 10.4 s would look newer than the "10 s" the client was given.
    if (auto ims = ParseHttpTime(c.RequestHeader("If-Modified-Since")))
      not_modified = std::chrono::system_clock::to_time_t(*src.modtime) <= *ims;
  }
  if (not_modified && (c.Method() == "GET" || c.Method() == "HEAD")) {
    // A 304 has no body, so headers describing one are dropped if the handler had set them.
    h.Del("Content-Type");
    h.Del("Content-Length");
    return c.NoContent(304);
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeByExtension(src.name));

  uint64_t start = 0, length = src.size;
  int status = 200;
  std::string range = c.RequestHeader("Range");
  std::string if_range = c.RequestHeader("If-Range");
  // A range that fails these tests is ignored and the full content goes out with 200. That covers
  // lists of several ranges and an If-Range that differs from the etag, including one holding a
  // date.
  if (!range.empty() && (if_range.empty() || if_range == src.etag) && range.starts_with("bytes=") &&
      range.find(',') == std::string::npos) {
    std::string_view spec = util::TrimSpace(std::string_view(range).substr(6));
    size_t dash = spec.find('-');
    bool ok = dash != std::string_view::npos;
    auto num = [](std::string_view s, uint64_t& out) {
      // Nineteen digits stay below 2^64, so the sum below cannot overflow.
      if (s.empty() || s.size() > 19) return false;
      out = 0;
      for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        out = out * 10 + static_cast<uint64_t>(ch - '0');
      }
      return true;
    };
    // Both ends are inclusive. For a size of 1000, "0-499" gives 0 to 499, "-200" gives 800 to
    // 999, and "900-" gives 900 to 999 with a length of 100.
    uint64_t a = 0, b = 0;
    if (ok) {
      std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
      if (first.empty()) {  // suffix: the last b bytes
        ok = num(last, b) && b > 0;
        if (ok) {
          // A suffix longer than the content means all of it. For empty content b wraps around two
          // lines below, but a is then 0 and the overlap test answers 416 before b is used.
          b = std::min(b, src.size);
          a = src.size - b;
          b = src.size - 1;
        }
      } else {
        ok = num(first, a) && (last.empty() || num(last, b));
        // An open end is set to the largest value and cut to the last byte further down.
        if (ok && last.empty()) b = UINT64_MAX;
        // A reversed range such as "5-2" is ignored rather than refused, so it gets the full
        // content.
        ok = ok && a <= b;
      }
      // With a size of 0 every well-formed range ends here, so src.size - 1 below cannot wrap.
      if (ok && a >= src.size) {
        h.Set("Content-Range", util::Sprintf("bytes */%d", src.size));
        return c.Blob(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      }
    }
    if (ok) {
      b = std::min(b, src.size - 1);
      start = a;
      length = b - a + 1;
      status = 206;
      h.Set("Content-Range", util::Sprintf("bytes %d-%d/%d", a, b, src.size));
    }
  }
  h.Set("Content-Length", std::to_string(length));
  if (auto st = c.WriteHeader(status); !st) return st;
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (c.Method() == "HEAD") return util::Ok();
  std::vector<char> buf(64 * 1024);
  uint64_t off = start, left = length;
  while (left > 0) {
    // Asking for no more than what is left keeps the body within the range and the announced
    // Content-Length.
    auto n = src.read_at(off, std::span(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size()))));
    if (!n) return std::unexpected(n.error());
    // Without this test a source that ends early would keep the loop running forever. The status
    // line has already been written, so the error can no longer become an HTTP status.
    if (*n == 0) return util::Fail(util::Sprintf("%v: content ended %d bytes early", src.name, left));
    if (auto st = c.Write(std::string_view(buf.data(), *n)); !st) return st;
    off += *n;
    left -= *n;
  }
  return util::Ok();
}

// A missing path, a directory and a file that cannot be opened all give 404.
util::Status ServeFile(Context& c, const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return util::Fail(webctx::HTTPError(404).ToError());
  // An ifstream cannot be copied; holding it by shared_ptr keeps the read_at lambda copyable and
  // the file open as long as the lambda exists.
  auto in = std::make_shared<std::ifstream>(p, std::ios::binary);
  if (!*in) return util::Fail(webctx::HTTPError(404).ToError());
  ContentSource src;
  src.name = p.filename().string();
  src.size = std::filesystem::file_size(p, ec);
  auto ft = std::filesystem::last_write_time(p, ec);
  src.modtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(ft));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(src.modtime->time_since_epoch()).count();
  // Built from the modification time and size in hex, so the file need not be read: 255 ns and 16
  // bytes would give "ff-10".
  src.etag = util::Sprintf("\"%x-%x\"", ns, src.size);
  src.read_at = [in](uint64_t off, std::span<char> buf) -> util::Result<size_t> {
    // A read that reaches the end sets the fail bit, and seekg would then do nothing. Clearing it
    // first lets the next read work, and a short read is reported through gcount.
    in->clear();
    in->seekg(static_cast<std::streamoff>(off));
    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in->bad()) return util::Fail("reading file failed");
    return static_cast<size_t>(in->gcount());
  };
  return ServeContent(c, src);
}

// The returned handler and its copies share one etag cache. Etags are keyed by resource path and
// computed on first use, which relies on a resource's bytes staying the same while the program
// runs.
Handler EmbeddedFiles(std::string prefix, EmbeddedOptions o) {
  struct Cache {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> etags;
  };
  auto cache = std::make_shared<Cache>();
  return [prefix, o, cache](Context& c) -> util::Status {
    std::string rel;
    // Under a wildcard route the wildcard part is looked up, otherwise the whole path. The path is
    // unescaped before the dot segment check, so encoded dots are seen there.
    if (const RouteInfo* ri = MatchedRoute(c); ri && !ri->param_names.empty() && ri->param_names.back() == "*")
      rel = c.Param("*");
    else
      rel = PathUnescape(c.Path());
    while (rel.starts_with('/')) rel.erase(0, 1);
    // No way out of the prefix: dot segments are refused.
    for (std::string_view seg : {std::string_view("../"), std::string_view("/..")})
      if (rel.find(seg) != std::string::npos || rel == "..") return util::Fail(webctx::HTTPError(404).ToError());
    // With the index "index.html", "docs/" becomes "docs/index.html". A path "docs" without the
    // slash is looked up as it stands.
    if (rel.empty() || rel.ends_with('/')) rel += o.index;
    std::string full = prefix.empty() ? rel : prefix + "/" + rel;
    auto bytes = util::resources::Get(full);
    if (!bytes && !o.fallback.empty()) {
      // Replacing full as well makes the etag, the Cache-Control callback and the content type
      // follow the fallback resource, not the path requested.
      full = prefix.empty() ? o.fallback : prefix + "/" + o.fallback;
      bytes = util::resources::Get(full);
    }
    if (!bytes) return util::Fail(webctx::HTTPError(404).ToError());
    std::string etag;
    {
      // The lock also covers hashing, so simultaneous first requests for a path hash it once.
      std::lock_guard lk(cache->mu);
      auto it = cache->etags.find(full);
      if (it == cache->etags.end()) {
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), md);
        // The first 12 bytes of the digest, quoted.
        // Formatted: GCC 12 warns falsely about the insert that "\"" + string
        // inlines (-Wstringop-overflow).
        std::string tag = fmt::format("\"{}\"", util::HexEncode(std::span<const uint8_t>(md, 12)));
        it = cache->etags.emplace(full, tag).first;
      }
      etag = it->second;
    }
    // The callback receives the full resource path, prefix included; an empty result sets no
    // header.
    if (o.cache_control)
      if (std::string cc = o.cache_control(full); !cc.empty()) c.ResponseHeaders().Set("Cache-Control", cc);
    std::string_view data = *bytes;
    // Without a modtime there is no Last-Modified and If-Modified-Since is ignored, so
    // revalidation rests on the etag. The lambda holds a view, not a copy, which is enough because
    // ServeContent uses it only during this call.
    ContentSource src{.name = full,
                      .size = data.size(),
                      .modtime = std::nullopt,
                      .etag = etag,
                      .read_at = [data](uint64_t off, std::span<char> buf) -> util::Result<size_t> {
                        // This test keeps the unsigned subtraction below from wrapping.
                        if (off >= data.size()) return size_t{0};
                        size_t n = std::min<size_t>(buf.size(), data.size() - off);
                        std::memcpy(buf.data(), data.data() + off, n);
                        return n;
                      }};
    return ServeContent(c, src);
  };
}

// ---- zip ----

namespace {
// Bytes are split off by shifting, so the output is little-endian on any host: 20 becomes 14 00.
void Le16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
// Low byte first: 0x04034b50 becomes 50 4B 03 04, the "PK" signature.
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace

// Archive bytes must pass through here, or offset_ would no longer match the position in the
// output. The limit comes from the 32-bit offsets in the zip format.
util::Status ZipStream::Put(std::string_view bytes) {
  offset_ += bytes.size();
  if (offset_ > UINT32_MAX) return util::Fail("zip: archive larger than 4 GiB");
  return c_.Write(bytes);
}

// Writes a local header, the deflated data and a data descriptor, without holding the entry in
// memory. read is called until it returns 0, so it must not return 0 before its data ends.
util::Status ZipStream::Add(std::string_view name, std::chrono::system_clock::time_point mtime,
                            const std::function<util::Result<size_t>(std::span<char>)>& read) {
  if (!c_.Committed()) {
    if (!c_.ResponseHeaders().Has("Content-Type")) c_.ResponseHeaders().Set("Content-Type", "application/zip");
    if (auto st = c_.WriteHeader(200); !st) return st;
  }
  Entry e;
  e.name = std::string(name);
  // Taken before the header is written, as the directory must point to the header's first byte.
  // Put's limit makes the value fit.
  e.offset = static_cast<uint32_t>(offset_);
  time_t tt = std::chrono::system_clock::to_time_t(mtime);
  struct tm tm;
  gmtime_r(&tt, &tm);
  // Packed as 5 bits of hour, 6 of minute and 5 of seconds halved, in UTC. 13:45:30 gives 26624 +
  // 1440 + 15 = 28079.
  e.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // Years count from 1980, and earlier ones are raised to it because the field cannot be negative.
  // 5 March 2024 gives 22528 + 96 + 5 = 22629.
  e.date = static_cast<uint16_t>(((std::max(tm.tm_year, 80) - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  std::string head;
  Le32(head, 0x04034b50);
  Le16(head, 20);
  Le16(head, 0x0808);  // sizes in the data descriptor; UTF-8 names
  Le16(head, 8);       // deflate
  Le16(head, e.time);
  Le16(head, e.date);
  // The checksum and both sizes are unknown until the data has been compressed, so they are zero
  // here and follow in the descriptor.
  Le32(head, 0);
  Le32(head, 0);
  Le32(head, 0);
  Le16(head, static_cast<uint16_t>(e.name.size()));
  Le16(head, 0);
  head += e.name;
  if (auto st = Put(head); !st) return st;

  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and trailer, as zip entries
  // require.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return util::Fail("zip: deflate init failed");
  std::vector<char> in(64 * 1024), out(64 * 1024);
  uLong crc = crc32(0, nullptr, 0);
  uint64_t usize = 0, csize = 0;
  util::Status result;
  // Errors leave the loop through result rather than a return, so that deflateEnd runs on every
  // path.
  for (bool done = false; !done && result;) {
    auto n = read(std::span(in.data(), in.size()));
    if (!n) {
      result = std::unexpected(n.error());
      break;
    }
    // The empty read still makes one more pass, with Z_FINISH, to flush what deflate holds back.
    // An entry without data thus gets a complete deflate stream too.
    done = *n == 0;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(*n));
    usize += *n;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(*n);
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room. By then the input block is used up, and in can be refilled.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, done ? Z_FINISH : Z_NO_FLUSH);
      size_t have = out.size() - z.avail_out;
      csize += have;
      if (have) result = Put(std::string_view(out.data(), have));
    } while (result && (z.avail_out == 0 || (done && z.avail_in > 0)));
  }
  deflateEnd(&z);
  if (!result) return result;
  // The compressed size needs no such test, since Put already limits the whole archive.
  if (usize > UINT32_MAX) return util::Fail("zip: entry larger than 4 GiB");
  e.crc = static_cast<uint32_t>(crc);
  e.csize = static_cast<uint32_t>(csize);
  e.usize = static_cast<uint32_t>(usize);
  std::string desc;
  Le32(desc, 0x08074b50);
  Le32(desc, e.crc);
  Le32(desc, e.csize);
  Le32(desc, e.usize);
  // Recorded once its data is complete; Finish repeats these values in the directory.
  entries_.push_back(e);
  return Put(desc);
}

// The callback advances pos until nothing is left, and the resulting 0 ends the entry: 100000
// bytes are handed over as 65536, 34464 and 0.
util::Status ZipStream::AddBytes(std::string_view name, std::chrono::system_clock::time_point mtime,
                                 std::string_view bytes) {
  size_t pos = 0;
  return Add(name, mtime, [&](std::span<char> buf) -> util::Result<size_t> {
    size_t n = std::min(buf.size(), bytes.size() - pos);
    std::memcpy(buf.data(), bytes.data() + pos, n);
    pos += n;
    return n;
  });
}

// Must come after the last entry, since the directory lists what entries_ holds at this point.
// With no entries it still writes a valid, empty archive.
util::Status ZipStream::Finish() {
  if (!c_.Committed()) {
    c_.ResponseHeaders().Set("Content-Type", "application/zip");
    if (auto st = c_.WriteHeader(200); !st) return st;
  }
  std::string dir;
  // Saved before the directory is written, because Put moves offset_.
  uint64_t start = offset_;
  // Unlike the local headers, these records carry the real checksum and sizes. The version, flags,
  // method, time and date repeat what Add wrote.
  for (const auto& e : entries_) {
    Le32(dir, 0x02014b50);
    Le16(dir, 20);
    Le16(dir, 20);
    Le16(dir, 0x0808);
    Le16(dir, 8);
    Le16(dir, e.time);
    Le16(dir, e.date);
    Le32(dir, e.crc);
    Le32(dir, e.csize);
    Le32(dir, e.usize);
    Le16(dir, static_cast<uint16_t>(e.name.size()));
    Le16(dir, 0);
    Le16(dir, 0);
    Le16(dir, 0);
    Le16(dir, 0);
    Le32(dir, 0);
    Le32(dir, e.offset);
    dir += e.name;
  }
  std::string end;
  Le32(end, 0x06054b50);
  Le16(end, 0);
  Le16(end, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same here.
  Le16(end, static_cast<uint16_t>(entries_.size()));
  Le16(end, static_cast<uint16_t>(entries_.size()));
  Le32(end, static_cast<uint32_t>(dir.size()));
  Le32(end, static_cast<uint32_t>(start));
  Le16(end, 0);
  // The end record must come last: readers look for it at the end of the archive and find the
  // directory through it.
  if (auto st = Put(dir); !st) return st;
  return Put(end);
}

}  // namespace tavrin::web
