// The JSON Schema (in Swagger 2.0's dialect) of the values record.h encodes,
// read from the records' own tables, so a document built from it cannot
// drift from what the codecs write and read:
//
//   vxjson::SchemaSet set;
//   JSONObject body = set.Of<domain::Tag>();   // {"$ref": "#/definitions/domain.Tag"}
//   set.Definitions();                         // "domain.Tag" and every record it holds
//
// A record's definition is named after the innermost namespace and the type
// ("domain.Tag"; a second type of the same name takes one namespace more).
// It lists its members by JSON key (Inline members' keys in their place),
// each with the member type's schema and, from the record's JSONDocs()
// (lib/vxjson/fielddoc.h), its description and example. The record's
// ValidationRules() (lib/validate) give "required" (a Required rule) and the
// bounds of Min/Max rules: what a client must send. The members the encoder
// always writes (not left out when empty) are "x-always-present": what a
// reader always finds. Members the encoder may write as null (an absent
// optional, a list written as null when empty, a tri-state boolean) carry
// "x-nullable".
//
// Types with a codec of their own describe themselves with a function found
// by argument-dependent lookup, `JSONObject DescribeJSON(SchemaSet&, const T*)`;
// any other such type has the empty schema (any value).
//
// Only the documentation calls this; nothing here runs when encoding.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/util/duration.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/attributes.h"
#include "lib/vxjson/describer.h"
#include "lib/vxjson/fielddoc.h"
#include "lib/vxjson/record.h"
#include "lib/vxjson/value.h"

namespace tavrin::vxjson {

class SchemaSet;

namespace describe_detail {

// "tavrin::domain::Tag" for domain::Tag, from the compiler's name of this
// function.
std::string_view ParseQualifiedName(std::string_view pretty);
template <class T>
std::string_view QualifiedName() {
  return ParseQualifiedName(__PRETTY_FUNCTION__);
}

template <class T>
concept HasDocs = requires { T::JSONDocs(); };
template <class T>
concept HasRules = requires { T::ValidationRules(); };
template <class T>
concept DescribesItself = requires(SchemaSet& s, const T* p) {
  { DescribeJSON(s, p) } -> std::convertible_to<JSONObject>;
};

// What a record's table contributes to its definition.
struct Members {
  JSONObject properties = JSONObject::New();
  std::vector<std::string> always;  // written whatever the value
};

JSONObject Scalar(std::string_view type, std::string_view format = "");
// The schema with "x-nullable"; a reference is wrapped in "allOf" (Swagger
// reads nothing beside "$ref").
JSONObject Nullable(JSONObject schema);
// The member's schema with its description and example (the example's text
// read as the member's type).
JSONObject Documented(JSONObject schema, std::string_view description, std::string_view example);
// A rule's check ("required", "min=3", "max=64") applied to the definition.
void ApplyCheck(JSONObject& definition, std::string_view key, std::string_view tag);

}  // namespace describe_detail

class SchemaSet {
 public:
  template <class T>
  JSONObject Of();

  // The record definition `schema` refers to with the rules of the keys in
  // `skip` left out, as a definition of its own named after the keys
  // ("domain.Policy-without-id"); `schema` itself when it refers to no
  // record with rules or none of them is skipped.
  JSONObject Without(const JSONObject& schema, const std::vector<std::string_view>& skip);

  // The reference to a definition a type's own DescribeJSON makes, stored
  // under the name the first time.
  JSONObject Named(const std::string& name, JSONObject definition);

  // Descriptions kept apart from their records (TypeDocs), read by the
  // definitions made after.
  void AddDocs(const std::vector<TypeDocs>& docs);

  // Every definition described so far, by name.
  const std::map<std::string, JSONObject>& Definitions() const { return definitions_; }
  // What the records' JSONDocs() name that is no member of theirs
  // ("domain.Tag: no member \"nmae\""), and examples that are no value of
  // their member's type.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  template <class T>
  void CollectMembers(describe_detail::Members& out);
  template <class T>
  JSONObject Define();

  // The definition's name for the qualified C++ name, and whether it was
  // already claimed by that type.
  std::pair<std::string, bool> Claim(std::string_view qualified);
  void Store(const std::string& name, JSONObject definition) { definitions_[name] = std::move(definition); }
  // The definition before its rules, and the rules' checks (key, tag), for
  // Without.
  void KeepRules(const std::string& name, const JSONObject& bare, std::vector<std::pair<std::string, std::string>> checks);
  void Problem(std::string text) { problems_.push_back(std::move(text)); }
  // The table's descriptions and examples applied to the members.
  void ApplyDocs(const std::string& name, JSONObject& properties, const FieldDoc* docs, size_t count);

  std::map<std::string, JSONObject> definitions_;
  std::map<std::string, std::string, std::less<>> names_;  // qualified -> definition
  std::map<std::string, std::string> owners_;              // definition -> qualified
  std::vector<std::string> problems_;
  struct Ruled {
    std::string bare;  // the definition's JSON text before its rules
    std::vector<std::pair<std::string, std::string>> checks;
  };
  std::map<std::string, Ruled> ruled_;
  std::map<std::string, std::vector<FieldDoc>, std::less<>> external_;  // by qualified name
};

// The descriptions of T's members kept apart from it (fielddoc.h).
template <class T>
TypeDocs DocsOf(std::initializer_list<FieldDoc> docs) {
  return {describe_detail::QualifiedName<T>(), std::vector<FieldDoc>(docs)};
}

template <class T>
JSONObject SchemaSet::Of() {
  using namespace describe_detail;
  using record_detail::IsOptional;
  using record_detail::IsStringMap;
  using record_detail::IsVector;
  if constexpr (DescribesItself<T>) {
    return DescribeJSON(*this, static_cast<const T*>(nullptr));
  } else if constexpr (Record<T>) {
    return Define<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Scalar("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return Scalar("boolean");
  } else if constexpr (std::is_same_v<T, TriBool>) {
    return Nullable(Scalar("boolean"));
  } else if constexpr (std::is_integral_v<T>) {
    JSONObject s = Scalar("integer", sizeof(T) > 4 ? "int64" : "int32");
    if constexpr (std::is_unsigned_v<T>) s.Set("minimum", JSONValue(int64_t{0}));
    return s;
  } else if constexpr (std::is_floating_point_v<T>) {
    return Scalar("number", "double");
  } else if constexpr (std::is_same_v<T, util::TimePoint>) {
    return Scalar("string", "date-time");
  } else if constexpr (std::is_same_v<T, util::Duration>) {
    JSONObject s = Scalar("string");
    s.Set("description", JSONValue("a duration: a number and its unit, as \"1h30m0s\" or \"7d\""));
    return s;
  } else if constexpr (IsOptional<T>::value) {
    return Nullable(Of<typename T::value_type>());
  } else if constexpr (IsVector<T>::value) {
    JSONObject s = Scalar("array");
    s.Set("items", JSONValue(Of<typename T::value_type>()));
    return s;
  } else if constexpr (IsStringMap<T>::value) {
    JSONObject s = Scalar("object");
    s.Set("additionalProperties", JSONValue(Of<typename T::mapped_type>()));
    return s;
  } else if constexpr (std::is_same_v<T, BoolMap>) {
    JSONObject s = Scalar("object");
    s.Set("additionalProperties", JSONValue(Scalar("boolean")));
    return s;
  } else if constexpr (std::is_same_v<T, JSONObject> || std::is_base_of_v<JSONObject, T>) {
    // One never set is written as null.
    return Nullable(Scalar("object"));
  } else if constexpr (std::is_same_v<T, JSONArray>) {
    JSONObject s = Scalar("array");
    s.Set("items", JSONValue(JSONObject::New()));
    return Nullable(std::move(s));
  } else {
    // JSONValue, and types whose own codec says nothing of its form.
    return JSONObject::New();
  }
}

template <class T>
void SchemaSet::CollectMembers(describe_detail::Members& out) {
  record_detail::ForEachField(T::JSONFields(), [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>;
    if constexpr (Record<M>) {
      if (f.flags & Inline) {
        CollectMembers<M>(out);
        return;
      }
    }
    JSONObject schema = Of<M>();
    if constexpr (record_detail::IsVector<M>::value || record_detail::IsStringMap<M>::value) {
      if (f.flags & NullIfEmpty) schema = describe_detail::Nullable(std::move(schema));
    }
    if (!(f.flags & OmitEmpty)) out.always.emplace_back(f.name);
    out.properties.Set(std::string(f.name), JSONValue(std::move(schema)));
  });
}

template <class T>
JSONObject SchemaSet::Define() {
  using namespace describe_detail;
  auto [name, known] = Claim(QualifiedName<T>());
  JSONObject ref{{"$ref", JSONValue("#/definitions/" + name)}};
  if (known) return ref;
  // Claimed before its members are described, so a record that holds
  // itself (through a list) refers to the definition being made.
  Store(name, JSONObject::New());
  Members m;
  CollectMembers<T>(m);
  if constexpr (HasDocs<T>) {
    const auto docs = T::JSONDocs();
    ApplyDocs(name, m.properties, docs.data(), docs.size());
  } else if (auto it = external_.find(QualifiedName<T>()); it != external_.end()) {
    ApplyDocs(name, m.properties, it->second.data(), it->second.size());
  }
  JSONObject def{{"type", JSONValue("object")}, {"properties", JSONValue(std::move(m.properties))}};
  if (!m.always.empty()) {
    JSONArray always = JSONArray::New();
    for (auto& key : m.always) always.Append(JSONValue(std::move(key)));
    def.Set("x-always-present", JSONValue(std::move(always)));
  }
  if constexpr (HasRules<T>) {
    std::vector<std::pair<std::string, std::string>> checks;
    const auto rules = T::ValidationRules();
    std::apply(
        [&](const auto&... rule) {
          // Unused for a record whose rules are none (an empty tuple).
          [[maybe_unused]] auto one = [&](const auto& r) {
            std::apply([&](const auto&... check) { (checks.emplace_back(r.key, check.Tag()), ...); }, r.checks);
          };
          (one(rule), ...);
        },
        rules);
    KeepRules(name, def, checks);
    for (const auto& [key, tag] : checks) ApplyCheck(def, key, tag);
  }
  Store(name, std::move(def));
  return ref;
}

}  // namespace tavrin::vxjson

namespace tavrin::vxjson {

template <class T>
JSONObject SchemaOf(SchemaSet& set) {
  return set.Of<T>();
}

}  // namespace tavrin::vxjson
