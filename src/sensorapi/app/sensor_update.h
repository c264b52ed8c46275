// What the sensor-update and upgrade-schedule handlers share: their body
// binding, the audit type they set, and the shared flag.
#pragma once

#include <string_view>

#include "domain/errors.h"
#include "lib/httputil/binder.h"
#include "lib/logctl/logctl.h"
#include "lib/sql/sql.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/record.h"
#include "lib/webctx/webctx.h"
#include "security/audit/actiontype.h"
#include "sensorapi/app/helpers.h"

namespace tavrin::sensorapi::app {

// The audit record's type, set before anything can refuse the request, so
// that a refused change is audited as the change it tried.
void setAuditType(webctx::Context& c, security::audit::ActionType t);

// A store's "not found", in either of the forms its reads report it.
inline bool isNotFound(const util::Error& e) { return e.Is(domain::ErrNotFound) || e.Is(sql::ErrNoRows); }

// Whether the admitting action is `action` (the sharing form of a guard).
inline bool admittedBy(const webctx::Context& c, std::string_view action) { return matchedAction(c) == action; }

// Binds a JSON body into the target through the server's binder, except
// that a request without a body leaves the target as it is (an empty list,
// a record of zeros); a body of another content type, or one that does not
// decode, is logged and answered 400 "Unable to deserialize request data".
template <class T>
bool bindRouteBody(webctx::Context& c, T& target, util::Status& reply) {
  if (httputil::DeclaresNoBody(c)) return true;
  if (auto st = httputil::BindJSON(c, target); !st) {
    logctl::Warnf("Failed to deserialize request data: %v", st.error());
    reply = refuseBody(c, st.error());
    return false;
  }
  return true;
}

}  // namespace tavrin::sensorapi::app
