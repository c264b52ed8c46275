// What the routes that move whole files (offline images, server backups)
// share: the full-disk test of a failure, and the audit type that their
// changing handlers set as their first step.
#pragma once

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"

namespace tavrin::sensorapi::app {

// Whether a file operation on the chain (wrapped or joined) failed with
// "no space left on device".
bool IsNoSpace(const util::Error& e);

// The action type of the request's audit record (none: not audited).
void SetAuditType(webctx::Context& c, security::audit::ActionType t);

}  // namespace tavrin::sensorapi::app
