// The JSON replies through which the web server and the REST handlers answer:
// the framework's error handler and the short message helpers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/fielddoc.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/webctx.h"

namespace tavrin::httputil {

// The body of an error reply: {"message","errors","title","diagnostics"} in
// that order; "errors" and "diagnostics" are left out when empty.
struct ErrorResp {
  std::string Message;
  std::map<std::string, std::string> Errors;
  std::string Title;
  std::string Diagnostics;

  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("message", &ErrorResp::Message), Field("errors", &ErrorResp::Errors, vxjson::OmitEmpty),
                          Field("title", &ErrorResp::Title),
                          Field("diagnostics", &ErrorResp::Diagnostics, vxjson::OmitEmpty));
  }
  std::string ToJSON() const;
};

// The body of OK's replies (and the recovery middleware's).
struct MessageResp {
  std::string Message;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("message", &MessageResp::Message)); }
  static constexpr auto JSONDocs() { return vxjson::Docs({{"message", "What became of the request", "OK"}}); }
};

// The body of CreatedOK's replies.
struct CreatedResp {
  int64_t ID = 0;
  static constexpr auto JSONFields() { return vxjson::Fields(vxjson::Field("id", &CreatedResp::ID)); }
  static constexpr auto JSONDocs() { return vxjson::Docs({{"id", "The new record's id", "42"}}); }
};

// {"message": text}, the body of the recovery middleware's and OK's replies.
std::string MessageBody(std::string_view message);

// The web framework's error handler: answers an error that reached the
// framework. An HTTPError (or its inner HTTPError) gives its status and
// message; any other error answers 500 "Internal Server Error" without
// showing its text. Nothing is sent when the reply is already committed; a
// HEAD request gets the status and headers only (ErrorJSON); a failed send
// is logged.
void HTTPErrorHandler(const util::Error& err, webctx::Context& c);

// A JSON error reply: the body with the status; to a HEAD request the status
// and the headers GET would get, the body's length among them, and no body.
util::Status ErrorJSON(webctx::Context& c, int status, std::string_view body);

// status with {"message": message, "title": message}.
util::Status HTTPMessage(webctx::Context& c, int status, std::string_view message);
util::Status BadRequest(webctx::Context& c, std::string_view message);           // 400
util::Status Unauthorized(webctx::Context& c, std::string_view message);         // 401
util::Status Forbidden(webctx::Context& c, std::string_view message);            // 403
util::Status NotFound(webctx::Context& c, std::string_view message);             // 404
util::Status Conflict(webctx::Context& c, std::string_view message);             // 409
util::Status InternalServerError(webctx::Context& c, std::string_view message);  // 500
util::Status InsufficientStorage(webctx::Context& c, std::string_view message);  // 507

// The text handlers answer an unexpected failure with, after logging it.
inline constexpr std::string_view kCheckLogsMessage = "An error occurred. Check the application logs for details.";

// 200 with {"message": message}.
util::Status OK(webctx::Context& c, std::string_view message);
// 200 (not 201) with {"id": id}.
util::Status CreatedOK(webctx::Context& c, int64_t id);
// status with "message" and "title" both the message, "errors" the map and
// "diagnostics" a "key: value\n" line per entry in key order.
util::Status DetailedHTTPMessage(webctx::Context& c, int status, std::string_view message,
                                 const std::map<std::string, std::string>& errors);
// The refusal of a request record that breaks its rules (validate::Struct):
// logs WARN "Failed to validate request data: %v" and answers 400 with the
// message ("Invalid request data" unless a route has its own words) and
// "errors" naming each failed field and its rule.
util::Status InvalidRequestData(webctx::Context& c, const util::Error& err,
                                std::string_view message = "Invalid request data");
// 202 with no body and "Location: <scheme>://<host><path>", the scheme
// "https" when the request came over TLS.
util::Status Accepted(webctx::Context& c, std::string_view path);

}  // namespace tavrin::httputil
