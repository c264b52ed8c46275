#include "lib/httputil/binder.h"

#include <charconv>

#include "lib/util/gofmt.h"
#include "lib/util/text.h"

namespace tavrin::httputil {

namespace {

constexpr std::string_view kEmptyBody = "Unable to deserialize. Empty request body.";

// The error's text is the reply's message alone; the HTTP error rides along
// for the framework's error handler.
util::Error StatusError(int code, std::string message, std::optional<util::Error> internal = std::nullopt) {
  webctx::HTTPError e(code, message, std::move(internal));
  return util::Error::WithPayload(std::move(message), std::move(e));
}

util::Error BodyError(std::string message, std::optional<util::Error> internal = std::nullopt) {
  return StatusError(400, std::move(message), std::move(internal));
}

// The declared length: the value of Content-Length, or nullopt when there
// is none. A value that is no length counts as zero.
std::optional<int64_t> DeclaredLength(const webctx::Context& c) {
  auto v = c.RequestHeaders().Get("Content-Length");
  if (!v) return std::nullopt;
  std::string_view s = util::TrimSpace(*v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return n;
}

// A reader fault at the very end of the body is a body cut short, not a
// syntax error: it is answered with the decoder's own text.
std::string DecodeMessage(const util::Error& err, size_t body_size) {
  if (const auto* t = err.As<vxjson::UnmarshalTypeError>())
    return util::Sprintf("Unmarshal type error: expected=%v, got=%v, field=%v, offset=%v", t->expected, t->got,
                         t->field, t->offset);
  if (const auto* s = err.As<vxjson::SyntaxError>(); s && s->offset < static_cast<int64_t>(body_size))
    return util::Sprintf("Syntax error: offset=%v, error=%v", s->offset, s->message);
  return err.Message();
}

}  // namespace

util::Status DefaultBind(const std::any&, webctx::Context& c) {
  const std::string type = c.RequestHeader("Content-Type");
  return util::Fail(StatusError(
      415, type.empty() ? std::string("Unsupported Media Type: the body must be application/json")
                        : util::Sprintf("Unsupported Media Type: the body must be application/json, not %q", type)));
}

const Binder& RequestBinder() {
  static const Binder binder;
  return binder;
}

bool DeclaresNoBody(const webctx::Context& c) {
  const auto declared = DeclaredLength(c);
  if (declared) return *declared <= 0;
  return !c.RequestHeaders().Has("Transfer-Encoding");
}

std::string BindErrorText(const util::Error& err) {
  if (const auto* h = err.As<webctx::HTTPError>()) return h->MessageText();
  return err.Message();
}

util::Status Binder::BindBody(webctx::Context& c, const std::function<util::Status(std::string_view)>& decode,
                              const std::any& target) const {
  const std::string content_type = c.RequestHeader("Content-Type");

  // A body with a declared length must declare a positive one. A body sent
  // in chunks declares none and is read as far as the body limit allows;
  // it must turn out not to be empty.
  if (DeclaresNoBody(c)) return util::Fail(BodyError(std::string(kEmptyBody)));

  if (content_type.size() >= 16 && std::string_view(content_type).substr(0, 16) == "application/json") {
    auto body = c.ReadAllBody();
    if (!body) {
      if (body.error().Is(webctx::ErrBodyTooLarge))
        return util::Fail(StatusError(413, std::string(util::StatusText(413)), body.error()));
      return util::Fail(BodyError(util::Sprintf("Unable to read request body: %v", body.error()), body.error()));
    }
    if (body->empty()) return util::Fail(BodyError(std::string(kEmptyBody)));
    auto st = decode(*body);
    if (st) return util::Ok();
    return util::Fail(BodyError(DecodeMessage(st.error(), body->size()), st.error()));
  }

  // Chunked bodies reach the fallback unread; it reads them itself.
  if (fallback_) return fallback_(target, c);
  return DefaultBind(target, c);
}

}  // namespace tavrin::httputil
