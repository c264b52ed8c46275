// What the routes that move whole files (offline images, server backups)
// share: the audit type that their changing handlers set as their first
// step. (A full disk is told by util::ErrNoSpace on a failure's chain.)
#pragma once

#include "lib/util/error.h"
#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"

namespace tavrin::sensorapi::app {

// The action type of the request's audit record (none: not audited).
void SetAuditType(webctx::Context& c, security::audit::ActionType t);

}  // namespace tavrin::sensorapi::app
