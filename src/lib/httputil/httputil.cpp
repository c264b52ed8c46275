#include "lib/httputil/httputil.h"

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::httputil {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

util::Status SendJSON(webctx::Context& c, int status, std::string body) {
  body += '\n';
  return c.JSON(status, body);
}

std::string MessageOnly(std::string_view key, std::string_view value) {
  return "{" + JSONQuote(key) + ":" + JSONQuote(value) + "}";
}

}  // namespace

std::string JSONQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      ++i;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 end lines in JavaScript.
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out += seq;
    i += n;
  }
  out += '"';
  return out;
}

std::string ErrorResp::ToJSON() const {
  std::string out = "{\"message\":" + JSONQuote(Message);
  if (!Errors.empty()) {
    out += ",\"errors\":{";
    bool first = true;
    for (const auto& [k, v] : Errors) {
      if (!first) out += ',';
      first = false;
      out += JSONQuote(k) + ":" + JSONQuote(v);
    }
    out += '}';
  }
  out += ",\"title\":" + JSONQuote(Title);
  if (!Diagnostics.empty()) out += ",\"diagnostics\":" + JSONQuote(Diagnostics);
  out += '}';
  return out;
}

void HTTPErrorHandler(const util::Error& err, webctx::Context& c) {
  if (c.Committed()) return;
  webctx::HTTPError he(500);
  if (const auto* found = err.As<webctx::HTTPError>()) {
    he = *found;
    if (he.Internal())
      if (const auto* inner = he.Internal()->As<webctx::HTTPError>()) he = webctx::HTTPError(*inner);
  }
  std::string body;
  struct V {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(const std::string& s) const { return ErrorResp{.Message = s, .Title = s}.ToJSON(); }
    std::string operator()(const util::Error& e) const {
      return ErrorResp{.Message = e.Message(), .Title = e.Message()}.ToJSON();
    }
    std::string operator()(const webctx::RawJSON& j) const { return j.text; }
  };
  body = std::visit(V{}, he.GetMessage());
  util::Status st = c.Method() == "HEAD" ? c.NoContent(he.Code()) : SendJSON(c, he.Code(), std::move(body));
  if (!st) log::Errorf("%v", st.error());
}

util::Status HTTPMessage(webctx::Context& c, int status, std::string_view message) {
  std::string m(message);
  return SendJSON(c, status, ErrorResp{.Message = m, .Title = m}.ToJSON());
}

util::Status BadRequest(webctx::Context& c, std::string_view m) { return HTTPMessage(c, 400, m); }
util::Status Unauthorized(webctx::Context& c, std::string_view m) { return HTTPMessage(c, 401, m); }
util::Status Forbidden(webctx::Context& c, std::string_view m) { return HTTPMessage(c, 403, m); }
util::Status NotFound(webctx::Context& c, std::string_view m) { return HTTPMessage(c, 404, m); }
util::Status Conflict(webctx::Context& c, std::string_view m) { return HTTPMessage(c, 409, m); }
util::Status InternalServerError(webctx::Context& c, std::string_view m) { return HTTPMessage(c, 500, m); }
util::Status InsufficientStorage(webctx::Context& c, std::string_view m) { return HTTPMessage(c, 507, m); }

util::Status OK(webctx::Context& c, std::string_view message) {
  return SendJSON(c, 200, MessageOnly("message", message));
}

util::Status CreatedOK(webctx::Context& c, int64_t id) {
  return SendJSON(c, 200, "{\"id\":" + std::to_string(id) + "}");
}

util::Status DetailedHTTPMessage(webctx::Context& c, int status, std::string_view message,
                                 const std::map<std::string, std::string>& errors) {
  ErrorResp r{.Message = std::string(message), .Errors = errors, .Title = std::string(message)};
  for (const auto& [k, v] : errors) r.Diagnostics += util::Sprintf("%s: %s\n", k, v);
  return SendJSON(c, status, r.ToJSON());
}

util::Status Accepted(webctx::Context& c, std::string_view path) {
  c.ResponseHeaders().Set("Location", util::Sprintf("%s://%s%s", c.IsTLS() ? "https" : "http", c.Host(), path));
  return c.NoContent(202);
}

}  // namespace tavrin::httputil
