// The built-in tables that are data, not code: read once, on first use, from
// the embedded resources under "resources/metadata/". A table that is
// missing or malformed is a broken build: it is logged and raised
// (BrokenTableError), which stops the process at start.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/error.h"

namespace tavrin::metadata::tables {

class BrokenTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kResourceDir = "resources/metadata/";
inline constexpr std::string_view kSensorAPIDir = "resources/sensorapi/";

using Pair = std::pair<std::string, std::string>;

// bro.pkgs.vantrel.<package>.loaded keys (23) of the advanced-Suricata
// releases.
const std::vector<std::string>& AdvancedSuricataPackageKeys();
// Parameter key renames (old, new), in the order they are applied (25).
const std::vector<Pair>& NameChanges();
// Package renames (old, new), names of the form vantrel:<package> (6).
const std::vector<Pair>& PkgNameChanges();

// The bytes of an embedded resource by its full path, or the error
// "no such file %v: %w".
util::Result<std::string_view> Resource(std::string_view path);
// The bytes of "resources/sensorapi/" + name.
util::Result<std::string_view> SensorAPIResource(std::string_view name);

}  // namespace tavrin::metadata::tables
