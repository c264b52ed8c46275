/*
 * Builds the small JSON bodies of the user-management replies and sends each with its HTTP status.
 * Error and Generic answer through httputil, the others through JSON.
 */
#include "security/datastore/usermgmt/replies.h"

#include "ctx/ctx.h"
#include "lib/httputil/httputil.h"
#include "lib/vxjson/codec.h"

namespace tavrin::security::datastore::usermgmt::replies {

using vxjson::JSONObject;
using vxjson::JSONValue;

// Without a request context of its own kind, the value is encoded here and sent with the default
// JSON content type. Encoding comes before sending, so a value that can't be encoded yields a
// plain 500.
util::Status JSON(webctx::Context& c, int status, const JSONValue& value) {
  if (auto* cc = ctx::From(c)) return cc->JSON(status, value);
  auto bytes = vxjson::Encode(value);
  if (!bytes) return httputil::InternalServerError(c, httputil::kCheckLogsMessage);
  return c.Blob(status, ctx::DefaultJSONContentType(), *bytes);
}

util::Status Error(webctx::Context& c, int status, std::string_view text) {
  return httputil::HTTPMessage(c, status, text);
}

util::Status HTTPError(webctx::Context& c, int status, std::string_view text) {
  return JSON(c, status, JSONObject{{"error", JSONValue(text)}});
}

util::Status Success(webctx::Context& c, int status, std::string_view text) {
  return JSON(c, status, JSONObject{{"message", JSONValue(text)}});
}

// The status goes out twice: 404 is both the HTTP status and the number in "status".
util::Status WithStatus(webctx::Context& c, int status, std::string_view text) {
  return JSON(c, status, JSONObject{{"message", JSONValue(text)}, {"status", JSONValue(status)}});
}

util::Status WithUserID(webctx::Context& c, int status, std::string_view text, std::string_view user_id) {
  return JSON(c, status, JSONObject{{"error", JSONValue(text)}, {"authenticatedUserID", JSONValue(user_id)}});
}

util::Status Generic(webctx::Context& c) { return Error(c, 500, httputil::kCheckLogsMessage); }

}  // namespace tavrin::security::datastore::usermgmt::replies
