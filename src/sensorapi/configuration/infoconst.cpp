/*
 * Builds the base information record once, on the first call, and gives every caller a reference
 * to that same constant object.
 */
#include "sensorapi/configuration/infoconst.h"

namespace tavrin::sensorapi::configuration::infoconst {

const vxjson::JSONObject& InfoBase() {
  static const vxjson::JSONObject base{
      {"network.address.v4", ""}, {"network.address.v6", ""}, {"network.address.mac", ""}, {"os.name", ""},
      {"os.version", ""},         {"platform", ""},           {"platform.type", ""},
  };
  return base;
}

}  // namespace tavrin::sensorapi::configuration::infoconst
