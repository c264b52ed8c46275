// What the policy and group handlers share: the display of a stored
// configuration (password values only as set or not) and the reply of a
// change pushed to many sensors; and the test of a database constraint
// refusal, which the exporter-filter handlers use too.
#pragma once

#include <string>
#include <vector>

#include "lib/metadata/exporter.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/error.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensorapi::app {

// The accepted and the refused entries of the display filter merged: every
// entry is shown, passwords hidden.
vxjson::JSONObject displayedConfig(const vxjson::JSONObject& config, const metadata::ConfigMetadata& md,
                                   const metadata::ExporterMetadata* em);

// The reply of a configuration change pushed to many sensors.
struct deltaApplyResponseGroup {
  vxjson::JSONObject ConfigurationDelta = vxjson::JSONObject::New();
  std::vector<std::string> Deletions;
  vxjson::JSONObject PreviousValues = vxjson::JSONObject::New();
  template <class R = deltaApplyResponseGroup>
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("configuration.delta", &R::ConfigurationDelta),
                          Field("configuration.deletions", &R::Deletions, vxjson::OmitEmpty),
                          Field("configuration.old", &R::PreviousValues));
  }
};

// A unique or foreign-key refusal of either database.
bool isConstraintError(const util::Error& err);

}  // namespace tavrin::sensorapi::app
