// The one header map of the tree: HTTP header fields in the order added,
// names in canonical form ("x-api-key" -> "X-Api-Key") and compared without
// letter case. The web context, the outbound client and its users keep their
// headers in it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::util {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // The first value of the field, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of the field, or "" when it is absent.
  std::string Value(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  // Room for n fields without growing (a reply's usual count, say).
  void Reserve(size_t n) { fields_.reserve(n); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tavrin::util
