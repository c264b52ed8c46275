/*
 * Reads integers out of an AttributeMap and converts the map to and from its SQL column form.
 */
#include "lib/vxjson/attributes.h"

#include "lib/vxjson/numparse.h"

namespace tavrin::vxjson {

std::pair<int64_t, bool> AttributeMap::Int64(std::string_view key) const {
  const JSONValue* v = Find(key);
  if (!v) return {0, false};
  if (auto* i = v->int64_if()) return {*i, true};
  if (auto* n = v->number_if()) {
    // Numeric text such as "7.5" does not parse as an integer and falls through to {0, false}.
    if (auto p = ParseInt64(*n)) return {*p, true};
  }
  return {0, false};
}

util::Result<std::string> Value(const AttributeMap& m) {
  EncodeOptions opts;
  opts.escape_html = true;
  opts.trailing_newline = false;
  return Encode(JSONValue(static_cast<const JSONObject&>(m)), opts);
}

util::Status Scan(AttributeMap& m, const ColumnValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return util::Ok();
  if (auto* s = std::get_if<std::string>(&v)) {
    if (s->empty()) return util::Ok();
    // Bound as the base class to reach the JSONObject overload of Decode, which merges into
    // existing entries.
    JSONObject& o = m;
    if (o.IsAbsent()) o = JSONObject::New();
    return Decode(*s, o);
  }
  return util::Fail("Incompatible type for AttributeMap");
}

}  // namespace tavrin::vxjson
