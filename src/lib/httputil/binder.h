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
  // parameters after it) is decoded with Decode(std::string_view, T&): the
  // value model's own types, records with JSONFields(), or an overload
  // found next to T. Only the body is bound.
  template <class T>
  util::Status Bind(T& target, webctx::Context& c) const {
    return BindBody(
        c,
        [&target](std::string_view body) {
          using vxjson::Decode;
          return Decode(body, target);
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

}  // namespace tavrin::httputil
