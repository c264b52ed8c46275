// The INI reader used for bundle manifests: "[section]" lines, "key = value"
// lines and ";" comments.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "lib/util/error.h"
#include "lib/vxjson/value.h"

namespace tavrin::config {

inline const util::Error ErrInvalidINI = util::Error::Sentinel("invalid ini format");

struct INISection {
  std::string Name;                               // JSON key "name"
  std::map<std::string, std::string> Properties;  // JSON key "parameters"

  // The stored value (even an empty one), or `def` when the key is absent.
  std::string GetPropertyOrDefault(std::string_view key, std::string_view def) const;

  // {"name": ..., "parameters": {key: value, ...}}
  vxjson::JSONObject ToJSON() const;
};

// Reads the stream whole. A key line before any section, or a "[" line
// without "]", fails with ErrInvalidINI; a repeated section continues the
// earlier one and a repeated key replaces the earlier value.
util::Result<std::map<std::string, INISection>> ReadINI(std::istream& in);

}  // namespace tavrin::config
