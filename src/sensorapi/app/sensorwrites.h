// What the handlers of one sensor's own writes share (configuration and
// package exceptions, files and bundles through the sensor paths): the
// audit record every changing route carries, and the package names a
// sensor accepts.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "lib/util/error.h"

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

// A name the file store may keep for a sensor's file: 1 to 255 bytes, no
// "/", backslash, ".." or control character.
bool IsStorableFileName(std::string_view name);

// The property a sensor path names, from the request's whole path (which
// holds the path's marker exactly once), or the refusal's text: an input
// file ("input-file-id.<name>"), a CA bundle ("ca-bundle-file-id.<name>"),
// a Suricata resource (its property).
util::Result<std::string> inputFileProperty(std::string_view path);
util::Result<std::string> caBundleFileProperty(std::string_view path);
util::Result<std::string> suricataResourceProperty(std::string_view path);

}  // namespace tavrin::sensorapi::app
