// The request-body binder the web server uses for every handler: JSON bodies
// are decoded with numbers kept exact and answered with 400 replies that say
// what was wrong; other bodies go to a fallback binder.
#pragma once

#include <any>
#include <functional>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/webctx.h"

namespace tavrin::httputil {

// Binds a body that is not JSON. `target` holds a pointer to the value to
// fill (T* for Bind<T>).
using FallbackBinder = std::function<util::Status(const std::any& target, webctx::Context& c)>;

// The framework's own answer for content types nobody binds: 415.
util::Status DefaultBind(const std::any& target, webctx::Context& c);

class Binder {
 public:
  Binder() = default;
  explicit Binder(FallbackBinder fallback) : fallback_(std::move(fallback)) {}

  // Fills `target` from the request body. JSON ("application/json", any
  // parameters after it) is decoded with DecodeWhole(std::string_view, T&):
  // the value model's own types, records with JSONFields(), or an overload
  // found next to T; the body is one JSON value, so anything but white
  // space after it is a syntax error. Only the body is bound.
  //
  // A failure carries a webctx::HTTPError (found with As<HTTPError>(), for
  // the framework's error handler) and its Message() is the reply's text
  // alone, so that a handler can log it or answer with it.
  template <class T>
  util::Status Bind(T& target, webctx::Context& c) const {
    return BindBody(
        c,
        [&target](std::string_view body) {
          using vxjson::DecodeWhole;
          return DecodeWhole(body, target);
        },
        std::any(&target));
  }

  // The body of Bind with the decoding handed in.
  util::Status BindBody(webctx::Context& c, const std::function<util::Status(std::string_view)>& decode,
                        const std::any& target) const;

  const FallbackBinder& fallback() const { return fallback_; }

 private:
  FallbackBinder fallback_;
};

// The server's one request binder, without a fallback: every handler that
// takes a JSON body binds it here, and a body of another type is 415.
const Binder& RequestBinder();

// RequestBinder().Bind(target, c).
template <class T>
util::Status BindJSON(webctx::Context& c, T& target) {
  return RequestBinder().Bind(target, c);
}

// Whether the request has no body at all: no declared length (or 0) and
// not sent in chunks.
bool DeclaresNoBody(const webctx::Context& c);

// The text of a binding failure: the HTTP error's message when it carries
// one, else the error's own text.
std::string BindErrorText(const util::Error& err);

}  // namespace tavrin::httputil
