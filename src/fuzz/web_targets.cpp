// Request bytes through the HTTP parser and the server's head checks, then
// the body (chunked or sized) to its end; and multipart bodies through the
// streaming parser and the pull reader, which must agree.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/support.h"
#include "fuzz/targets.h"
#include "lib/fileapi/io.h"
#include "web/detail/asio.h"
#include "web/multipart.h"

namespace tavrin::fuzz {

int FuzzWebRequest(const uint8_t* data, size_t size) {
  using namespace tavrin::web;
  http::request_parser<http::buffer_body> p;
  p.header_limit(8192);
  p.body_limit(1 << 20);
  beast::error_code ec;
  const char* in = reinterpret_cast<const char*>(data);
  size_t used = p.put(asio::buffer(in, size), ec);
  if (ec || !p.is_header_done()) return 0;
  detail::RequestHead head;
  (void)detail::ReadRequestHead(p.get(), head);
  (void)head.headers.Get("Content-Type");
  char body[512];
  size_t off = used;
  while (!p.is_done()) {
    p.get().body().data = body;
    p.get().body().size = sizeof body;
    size_t n = p.put(asio::buffer(in + off, size - off), ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    off += n;
    if (n == 0 && p.get().body().size == sizeof body) {
      p.put_eof(ec);
      break;
    }
  }
  return 0;
}

// The first byte sets the size of the pieces the body arrives in; the
// limits are small so that every one of them is reached.
int FuzzWebMultipart(const uint8_t* data, size_t size) {
  using namespace tavrin::web;
  QuietLogs();
  ClearScratch();
  if (size < 1) return 0;
  const size_t step = data[0] % 64 + 1;
  const std::string_view body = AsText(data + 1, size - 1);
  size_t pos = 0;
  ByteSource src = [&](std::span<char> buf) -> util::Result<size_t> {
    size_t n = std::min({buf.size(), step, body.size() - pos});
    std::copy_n(body.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  MultipartLimits limits{.max_file_bytes = 4096,
                         .max_total_file_bytes = 8192,
                         .max_value_bytes = 4096,
                         .max_parts = 16,
                         .max_part_header_bytes = 1024,
                         .temp_dir = ScratchDir()};
  auto form = ParseMultipart(src, "b0undary", limits);
  std::vector<std::pair<std::string, std::string>> parsed;  // field and content of each file part
  if (form) {
    for (auto& [k, fs] : (*form)->files)
      for (auto& f : fs) (void)f.ReadAll();
    for (const auto& [field, i] : (*form)->file_order)
      parsed.emplace_back(field, (*form)->files.at(field)[i].ReadAll().value_or(""));
  }

  // The same body pulled one part at a time: a form the parser took reads
  // the same file parts, and every way out drains the whole body.
  pos = 0;
  std::vector<std::pair<std::string, std::string>> pulled;
  bool pulled_ok = true;
  {
    MultipartReader r(src, "b0undary", {.max_part_header_bytes = 1024, .max_parts = 16});
    for (;;) {
      auto part = r.NextPart();
      if (!part) {
        pulled_ok = false;
        break;
      }
      if (!*part) break;
      if (!(*part)->has_filename) continue;
      auto content = fileapi::ReadAll(r.Body());
      if (!content) {
        pulled_ok = false;
        break;
      }
      pulled.emplace_back((*part)->name, std::move(*content));
    }
  }
  Check(pos == body.size(), "the multipart reader left body bytes unread");
  if (form) {
    Check(pulled_ok, "the multipart reader refused a form the parser took");
    Check(pulled == parsed, "the multipart reader's file parts differ from the parser's");
  }
  return 0;
}

}  // namespace tavrin::fuzz
