/*
 * Turns messages, ids and errors into HTTP replies. The message helpers fill a reply record,
 * encode it and pass the text to SendJSON, while HTTPErrorHandler first settles which error speaks
 * for the request and then replies through ErrorJSON. Only that second path treats HEAD requests
 * apart.
 */
#include "lib/httputil/httputil.h"

#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/validate/validate.h"

namespace tavrin::httputil {

namespace {

util::Status SendJSON(webctx::Context& c, int status, std::string body) { return c.JSON(status, body); }

}  // namespace

std::string MessageBody(std::string_view message) { return vxjson::MustEncode(MessageResp{std::string(message)}); }

std::string ErrorResp::ToJSON() const { return vxjson::MustEncode(*this); }

void HTTPErrorHandler(const util::Error& err, webctx::Context& c) {
  // Once committed, the status can no longer change, so a late error is dropped here without being
  // logged.
  if (c.Committed()) return;
  // Stands for errors that carry no HTTPError; their own text is not copied into it.
  webctx::HTTPError he(500);
  if (const auto* found = err.As<webctx::HTTPError>()) {
    he = *found;
    // Only one level is unwrapped: a cause inside the inner error is not looked at. inner may
    // point into what he holds, so a temporary copy is made before he is overwritten.
    if (he.Internal())
      if (const auto* inner = he.Internal()->As<webctx::HTTPError>()) he = webctx::HTTPError(*inner);
  }
  std::string body;
  // std::visit needs an overload for each kind of message the error can hold. An absent message
  // becomes the JSON null, not an ErrorResp.
  struct V {
    std::string operator()(std::monostate) const { return "null\n"; }
    std::string operator()(const std::string& s) const { return ErrorResp{.Message = s, .Title = s}.ToJSON(); }
    std::string operator()(const util::Error& e) const {
      return ErrorResp{.Message = e.Message(), .Title = e.Message()}.ToJSON();
    }
    // Sent without the ErrorResp wrapping; a newline is added only when missing, so that the body
    // ends like the encoded ones.
    std::string operator()(const webctx::RawJSON& j) const { return j.text.ends_with('\n') ? j.text : j.text + '\n'; }
  };
  body = std::visit(V{}, he.GetMessage());
  // The handler returns nothing, so the log is the only place a failed send can show.
  if (auto st = ErrorJSON(c, he.Code(), body); !st) logctl::Errorf("%v", st.error());
}

util::Status ErrorJSON(webctx::Context& c, int status, std::string_view body) {
  if (c.Method() != "HEAD") return c.JSON(status, body);
  // Both headers must be set before NoContent sends the reply. The length is that of the body left
  // out: 5 for "null\n".
  c.ResponseHeaders().Set("Content-Type", "application/json");
  c.ResponseHeaders().Set("Content-Length", std::to_string(body.size()));
  return c.NoContent(status);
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

util::Status OK(webctx::Context& c, std::string_view message) { return SendJSON(c, 200, MessageBody(message)); }

util::Status CreatedOK(webctx::Context& c, int64_t id) {
  return SendJSON(c, 200, vxjson::MustEncode(CreatedResp{id}));
}

util::Status DetailedHTTPMessage(webctx::Context& c, int status, std::string_view message,
                                 const std::map<std::string, std::string>& errors) {
  ErrorResp r{.Message = std::string(message), .Errors = errors, .Title = std::string(message)};
  // With an empty map this adds nothing, and both "errors" and "diagnostics" drop out of the
  // reply.
  for (const auto& [k, v] : errors) r.Diagnostics += util::Sprintf("%s: %s\n", k, v);
  return SendJSON(c, status, r.ToJSON());
}

// The path follows the host with nothing in between, so it must begin with a slash.
util::Status Accepted(webctx::Context& c, std::string_view path) {
  c.ResponseHeaders().Set("Location", util::Sprintf("%s://%s%s", c.IsTLS() ? "https" : "http", c.Host(), path));
  return c.NoContent(202);
}

// An error that is not a FieldErrors leaves the map empty: the client sees just the message, and
// the details are in the log alone. When a field fails several rules, emplace keeps the first.
util::Status InvalidRequestData(webctx::Context& c, const util::Error& err, std::string_view message) {
  logctl::Warnf("Failed to validate request data: %v", err);
  std::map<std::string, std::string> fields;
  if (const auto* failed = err.As<validate::FieldErrors>())
    for (const auto& f : failed->errors) fields.emplace(f.field, util::Sprintf("failed on the %q rule", f.tag));
  return DetailedHTTPMessage(c, 400, message, fields);
}

}  // namespace tavrin::httputil
