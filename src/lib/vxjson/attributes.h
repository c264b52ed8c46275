// AttributeMap: free-form metadata kept beside a file deployed to a sensor
// (for example the counts "rules-loaded" and "rules-failed"), stored in an
// SQL column as compact JSON with HTML-sensitive characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/util/error.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

class AttributeMap : public JSONObject {
 public:
  using JSONObject::JSONObject;
  AttributeMap() = default;
  explicit AttributeMap(JSONObject o) : JSONObject(std::move(o)) {}

  // Same keys with values of the same kind and content ("1" as numeric text
  // and int64 1 differ).
  bool Equals(const AttributeMap& other) const { return JSONObject::operator==(other); }

  // The value as an integer: numeric text in base 10 or an int64; anything
  // else (missing, null, float, text, boolean, bad numeric text) gives 0, false.
  std::pair<int64_t, bool> Int64(std::string_view key) const;
};

// Compact JSON, keys sorted, no final newline, "<", ">", "&" escaped.
util::Result<std::string> Value(const AttributeMap& m);
// NULL or "" leave the map as it is; a text is decoded into it (existing
// entries stay unless the text has their key); anything else is
// "Incompatible type for AttributeMap".
util::Status Scan(AttributeMap& m, const ColumnValue& v);

}  // namespace tavrin::vxjson
