// The reply shapes of the user-management handlers and the JSON writer they
// answer through (the request context's content type).
#pragma once

#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"

namespace tavrin::security::datastore::usermgmt::replies {

// Any JSON value through the request context's writer.
util::Status JSON(webctx::Context& c, int status, const vxjson::JSONValue& value);
// `ErrorResp`: the text in "message" and "title".
util::Status Error(webctx::Context& c, int status, std::string_view text);
// `HTTPErrorResp`: {"error": text}.
util::Status HTTPError(webctx::Context& c, int status, std::string_view text);
// `HTTPSuccessResp`: {"message": text}.
util::Status Success(webctx::Context& c, int status, std::string_view text);
// `HTTPErrorRespWithStatus`: {"message": text, "status": status}.
util::Status WithStatus(webctx::Context& c, int status, std::string_view text);
// `HTTPErrorRespWithUserID`: {"error": text, "authenticatedUserID": id}.
util::Status WithUserID(webctx::Context& c, int status, std::string_view text, std::string_view user_id);
// 500 "An error occurred. Check the application logs for details.".
util::Status Generic(webctx::Context& c);

}  // namespace tavrin::security::datastore::usermgmt::replies
