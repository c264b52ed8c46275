// The records of an audit log file, read back line by line.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/vxjson/codec.h"

namespace tavrin::security::audit::testsupport {

// Each line that decodes as a JSON object, in file order; none when the
// file is missing.
inline std::vector<vxjson::JSONObject> ReadRecords(const std::filesystem::path& file) {
  std::vector<vxjson::JSONObject> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    vxjson::JSONObject o;
    if (vxjson::Decode(line, o)) out.push_back(o);
  }
  return out;
}

}  // namespace tavrin::security::audit::testsupport
