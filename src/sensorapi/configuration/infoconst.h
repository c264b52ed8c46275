// Keys of a sensor's system information ("/api/system/status/information")
// that the configuration manager reads.
#pragma once

#include <string_view>

#include "lib/vxjson/value.h"

namespace tavrin::sensorapi::configuration::infoconst {

inline constexpr std::string_view OSVersion = "os.version";
inline constexpr std::string_view OSName = "os.name";
inline constexpr std::string_view UID = "uid";
inline constexpr std::string_view PlatformType = "platform.type";
// The development build of the sensor operating system.
inline constexpr std::string_view DevelopmentOSName = "PexTarDev";
inline constexpr std::string_view InformationPath = "/api/system/status/information";

// The base of every stored sensor information record: the seven keys that
// are always present, empty when the sensor does not report them. A
// record is a copy of it with the sensor's keys laid over.
const vxjson::JSONObject& InfoBase();

}  // namespace tavrin::sensorapi::configuration::infoconst
