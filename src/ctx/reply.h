// The JSON replies of the API handlers: written through the request's
// context (its content type and pretty-printing), or with the default JSON
// type outside the context middleware; records encoded by their codecs.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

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

// JSON text already encoded, in the context's content type.
util::Status ReplyJSONText(webctx::Context& c, int status, std::string_view json);

// Whether the request's context asks for pretty-printed JSON.
inline bool PrettyJSON(const webctx::Context& c) {
  const auto* cc = From(c);
  return cc && cc->GetPrettyPrintJSON();
}

// The text ReplyRecord sends for a record (one that is not a JSON value):
// its value-model form, written by its codec without building the value.
// For a handler that keeps the text of a reply that seldom changes.
template <class T>
util::Result<std::string> RecordText(const T& record, bool pretty) {
  vxjson::EncodeOptions opts;
  opts.pretty = pretty;
  opts.value_form = true;
  std::string bytes;
  vxjson::Writer w(bytes, opts);
  vxjson::Codec<T>::Encode(w, record);
  if (!w.ok()) return std::unexpected(*w.error());
  w.Finish();
  return bytes;
}

// The record in its value-model form (the bytes of ReplyJSON of
// vxjson::ToJSON(record): keys sorted), written by its codec straight to
// text without building the value.
template <class T>
util::Status ReplyRecord(webctx::Context& c, int status, const T& record) {
  if constexpr (std::is_convertible_v<const T&, vxjson::JSONValue>) {
    return ReplyJSON(c, status, vxjson::JSONValue(record));
  } else {
    auto bytes = RecordText(record, PrettyJSON(c));
    if (!bytes) return ReplyEncodeFailure(c, bytes.error());
    return ReplyJSONText(c, status, *bytes);
  }
}

// The record written by its codec straight to text, members in their
// declared order (ReplyRecord sorts them, as the value model does): the
// form for records whose documented order is their declared one.
template <class T>
util::Status ReplyRecordInOrder(webctx::Context& c, int status, const T& record) {
  const auto* cc = From(c);
  auto bytes = vxjson::Encode(record, cc && cc->GetPrettyPrintJSON());
  if (!bytes) return ReplyEncodeFailure(c, bytes.error());
  return ReplyJSONText(c, status, *bytes);
}

}  // namespace tavrin::ctx
