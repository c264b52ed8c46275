/*
 * Keeps header fields in one vector scanned from the front, which preserves the order added and
 * allows repeated names. Names take canonical form on the way in, while lookup and removal fold
 * letter case, so callers may spell a name either way.
 */
#include "lib/util/headers.h"

#include <algorithm>

#include "lib/util/text.h"

namespace tavrin::util {

Headers::Headers(std::initializer_list<Field> fields) {
  for (const auto& [k, v] : fields) Add(k, v);
}

// The view points into the stored string, so it holds only until the fields next change.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

std::string Headers::Value(std::string_view name) const { return std::string(Get(name).value_or("")); }

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Dropping the old values first means a replaced field moves to the end.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Most names arrive canonical already (constants, names read back from
  // another map): they are copied as they are.
  if (IsCanonicalHeaderKey(name))
    fields_.emplace_back(std::string(name), std::string(value));
  else
    fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace tavrin::util
