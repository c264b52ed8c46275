// What the handlers of one sensor's own writes share (configuration and
// package exceptions, files and bundles through the sensor paths): the
// audit record every changing route carries, and the package names a
// sensor accepts.
#pragma once

#include <set>
#include <string>

#include "lib/vxjson/value.h"
#include "lib/webctx/webctx.h"
#include "security/audit/builder.h"

namespace tavrin::sensorapi::app {

// The request's audit record; raised (answered 500 by the recovery
// middleware) when the route set-up left a changing request without one.
security::audit::RecordBuilder& auditRecordOf(webctx::Context& c);

// The package names a package switch of the sensor may use: its last known
// packages under their current names and, for a name "a:b:c" (not one of
// the maker's "vantrel:" packages), each of its tails "b:c" and "c".
std::set<std::string> KnownPackageNames(const vxjson::BoolMap& lastKnown);

}  // namespace tavrin::sensorapi::app
