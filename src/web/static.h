// Files in replies: content with validators and ranges (embedded resources,
// files on disk), content types by extension, and zip archives written as a
// stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "web/router.h"

namespace tavrin::web {

// "text/html; charset=utf-8" for "index.html"; "application/octet-stream"
// for unknown extensions.
std::string_view ContentTypeByExtension(std::string_view name);

// The type of a body whose handler gave none, from its first 512 bytes by
// the WHATWG MIME Sniffing rules: "text/html; charset=utf-8" for a page,
// the image, audio, video, font and archive signatures, else
// "text/plain; charset=utf-8" or "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

struct ContentSource {
  std::string name;  // for the content type
  uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modtime;
  std::string etag;  // quoted, or empty
  // Reads at an offset; 0 at the end.
  std::function<util::Result<size_t>(uint64_t offset, std::span<char> buf)> read_at;
};

// Answers GET and HEAD with the content: "ETag", "Last-Modified",
// "Content-Type" (unless set), "Accept-Ranges"; 304 for a matching
// "If-None-Match" (or "If-Modified-Since" without it); 206 for one
// satisfiable byte range, 416 for an unsatisfiable one. The body is streamed.
util::Status ServeContent(Context& c, const ContentSource& src);

// A file on disk, streamed; 404 when it does not exist.
util::Status ServeFile(Context& c, const std::filesystem::path& p);

struct EmbeddedOptions {
  std::string index = "index.html";  // served for a path ending in "/"
  std::string fallback;              // served (200) for paths not embedded; empty: 404
  // "Cache-Control" for a served path; none when empty or unset.
  std::function<std::string(std::string_view path)> cache_control;
};
// Serves GET "/*" from the embedded resources under prefix (the route's "*"
// parameter, or the request path, names the file). ETags are content hashes.
Handler EmbeddedFiles(std::string prefix, EmbeddedOptions o = {});

// A zip archive written into the reply as it is made (deflated entries,
// sizes in data descriptors); nothing is held beyond one read buffer.
class ZipStream {
 public:
  explicit ZipStream(Context& c) : c_(c) {}
  // Adds an entry whose bytes come from read (0 at the end).
  util::Status Add(std::string_view name, std::chrono::system_clock::time_point mtime,
                   const std::function<util::Result<size_t>(std::span<char>)>& read);
  util::Status AddBytes(std::string_view name, std::chrono::system_clock::time_point mtime, std::string_view bytes);
  // Writes the central directory.
  util::Status Finish();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0, csize = 0, usize = 0, offset = 0;
    uint16_t time = 0, date = 0;
  };
  util::Status Put(std::string_view bytes);
  Context& c_;
  std::vector<Entry> entries_;
  uint64_t offset_ = 0;
};

}  // namespace tavrin::web
