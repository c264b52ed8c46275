// Locating and reading the configuration file, the general log level by name,
// and the file tests the start-up and the sensor link make on key files and
// sockets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::config {

// Directories searched after the working directory, VANTREL_CONFIG_ROOT and
// HOME, in this order.
inline const std::vector<std::string> defaultConfigSearchPath = {"/opt/morsk/etc", "/etc", "./configs"};

// Every place a configuration file of this name is looked for, in order. An
// absolute name is its only candidate.
std::vector<std::string> ConfigurationCandidates(std::string_view name);

// The first candidate that can be opened for reading, or
// "Failed to find configuration file in paths ..." naming all of them.
util::Result<std::string> findConfigurationFile(std::string_view name);

// Locates the file, reads it whole and hands its text to `decode`, which
// fills the caller's target (keys the target does not know are ignored there).
// Errors of each step are returned unchanged.
util::Status ReadJSONConfiguration(std::string_view name,
                                   const std::function<util::Status(std::string_view text)>& decode);
// The same, decoding into a JSON object (which takes the file's keys).
util::Status ReadJSONConfiguration(std::string_view name, vxjson::JSONObject& target);

// Sets the general log's level by name ("debug", "INFO", "Warn", "error",
// "off"); any other name changes nothing.
void SetLogLevel(std::string_view name);

// True when the file (symbolic links followed) grants any access to group or
// others: a private key must be readable by its owner alone. False when the
// file cannot be examined.
bool IsWorldReadable(const std::string& path);

// Whether the file can be opened for reading: the open's error, or success.
util::Status CanReadFile(const std::string& path);

// Whether something exists at the path (a final symbolic link is not
// followed). "No such file" and "not a directory" are false; any other
// failure (permission denied, for instance) counts as existing.
bool FileExists(const std::string& path);

// True exactly when the path itself (not what a link points to) is a
// unix-domain socket.
bool IsSocket(const std::string& path);

// Creates the file exclusively (it must not exist) with permission bits 0600
// and writes the bytes to it.
util::Status WriteNewFile(const std::string& path, std::string_view bytes);

}  // namespace tavrin::config
