// Keys of a sensor's system information ("/api/system/status/information")
// that the configuration manager reads.
#pragma once

#include <string_view>

namespace tavrin::sensorapi::configuration::infoconst {

inline constexpr std::string_view OSVersion = "os.version";
inline constexpr std::string_view OSName = "os.name";
inline constexpr std::string_view UID = "uid";
inline constexpr std::string_view PlatformType = "platform.type";
// The development build of the sensor operating system.
inline constexpr std::string_view DevelopmentOSName = "PexTarDev";
inline constexpr std::string_view InformationPath = "/api/system/status/information";

}  // namespace tavrin::sensorapi::configuration::infoconst
