// Configuration filtering: every proposed change to a sensor's exceptions or
// a policy's configuration is checked key by key against the parameter
// metadata (and, for log exporters, the exporter metadata), normalised to the
// type the metadata asks for, and split into accepted values, rejected values
// and one message per rejected key. Configurations read back pass through
// FilterFetchConfig, which does the same split without the change-only checks
// and hides every password value. The functions are pure: they read their
// arguments and return new maps.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::domain {

struct FilterResult {
  vxjson::JSONObject accepted;
  vxjson::JSONObject rejected;
  std::map<std::string, std::string> errors;  // key -> message, one per rejected key
};

// current: the configuration in force (nullptr: empty); changes: the
// proposal (nullptr: empty), a null value removing its key. validate turns on
// the change-only checks (interface validators, exporter names, read-only
// exporter fields); allow_null lets a null remove a key instead of failing
// the type check.
FilterResult filterConfig(const vxjson::JSONObject* current, const vxjson::JSONObject* changes,
                          const metadata::ConfigMetadata& md, const metadata::ExporterMetadata* exporters,
                          bool validate, bool allow_null);

// filterConfig with both switches off, then hidePasswords on accepted and
// rejected.
FilterResult FilterFetchConfig(const vxjson::JSONObject* current, const vxjson::JSONObject* fetched,
                               const metadata::ConfigMetadata& md, const metadata::ExporterMetadata* exporters);

// A copy in which every password value (by parameter metadata, else by
// exporter field) is true when set and the empty text when not (null, empty
// or the hash of the empty password).
vxjson::JSONObject hidePasswords(const vxjson::JSONObject& config, const metadata::ConfigMetadata& md,
                                 const metadata::ExporterMetadata* exporters);

// One exporter field's checks: (normalised value, message, error). A
// failure has a message (the validator's) or an error or both.
struct ExporterFieldCheck {
  vxjson::JSONValue value;
  std::string message;
  std::optional<util::Error> error;
  bool failed() const { return !message.empty() || error.has_value(); }
};
ExporterFieldCheck validateDynamicExporterField(const metadata::ExporterTypeField& field,
                                                const vxjson::JSONValue& value);

}  // namespace tavrin::domain
