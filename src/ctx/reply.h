// The JSON replies of the API handlers: written through the request's
// context (its content type and pretty-printing), or with the default JSON
// type outside the context middleware; records encoded by their codecs.
#pragma once

#include "ctx/ctx.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"

namespace tavrin::ctx {

// An unencodable value is logged and answered 500 with the generic error.
util::Status ReplyJSON(webctx::Context& c, int status, const vxjson::JSONValue& value);
// The reply to a record that did not encode: logged, 500 with the generic error.
util::Status ReplyEncodeFailure(webctx::Context& c, const util::Error& err);

template <class T>
util::Status ReplyRecord(webctx::Context& c, int status, const T& record) {
  auto v = vxjson::ToJSON(record);
  if (!v) return ReplyEncodeFailure(c, v.error());
  return ReplyJSON(c, status, *v);
}

}  // namespace tavrin::ctx
