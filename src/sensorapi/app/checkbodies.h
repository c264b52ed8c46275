// The bodies of the checks a configuration form runs before it saves,
// alike for a policy and for one sensor: a password candidate for one
// parameter, and proposed values with the refusal text of each.
#pragma once

#include <map>
#include <string>

#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::sensorapi::app {

struct pwCheckParms {
  std::string PropName;
  std::string Password;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("propName", &pwCheckParms::PropName), Field("password", &pwCheckParms::Password));
  }
};

// "config" left out or null: no values.
struct cfgValidationRequest {
  vxjson::JSONObject Config;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("config", &cfgValidationRequest::Config));
  }
};

// "errors" left out when there is none: a valid proposal answers {}.
struct cfgValidationResponse {
  std::map<std::string, std::string> Errors;
  static constexpr auto JSONFields() {
    using vxjson::Field;
    return vxjson::Fields(Field("errors", &cfgValidationResponse::Errors, vxjson::OmitEmpty));
  }
};

}  // namespace tavrin::sensorapi::app
