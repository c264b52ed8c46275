/*
 * Keeps the JSON model's three message templates and moves exceptions between returned errors and
 * throws. Each template is a function-local static built on first call, so another file's static
 * initialiser can use it before this file's own have run. NewException fills a template, and Raise
 * relies on AsException to choose what it throws.
 */
#include "lib/vxjson/exception.h"

namespace tavrin::vxjson {

const JSONException& ErrUndefinedProp() {
  static const JSONException t(vxexception::NewBase(vxexception::Runtime, "Cannot read property '%v' of object."));
  return t;
}
const JSONException& ErrTypeConversion() {
  static const JSONException t(vxexception::NewBase(vxexception::Runtime, "Invalid type conversion. %v."));
  return t;
}
const JSONException& ErrNumberOverflow() {
  static const JSONException t(vxexception::NewBase(vxexception::Runtime, "Overflow during type conversion to %v"));
  return t;
}

namespace {
// The templates exist from start-up on, as the exception package's own do.
[[maybe_unused]] const bool templates_made = (ErrUndefinedProp(), ErrTypeConversion(), ErrNumberOverflow(), true);
}  // namespace

Exception NewException(const JSONException& base, std::string_view arg, const std::optional<util::Error>& cause) {
  return vxexception::NewException(base.Base(), std::string(arg), cause);
}

const Exception* AsException(const util::Error& e) { return e.As<Exception>(); }

void Raise(const util::Error& e) {
  // A plain error yields null here and leaves wrapped in RaisedError below.
  if (const Exception* ex = AsException(e)) vxexception::Raise(*ex);
  throw RaisedError(e);
}

}  // namespace tavrin::vxjson
