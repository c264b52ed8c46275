/*
 * Keeps the first decoding mismatch with the dotted path to it, and turns it into an error value
 * that carries the structured details as payload.
 */
#include "lib/vxjson/record.h"

#include <string>
#include <utility>

namespace tavrin::vxjson {

void DecodeContext::Mismatch(std::string got, std::string expected) {
  if (error_) return;
  std::string field;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i) field += '.';
    field += path_[i];
  }
  // The offset stays 0 until SetOffset supplies one.
  error_ = UnmarshalTypeError{std::move(expected), std::move(got), std::move(field), 0};
}

void DecodeContext::Mismatch(const JSONValue& got, std::string expected) {
  Mismatch(std::string(JSONKindName(got)), std::move(expected));
}

util::Error DecodeContext::Error() const {
  // Requires error() to be set, as an empty optional must not be dereferenced.
  const UnmarshalTypeError& e = *error_;
  std::string text =
      e.field.empty()
          ? util::Sprintf("json: cannot unmarshal %v into Go value of type %v", e.got, e.expected)
          : util::Sprintf("json: cannot unmarshal %v into Go struct field %v of type %v", e.got, e.field, e.expected);
  return util::Error::WithPayload(std::move(text), e);
}

}  // namespace tavrin::vxjson
