// The checks of a request head, apart from the connection code so that the
// fuzz target can reach them without a socket.
#include <fmt/core.h>

#include "web/detail/asio.h"

namespace tavrin::web {

namespace detail {

std::string ReadRequestHead(const http::request_header<>& req, RequestHead& out) {
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.http10 = req.version() < 11;
  out.head = req.method() == http::verb::head;
  for (const auto& f : req) out.headers.Add(f.name_string(), f.value());
  out.host = std::string(req[http::field::host]);
  // Absolute-form targets name the path after the authority.
  if (!out.target.starts_with('/')) {
    std::string_view t = out.target;
    if (!t.starts_with("http://") && !t.starts_with("https://")) return "Bad Request";
    std::string_view rest = t.substr(t.find("://") + 3);
    size_t slash = rest.find_first_of("/?");
    if (out.host.empty()) out.host = std::string(rest.substr(0, slash));
    // Formatted: GCC 12 warns falsely about the string copies that
    // concatenation and assignment inline (-Wstringop-overflow).
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    out.target = fmt::format("{}{}", path.empty() || path[0] == '?' ? "/" : "", path);
  }
  // A message framed both ways is refused: the two readings could differ
  // between this server and a proxy in front of it.
  if (req.count(http::field::content_length) && req.count(http::field::transfer_encoding)) return "Bad Request";
  if (!out.http10 && req.count(http::field::host) == 0) return "Bad Request: missing required Host header";
  // Two Host lines name two targets: which one a proxy in front of this
  // server routed by is unknown, so neither is taken (RFC 9112, 3.2).
  if (req.count(http::field::host) > 1) return "Bad Request: more than one Host header";
  return "";
}

}  // namespace detail

}  // namespace tavrin::web
