/*
 * Converts typed properties to JSON or plain text and sets them from JSON. Writing starts from
 * Value(), so an unset property yields its shared default. Reading goes through ParseOne, then the
 * DecodeInto overload for the property's type, and the result lands in the property's own fields,
 * never in the shared default.
 */
#include "lib/settings/property.h"

#include <sstream>

#include "lib/logctl/logctl.h"
#include "lib/priv/priv.h"
#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/numparse.h"

namespace tavrin::settings {

namespace detail {

std::string TypeNameOf(const bool*) { return "BoolProp"; }
std::string TypeNameOf(const int64_t*) { return "Int64Prop"; }
std::string TypeNameOf(const std::string*) { return "StringProp"; }

}  // namespace detail

namespace {

template <class T>
std::string PropName() {
  // The null pointer is only a tag that picks the TypeNameOf overload; it is never dereferenced.
  return detail::TypeNameOf(static_cast<const T*>(nullptr));
}

// The payload repeats both names from the message, so a caller can inspect the mismatch without
// parsing text.
util::Error TypeMismatch(std::string_view got, std::string_view target) {
  return util::Error::WithPayload(util::Sprintf("cannot unmarshal %s into a value of type %s", got, target),
                                  vxjson::UnmarshalTypeError{std::string(target), std::string(got), "", 0});
}

// Reads exactly one JSON value from the bytes.
util::Result<vxjson::JSONValue> ParseOne(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  auto v = vxjson::ParseStream(in);
  if (!v) return v;
  char c;
  // Only JSON whitespace may remain in the stream. For `true x` the blank passes and 'x' turns the
  // result into an error.
  while (in.get(c)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return util::Fail(util::Sprintf("invalid character %q after top-level value", std::string(1, c)));
  }
  return v;
}

util::Status DecodeInto(const vxjson::JSONValue& v, bool& out) {
  if (auto* b = v.bool_if()) {
    out = *b;
    return util::Ok();
  }
  return util::Fail(TypeMismatch(vxjson::JSONKindName(v), "bool"));
}

util::Status DecodeInto(const vxjson::JSONValue& v, std::string& out) {
  if (auto* s = v.string_if()) {
    out = *s;
    return util::Ok();
  }
  return util::Fail(TypeMismatch(vxjson::JSONKindName(v), "string"));
}

util::Status DecodeInto(const vxjson::JSONValue& v, int64_t& out) {
  if (auto* n = v.number_if()) {
    auto i = vxjson::ParseInt64(*n);
    // The message carries the number's own text, since the kind alone would not show why this
    // number was refused.
    if (!i) return util::Fail(TypeMismatch("number " + *n, "int64"));
    out = *i;
    return util::Ok();
  }
  if (auto* i = v.int64_if()) {
    out = *i;
    return util::Ok();
  }
  return util::Fail(TypeMismatch(vxjson::JSONKindName(v), "int64"));
}

}  // namespace

// The string branch keeps its value out of the log. The other two log value_, the property's own
// field, which differs from the returned text while the shared default applies.
template <class T>
std::string Prop<T>::MarshalJSON() const {
  if constexpr (std::is_same_v<T, std::string>) {
    logctl::PropertySets.Devf("StringProp.MarshalJSON(%v)", "**REDACTED**");
    std::string out;
    vxjson::Writer w(out, {.trailing_newline = false});
    w.String(Value());
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    logctl::PropertySets.Devf("BoolProp.MarshalJSON(%v)", value_);
    return Value() ? "true" : "false";
  } else {
    logctl::PropertySets.Devf("Int64Prop.MarshalJSON(%v)", value_);
    return std::to_string(Value());
  }
}

template <class T>
util::Status Prop<T>::UnmarshalJSON(std::string_view bytes) {
  const std::string name = PropName<T>();
  // The trimmed view serves only the null test, so " null\n" counts as null; ParseOne still gets
  // the original bytes.
  std::string_view trimmed = bytes;
  while (!trimmed.empty() &&
         (trimmed.front() == ' ' || trimmed.front() == '\n' || trimmed.front() == '\t' || trimmed.front() == '\r'))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() &&
         (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\t' || trimmed.back() == '\r'))
    trimmed.remove_suffix(1);
  if (trimmed == "null") {
    logctl::PropertySets.Devf(logctl::FormatAt(name + ".UnmarshalJSON(nil)"));
    return util::Ok();
  }
  util::Status st;
  // Decoding fills a temporary, so a failed parse or a wrong type leaves value_ and hasValue_ as
  // they were.
  T decoded{};
  if (auto v = ParseOne(bytes); !v) {
    st = util::Fail(v.error());
  } else {
    st = DecodeInto(*v, decoded);
  }
  if (st) {
    value_ = std::move(decoded);
    // From here the value counts as explicit: it hides the shared default, and setValue ignores
    // later default writes.
    hasValue_ = true;
    logctl::PropertySets.Devf(logctl::FormatAt(name + ".UnmarshalJSON(%v) err: %v"), priv::ByteString(bytes), nullptr);
  } else {
    logctl::PropertySets.Devf(logctl::FormatAt(name + ".UnmarshalJSON(%v) err: %v"), priv::ByteString(bytes),
                              st.error());
  }
  return st;
}

// Unlike MarshalJSON, a string comes back bare, without quotes or escapes.
template <class T>
std::string Prop<T>::String() const {
  if constexpr (std::is_same_v<T, std::string>) {
    return Value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value() ? "true" : "false";
  } else {
    return std::to_string(Value());
  }
}

// The member templates are defined in this source file and the header declares these
// instantiations extern, so a further value type needs a line here as well as its own TypeNameOf
// and DecodeInto.
template class Prop<bool>;
template class Prop<std::string>;
template class Prop<int64_t>;

}  // namespace tavrin::settings
