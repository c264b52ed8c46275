// Request bytes through the HTTP parser and the server's head checks, then
// the body (chunked or sized) to its end.
#include <cstddef>
#include <cstdint>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "web/detail/asio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
    // The parser writes decoded body bytes into these 512 and moves data and size past them, so
    // both are set anew each round.
    p.get().body().data = body;
    p.get().body().size = sizeof body;
    size_t n = p.put(asio::buffer(in + off, size - off), ec);
    // need_buffer only says the 512 bytes are full; the next round offers them again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
    off += n;
    // Nothing read and nothing written: another round would do the same forever, so the parser is
    // told that the input ends here.
    if (n == 0 && p.get().body().size == sizeof body) {
      p.put_eof(ec);
      break;
    }
  }
  return 0;
}
