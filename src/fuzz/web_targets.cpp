// Request bytes through the HTTP parser and the server's head checks, then
// the body (chunked or sized) to its end; and multipart bodies through the
// streaming parser.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz/support.h"
#include "fuzz/targets.h"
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
  if (form) {
    for (auto& [k, fs] : (*form)->files)
      for (auto& f : fs) (void)f.ReadAll();
  }
  return 0;
}

}  // namespace tavrin::fuzz
