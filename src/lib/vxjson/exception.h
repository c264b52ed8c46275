// Exceptions of the JSON model: three message templates of the runtime
// family (HTTP 500), each with an exception type of its own.
//
// Readers hand an exception back inside a util::Error (found again with
// AsException); the Must operations throw it with Raise.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxexception/vxexception.h"

namespace tavrin::vxjson {

using Exception = vxexception::Exception;

// A template of the exception package; every operation forwards to it.
class JSONException {
 public:
  explicit JSONException(vxexception::ExceptionBase base) : base_(base) {}

  vxexception::ExceptionType ExceptionType() const { return base_.ExceptionType(); }
  const std::string& Format() const { return base_.Format(); }
  int HTTPStatusCode() const { return base_.HTTPStatusCode(); }
  // Whether the exception (or the exception an error carries) was made from
  // this template.
  template <class V>
  bool IsInstance(const V& value) const {
    return base_.IsInstance(value);
  }
  const vxexception::ExceptionBase& Base() const { return base_; }

 private:
  vxexception::ExceptionBase base_;
};

// A plain error raised by a Must operation or a TriBool conversion.
class RaisedError : public std::exception {
 public:
  explicit RaisedError(util::Error e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return error_.Message().c_str(); }
  const util::Error& error() const { return error_; }

 private:
  util::Error error_;
};

// The templates, made once.
const JSONException& ErrUndefinedProp();   // "Cannot read property '%v' of object."
const JSONException& ErrTypeConversion();  // "Invalid type conversion. %v."
const JSONException& ErrNumberOverflow();  // "Overflow during type conversion to %v"

// An exception from a template: the argument list is [cause] when `arg` is
// the empty text, else [arg, cause]; arguments beyond the template's
// placeholders are appended as one list (" [a b]"), "<nil>" standing for no
// cause.
Exception NewException(const JSONException& base, std::string_view arg, const std::optional<util::Error>& cause);

// The exception carried by an error, or nullptr.
const Exception* AsException(const util::Error& e);

// Throws: the exception the error carries, or else a RaisedError.
[[noreturn]] void Raise(const util::Error& e);

}  // namespace tavrin::vxjson
