/*
 * Turns C++ type names and record tables into named JSON Schema definitions. The templates in the
 * header pass in the compiler's spelling of a type; ParseQualifiedName cuts the type out of it,
 * and Claim turns that into a definition name through NameOf. Members are then described through
 * ApplyDocs, the bare definition is saved by KeepRules, and ApplyCheck adds the rules last. That
 * order matters, because Without rebuilds a variant from the saved bare text and applies again
 * just the checks it keeps.
 */
#include "lib/vxjson/describe.h"

#include <algorithm>
#include <charconv>

#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {

namespace describe_detail {

namespace {

// GCC writes the first spelling and Clang the second, so names come out alike under both.
bool IsAnonymous(std::string_view part) { return part == "{anonymous}" || part == "(anonymous namespace)"; }

// "tavrin::domain::Tag" -> {"tavrin", "domain", "Tag"}, anonymous
// namespaces left out; template arguments stay with their type.
std::vector<std::string_view> Parts(std::string_view qualified) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < qualified.size(); ++i) {
    const char ch = qualified[i];
    if (ch == '<' || ch == '(') ++depth;
    if (ch == '>' || ch == ')') --depth;
    // Only a "::" outside brackets separates parts; one inside template arguments or parentheses
    // belongs to the part around it.
    if (depth == 0 && ch == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') {
      if (auto part = qualified.substr(start, i - start); !IsAnonymous(part)) out.push_back(part);
      start = i + 2;
      ++i;
    }
  }
  // The text after the last "::" is the type itself and is kept without the anonymous test.
  out.push_back(qualified.substr(start));
  return out;
}

// A definition's name from the last `count` parts of the name, template
// arguments each by its own short name after a "-" ("app.Page-domain.Sensor").
std::string NameOf(std::string_view qualified, size_t count) {
  // Example with count 2: "tavrin::app::Page<tavrin::domain::Sensor>" gives the parts app and
  // Page, then the argument "domain.Sensor", joined as "app.Page-domain.Sensor". A larger count
  // widens the outer name alone, since arguments are named with 2.
  const size_t open = qualified.find('<');
  auto parts = Parts(qualified.substr(0, open));
  // The project's root namespace is dropped unless it is the whole name.
  if (parts.size() > 1 && parts.front() == "tavrin") parts.erase(parts.begin());
  std::string out;
  for (size_t i = parts.size() > count ? parts.size() - count : 0; i < parts.size(); ++i) {
    if (!out.empty()) out += '.';
    out += parts[i];
  }
  if (open == std::string_view::npos) return out;
  const size_t close = qualified.rfind('>');
  if (close == std::string_view::npos || close < open) return out;
  int depth = 0;
  size_t start = open + 1;
  for (size_t i = start; i <= close; ++i) {
    const char ch = qualified[i];
    if (ch == '<') ++depth;
    // The final ">" closes the outer list, which was never counted in depth, so it is left out
    // here and ends the last argument below.
    if (ch == '>' && i != close) --depth;
    if ((depth == 0 && ch == ',') || i == close) {
      out += "-" + NameOf(util::TrimSpace(qualified.substr(start, i - start)), 2);
      start = i + 1;
    }
  }
  return out;
}

// The view points into the schema's own string, so read it before changing "type". A missing or
// non-string type gives an empty view.
std::string_view TypeOf(const JSONObject& schema) {
  const JSONValue* t = schema.Find("type");
  return t && t->string_if() ? std::string_view(*t->string_if()) : std::string_view();
}

// An empty or unlisted type accepts any value, which covers references wrapped in "allOf".
bool FitsType(const JSONValue& v, std::string_view type) {
  if (type.empty()) return true;
  if (type == "integer") return v.int64_if() != nullptr || v.IsNumberText();
  if (type == "number") return v.int64_if() || v.float64_if() || v.IsNumberText();
  if (type == "boolean") return v.IsBool();
  if (type == "array") return v.IsArray();
  if (type == "object") return v.IsObject();
  return true;
}

}  // namespace

std::string_view ParseQualifiedName(std::string_view pretty) {
  // GCC: "... [with T = tavrin::domain::Tag; std::string_view = ...]";
  // Clang: "... [T = tavrin::domain::Tag]".
  size_t at = pretty.find("T = ");
  if (at == std::string_view::npos) return pretty;
  at += 4;
  int depth = 0;
  size_t end = at;
  for (; end < pretty.size(); ++end) {
    const char ch = pretty[end];
    if (ch == '<' || ch == '(' || ch == '[') ++depth;
    if (ch == '>' || ch == ')') --depth;
    // Tested before the depth drops, so the "]" of an array type such as "int[3]" is passed over
    // and the next one ends the name.
    if (depth == 0 && (ch == ';' || ch == ']')) break;
    if (ch == ']') --depth;
  }
  return pretty.substr(at, end - at);
}

JSONObject Scalar(std::string_view type, std::string_view format) {
  JSONObject s{{"type", JSONValue(type)}};
  if (!format.empty()) s.Set("format", JSONValue(format));
  return s;
}

JSONObject Nullable(JSONObject schema) {
  if (schema.Contains("$ref")) {
    JSONArray all = JSONArray::New();
    all.Append(JSONValue(std::move(schema)));
    schema = JSONObject{{"allOf", JSONValue(std::move(all))}};
  }
  schema.Set("x-nullable", JSONValue(true));
  return schema;
}

JSONObject Documented(JSONObject schema, std::string_view description, std::string_view example) {
  // A reference that Nullable already wrapped has no "$ref" at the top, so it is not wrapped a
  // second time.
  if (schema.Contains("$ref")) {
    JSONArray all = JSONArray::New();
    all.Append(JSONValue(std::move(schema)));
    schema = JSONObject{{"allOf", JSONValue(std::move(all))}};
  }
  if (!description.empty()) {
    // A type's own note (a duration's form) stays after the member's.
    std::string text(description);
    if (const JSONValue* own = schema.Find("description"); own && own->string_if()) text += "; " + *own->string_if();
    schema.Set("description", JSONValue(std::move(text)));
  }
  if (example.empty()) return schema;
  const std::string_view type = TypeOf(schema);
  // Text for a string member is taken as it stands, so 42 becomes "42"; for other types it is
  // parsed as JSON first.
  if (type == "string") {
    schema.Set("example", JSONValue(example));
    return schema;
  }
  auto value = ParseWhole(example);
  if (!value || !FitsType(*value, type)) {
    // A marker for ApplyDocs, which reports the problem and removes it before the member is
    // stored.
    schema.Set("x-bad-example", JSONValue(true));
    return schema;
  }
  schema.Set("example", std::move(*value));
  return schema;
}

void ApplyCheck(JSONObject& definition, std::string_view key, std::string_view tag) {
  if (tag == "required") {
    JSONArray required = definition.AsArray("required");
    if (required.IsAbsent()) required = JSONArray::New();
    // A key already listed is not added again.
    for (const auto& k : required)
      if (k.string_if() && *k.string_if() == key) return;
    required.Append(JSONValue(key));
    definition.Set("required", JSONValue(std::move(required)));
    return;
  }
  const bool min = tag.starts_with("min=");
  if (!min && !tag.starts_with("max=")) return;
  int64_t n = 0;
  // Both prefixes are four characters long, so one offset serves "min=3" and "max=64".
  const std::string_view digits = tag.substr(4);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return;
  JSONValue& props = definition.At("properties");
  JSONObject* properties = props.object_if();
  if (!properties || !properties->Contains(key)) return;
  JSONObject* member = properties->At(key).object_if();
  if (!member) return;
  // The member's type picks the keyword: "min=3" sets minLength on a string, minItems on an array
  // and minimum on a number. A member with no direct type, such as a reference, gets no bound.
  const std::string_view type = TypeOf(*member);
  const char* bound = nullptr;
  if (type == "string")
    bound = min ? "minLength" : "maxLength";
  else if (type == "array")
    bound = min ? "minItems" : "maxItems";
  else if (type == "integer" || type == "number")
    bound = min ? "minimum" : "maximum";
  if (bound) member->Set(bound, JSONValue(n));
}

}  // namespace describe_detail

void SchemaSet::AddDocs(const std::vector<TypeDocs>& docs) {
  // Later docs for the same type replace the earlier ones.
  for (const auto& d : docs) external_[std::string(d.type)] = d.docs;
}

void SchemaSet::ApplyDocs(const std::string& name, JSONObject& properties, const FieldDoc* docs, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const FieldDoc& d = docs[i];
    // Find tests for the key first, so At is asked only for a member that exists.
    JSONValue* member = properties.Find(d.name) ? &properties.At(d.name) : nullptr;
    if (!member || !member->object_if()) {
      Problem(name + ": no member \"" + std::string(d.name) + "\" for its description");
      continue;
    }
    JSONObject documented = describe_detail::Documented(*member->object_if(), d.description, d.example);
    if (documented.Contains("x-bad-example")) {
      Problem(name + ": the example of \"" + std::string(d.name) + "\" is no value of its type");
      documented.Remove("x-bad-example");
    }
    *member = JSONValue(std::move(documented));
  }
}

JSONObject SchemaSet::Named(const std::string& name, JSONObject definition) {
  // The first definition stored under a name wins; a later one is dropped and just the reference
  // returned.
  if (!definitions_.contains(name)) Store(name, std::move(definition));
  return JSONObject{{"$ref", JSONValue("#/definitions/" + name)}};
}

void SchemaSet::KeepRules(const std::string& name, const JSONObject& bare,
                          std::vector<std::pair<std::string, std::string>> checks) {
  // Kept as text, so each variant is decoded into an object of its own.
  ruled_[name] = {MustEncode(JSONValue(bare)), std::move(checks)};
}

JSONObject SchemaSet::Without(const JSONObject& schema, const std::vector<std::string_view>& skip) {
  constexpr std::string_view kPrefix = "#/definitions/";
  const std::string ref = schema.AsString("$ref");
  if (!ref.starts_with(kPrefix) || skip.empty()) return schema;
  const std::string name = ref.substr(kPrefix.size());
  auto it = ruled_.find(name);
  if (it == ruled_.end()) return schema;
  auto skipped = [&](std::string_view key) { return std::find(skip.begin(), skip.end(), key) != skip.end(); };
  // Skipping keys that carry no check would only duplicate the definition, so the original
  // reference is returned.
  bool any = false;
  for (const auto& [key, tag] : it->second.checks) any = any || skipped(key);
  if (!any) return schema;
  std::string variant = name + "-without";
  // The name lists every skipped key in the order given, so the same keys in another order make a
  // separate definition.
  for (std::string_view key : skip) variant += "-" + std::string(key);
  if (!definitions_.contains(variant)) {
    JSONObject def;
    if (!Decode(it->second.bare, def)) return schema;
    for (const auto& [key, tag] : it->second.checks)
      if (!skipped(key)) describe_detail::ApplyCheck(def, key, tag);
    Store(variant, std::move(def));
  }
  return JSONObject{{"$ref", JSONValue(std::string(kPrefix) + variant)}};
}

std::pair<std::string, bool> SchemaSet::Claim(std::string_view qualified) {
  // A type seen before keeps its first name, and true tells Define to return the reference without
  // describing it again.
  if (auto it = names_.find(qualified); it != names_.end()) return {it->second, true};
  // A name another type holds takes one namespace more, until it is free.
  std::string name;
  for (size_t count = 2;; ++count) {
    name = describe_detail::NameOf(qualified, count);
    auto owner = owners_.find(name);
    // Once the namespaces run out the name stops changing, so the cap is what ends the loop then.
    if (owner == owners_.end() || count > 16) break;
  }
  owners_[name] = std::string(qualified);
  names_.emplace(std::string(qualified), name);
  return {name, false};
}

}  // namespace tavrin::vxjson
