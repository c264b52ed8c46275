// The audit middleware of the web shell: every request that can change
// something (any method but GET, HEAD and OPTIONS, and every request to
// "/tavrin/v1/audit/logs" and "/tavrin/v1/nginx-auth-provider") leaves exactly
// one record, whose outcome follows the final HTTP status. Routes and
// handlers refine the record through RecordBuilderOf. Installed after the
// session middleware, whose identity names the actor.
#pragma once

#include <memory>

#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"
#include "security/audit/logger.h"

namespace tavrin::security::audit {

// Whether the request is audited.
bool Audited(const webctx::Context& c);

// Writes through the shared logger as it is when each request ends.
webctx::Middleware Middleware();
// Writes through the given logger.
webctx::Middleware Middleware(std::shared_ptr<Logger> logger);

// Route middleware that presets the action type of the request's record
// before the handler (which may still refine it). A request without a
// record (GET, HEAD, OPTIONS) passes untouched.
webctx::Middleware SetActionType(ActionType type);

}  // namespace tavrin::security::audit
