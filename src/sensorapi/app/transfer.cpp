/*
 * Sets the action type on the request's audit record builder, if there is one.
 */
#include "sensorapi/app/transfer.h"

#include "security/audit/builder.h"

namespace tavrin::sensorapi::app {

void SetAuditType(webctx::Context& c, security::audit::ActionType t) {
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(t);
}

}  // namespace tavrin::sensorapi::app
