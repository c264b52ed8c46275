// Exceptions of the JSON model: three message templates (undefined property,
// type conversion, number overflow), all of the runtime family (HTTP 500).
//
// Readers hand an exception back inside a util::Error (found again with
// AsException); the Must operations throw it with Raise.
//
// This is a small local form of the typed exceptions: a template knows its
// format and status, an exception its message, template and cause. It keeps
// the message rules of the exception package (placeholder count, extra
// arguments appended as a list) so that texts do not change when the JSON
// model moves onto that package.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/error.h"

namespace tavrin::vxjson {

class Exception;

// A message template with a type of its own.
class JSONException {
 public:
  JSONException(std::string format, int http_status = 500);

  const std::string& Format() const { return format_; }
  int HTTPStatusCode() const { return http_status_; }
  int ArgCount() const { return arg_count_; }
  int64_t Id() const { return id_; }

  // Whether the exception (or the exception carried by the error) was made
  // from this template.
  bool IsInstance(const Exception& e) const;
  bool IsInstance(const util::Error& e) const;

 private:
  std::string format_;
  int http_status_;
  int arg_count_;
  int64_t id_;
};

// A raised or returned exception: the formatted message, its template and
// an optional cause (kept for diagnostics).
class Exception : public std::exception {
 public:
  Exception(const JSONException* base, std::string message, std::optional<util::Error> cause)
      : base_(base), message_(std::move(message)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Error() const { return message_; }
  int HTTPStatusCode() const { return base_ ? base_->HTTPStatusCode() : 500; }
  const JSONException* Base() const { return base_; }
  const std::optional<util::Error>& Cause() const { return cause_; }

  // The exception as an error value (the cause stays on the chain).
  util::Error AsError() const;

 private:
  const JSONException* base_;
  std::string message_;
  std::optional<util::Error> cause_;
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

// The exception carried by an error made here, or nullptr.
const Exception* AsException(const util::Error& e);

// Throws: the exception the error carries, or else a RaisedError.
[[noreturn]] void Raise(const util::Error& e);

}  // namespace tavrin::vxjson
