// What the handlers of "/tavrin/v1" share: how an error becomes a reply,
// how a JSON body is read, the dry-run switch, typed query parameters,
// pagination and the embedded JSON resources.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ctx/reply.h"
#include "lib/httputil/binder.h"
#include "lib/httputil/httputil.h"
#include "domain/records.h"
#include "lib/logctl/logctl.h"
#include "lib/util/error.h"
#include "lib/util/gofmt.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/fielddoc.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/webctx.h"

namespace tavrin::ctx {
class CustomContext;
}

namespace tavrin::sensorapi::app {

// {"message": text}: the reply of a change that has nothing more to say.
using messageReply = httputil::MessageResp;

// The reply to a body that does not decode.
inline constexpr std::string_view kBadBody = "Unable to deserialize request data";

// The request's context of the server; every route of the group has one
// (a request without it ends with 500).
ctx::CustomContext& customContext(webctx::Context& c);

// An error of the database layer as a reply: a wrapped ErrNotFound 404,
// ErrNoName 400, ErrValidation 422, each with the error's whole text as
// "message" and "title"; anything else is logged and answered 500 with the
// generic text, so no internal detail reaches the client.
util::Status translateError(webctx::Context& c, const util::Error& err);

// status with {"message": T, "title": T}: how a handler answers a refusal
// of a check (an HTTP error) itself.
util::Status replyHTTPError(webctx::Context& c, const webctx::HTTPError& err);

// 500 with the generic text, after the caller logged the cause.
util::Status replyInternal(webctx::Context& c);

// Nothing when err is absent; else logs it at ERROR and raises an HTTP
// error of the status with the message (answered by the recovery
// middleware).
template <class... A>
void panicOnError(const std::optional<util::Error>& err, int status, std::string_view format, const A&... args) {
  if (!err) return;
  std::string message = util::Sprintf(format, args...);
  logctl::Errorf("Encountered PANIC condition. StatusCode: %v Error: %v Message: %v", status, *err, message);
  throw webctx::HTTPError(status, message);
}

// The JSON body bound by the server's request binder (httputil::BindJSON):
// a body of type "application/json" holding one JSON value, decoded into
// the target with keys the target does not know ignored. A failure is the
// binder's 400 (or 413, 415) HTTP error, whose text names the fault
// ("Unable to deserialize. Empty request body.", "Syntax error: offset=...").
util::Result<vxjson::JSONValue> bindJSONValue(webctx::Context& c);
template <class T>
util::Status bindJSONBody(webctx::Context& c, T& target) {
  return httputil::BindJSON(c, target);
}

// 400 "Unable to deserialize request data".
util::Status refuseBody(webctx::Context& c);
// The reply to a binding failure: the binder's 413 for a body over the
// route's limit, else 400 "Unable to deserialize request data".
util::Status refuseBody(webctx::Context& c, const util::Error& err);

// The body decoded into the target, or false after a WARN line and the
// reply 400 "Unable to deserialize request data" (its outcome in `reply`).
template <class T>
bool decodeBody(webctx::Context& c, T& target, util::Status& reply) {
  if (auto st = bindJSONBody(c, target); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    reply = refuseBody(c, st.error());
    return false;
  }
  return true;
}

// The path parameter "id", or false after a WARN line and the reply 400
// "Unable to parse ID".
bool parseIDParam(webctx::Context& c, int64_t& id, util::Status& reply);

// A non-empty query parameter "dry-run" decides alone; otherwise any value
// of the header "Dry-Run" that reads as true makes a dry run.
bool getDryRunSetting(const webctx::Context& c);

// The parameter as a boolean; the default when absent, empty or no boolean.
bool queryParamAsBool(const webctx::Context& c, std::string_view name, bool def);
// The parameter as an RFC 3339 time with a zone; the default otherwise.
util::TimePoint queryParamAsTime(const webctx::Context& c, std::string_view name, util::TimePoint def);
// The parameter read as a formatted integer scan reads its first field
// (blanks skipped, sign, 0b/0o/0x or leading-0 octal, underscores between
// digits, the rest ignored); the default when absent, empty, without digits
// or out of the width.
int64_t queryParamAsInt64(const webctx::Context& c, std::string_view name, int64_t def);
uint8_t queryParamAsUint8(const webctx::Context& c, std::string_view name, uint8_t def);
// The scan itself, for a text.
std::optional<int64_t> scanInt64(std::string_view text);
std::optional<uint64_t> scanUint64(std::string_view text);
// The whole text as an integer literal of that scan (nothing before or
// after it), as ids in some paths are written: "0x1f" is 31.
std::optional<int64_t> parseInt64Literal(std::string_view text);

// prefix+"start" and prefix+"limit" as decimal integers (absent or not a
// number: 0; out of range: the nearest limit); none when the limit is
// below 1.
std::optional<domain::Pagination> loadPagination(const webctx::Context& c, std::string_view prefix);

// "resources/sensorapi/" + name decoded into the target; a missing file
// ("failed to retrieve %v: %w") or a bad one ("failed to decode %v: %w") is
// logged and raised.
void loadJSONResource(std::string_view name, vxjson::JSONValue& target);

// The path parameter "id" as a decimal 64-bit integer.
std::optional<int64_t> idParam(const webctx::Context& c, std::string_view name = "id");

// A configuration value that names a stored file: a non-zero integer, or
// the decimal text of one; anything else is 0.
int64_t storedFileID(const vxjson::JSONValue& v);

// The request's matched permission action ("" when none was stored).
std::string matchedAction(const webctx::Context& c);

// 200 with a record or a list of records as JSON in the request context's
// content type.
util::Status replyJSON(webctx::Context& c, int status, const vxjson::JSONValue& value);
template <class T>
util::Status replyRecord(webctx::Context& c, int status, const T& record) {
  return ctx::ReplyRecord(c, status, record);
}

}  // namespace tavrin::sensorapi::app
