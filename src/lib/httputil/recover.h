// The recovery middleware at the front of the web server: a request whose
// handler throws never takes the process down. A thrown Exception answers
// with its type's status and {"message": ...}; a thrown HTTPError with its
// code and message; anything else is logged with the stack and answered by
// the framework's error handler (500).
#pragma once

#include "lib/webctx/webctx.h"

namespace tavrin::httputil {

struct RecoverConfig {
  // When it answers true the request passes unguarded; empty never skips.
  webctx::Skipper Skipper = webctx::DefaultSkipper;

  // The guarded form of next.
  webctx::Handler Handler(webctx::Handler next) const;
  webctx::Middleware Middleware() const;
  // Runs next and answers whatever it throws; a caught throw gives success
  // so that the framework's error handler does not answer a second time.
  util::Status ProcessRecovery(webctx::Context& c, const webctx::Handler& next) const;
};

inline const RecoverConfig DefaultRecoverConfig{};

}  // namespace tavrin::httputil
