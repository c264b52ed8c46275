// Small helpers the Suricata files of the store share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/sql/value.h"

namespace tavrin::sensordb::suricata_detail {

// The IDs in decimal joined by ",", for an IN list (integers only ever
// reach the statement this way).
inline std::string JoinIDs(const std::vector<int64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// A file ID of 0 is stored as no file.
inline sql::Value FileIDValue(const std::optional<int64_t>& id) {
  return id && *id != 0 ? sql::Value(*id) : sql::Value();
}

}  // namespace tavrin::sensordb::suricata_detail
