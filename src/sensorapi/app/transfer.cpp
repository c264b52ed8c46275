#include "sensorapi/app/transfer.h"

#include <cerrno>

#include "lib/fileapi/fileapi.h"
#include "security/audit/builder.h"

namespace tavrin::sensorapi::app {

bool IsNoSpace(const util::Error& e) {
  for (const auto& cause : e.Causes())
    if (IsNoSpace(cause)) return true;
  // With its causes searched, the first payload found is the node's own.
  const auto* p = e.As<fileapi::PathError>();
  return p && p->Errno == ENOSPC;
}

void SetAuditType(webctx::Context& c, security::audit::ActionType t) {
  if (auto* b = security::audit::RecordBuilderOf(c)) b->ActionType(t);
}

}  // namespace tavrin::sensorapi::app
