#include "lib/vxjson/describe.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/validate/validate.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/fieldcodecs.h"

namespace tavrin::vxjson {
namespace {

// Schemas compared as their JSON text (keys sorted), so a difference reads.
std::string SchemaText(std::string_view text) {
  auto v = ParseWhole(text);
  EXPECT_TRUE(v) << text;
  return v ? MustEncode(*v) : std::string();
}
std::string Written(const JSONValue& v) { return MustEncode(v); }
std::string Written(const JSONObject& o) { return MustEncode(JSONValue(o)); }

struct Kinds {
  std::string text;
  bool flag = false;
  int32_t small = 0;
  int64_t big = 0;
  uint16_t port = 0;
  double ratio = 0;
  TriBool allow = TriBoolNull;
  std::optional<std::string> note;
  std::vector<std::string> names;
  std::vector<std::string> nulled;
  std::map<std::string, int64_t> counts;
  BoolMap keys;
  JSONObject extra;
  JSONArray list;
  JSONValue any;
  util::TimePoint at;
  util::Duration every;
  static constexpr auto JSONFields() {
    return Fields(Field("text", &Kinds::text), Field("flag", &Kinds::flag), Field("small", &Kinds::small),
                  Field("big", &Kinds::big), Field("port", &Kinds::port), Field("ratio", &Kinds::ratio),
                  Field("allow", &Kinds::allow), Field("note", &Kinds::note), Field("names", &Kinds::names),
                  Field("nulled", &Kinds::nulled, NullIfEmpty), Field("counts", &Kinds::counts),
                  Field("keys", &Kinds::keys), Field("extra", &Kinds::extra), Field("list", &Kinds::list),
                  Field("any", &Kinds::any), Field("at", &Kinds::at), Field("every", &Kinds::every));
  }
};

// Each member type's schema is what its codec writes and reads.
TEST(Describe, MemberTypes) {
  SchemaSet set;
  EXPECT_EQ(Written(set.Of<Kinds>()), SchemaText(R"({"$ref":"#/definitions/vxjson.Kinds"})"));
  const JSONObject props = set.Definitions().at("vxjson.Kinds").AsObject("properties");
  const struct {
    std::string_view key, schema;
  } cases[] = {
      {"text", R"({"type":"string"})"},
      {"flag", R"({"type":"boolean"})"},
      {"small", R"({"format":"int32","type":"integer"})"},
      {"big", R"({"format":"int64","type":"integer"})"},
      {"port", R"({"format":"int32","minimum":0,"type":"integer"})"},
      {"ratio", R"({"format":"double","type":"number"})"},
      {"allow", R"({"type":"boolean","x-nullable":true})"},
      {"note", R"({"type":"string","x-nullable":true})"},
      {"names", R"({"items":{"type":"string"},"type":"array"})"},
      {"nulled", R"({"items":{"type":"string"},"type":"array","x-nullable":true})"},
      {"counts", R"({"additionalProperties":{"format":"int64","type":"integer"},"type":"object"})"},
      {"keys", R"({"additionalProperties":{"type":"boolean"},"type":"object"})"},
      {"extra", R"({"type":"object","x-nullable":true})"},
      {"list", R"({"items":{},"type":"array","x-nullable":true})"},
      {"any", R"({})"},
      {"at", R"({"format":"date-time","type":"string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(props.Contains(c.key));
    EXPECT_EQ(Written(props.Get(c.key)), SchemaText(c.schema));
  }
  EXPECT_EQ(props.AsObject("every").AsString("type"), "string");
  EXPECT_EQ(props.size(), std::size(cases) + 1);
  EXPECT_TRUE(set.Problems().empty());
}

// A member that comes out of a list or a map of its own (or out of a
// record that holds itself) has its definition once.
struct Item {
  std::string name;
  std::vector<Item> children;
  static constexpr auto JSONFields() {
    return Fields(Field("name", &Item::name), Field("children", &Item::children, OmitEmpty));
  }
};
struct Audit {
  std::string by;
  int64_t at = 0;
  static constexpr auto JSONFields() { return Fields(Field("by", &Audit::by), Field("at", &Audit::at, OmitEmpty)); }
};
struct Folder {
  int64_t id = 0;
  Audit audit;
  Item root;
  std::optional<Item> spare;
  std::map<std::string, Item> byName;
  static constexpr auto JSONFields() {
    return Fields(Field("id", &Folder::id), Field("audit", &Folder::audit, Inline), Field("root", &Folder::root),
                  Field("spare", &Folder::spare, OmitEmpty), Field("byName", &Folder::byName));
  }
};

TEST(Describe, NestedInlineAndRecursiveRecords) {
  SchemaSet set;
  set.Of<std::vector<Folder>>();
  ASSERT_EQ(set.Definitions().size(), 2u);
  const JSONObject folder = set.Definitions().at("vxjson.Folder");
  const JSONObject props = folder.AsObject("properties");
  // The inline record's members stand among the record's own.
  std::set<std::string> keys;
  for (const auto& [k, v] : props) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"at", "by", "byName", "id", "root", "spare"}));
  EXPECT_EQ(Written(props.Get("root")), SchemaText(R"({"$ref":"#/definitions/vxjson.Item"})"));
  // Swagger reads nothing beside a "$ref": a nullable reference is wrapped.
  EXPECT_EQ(Written(props.Get("spare")), SchemaText(R"({"allOf":[{"$ref":"#/definitions/vxjson.Item"}],"x-nullable":true})"));
  EXPECT_EQ(Written(props.Get("byName")),
            SchemaText(R"({"additionalProperties":{"$ref":"#/definitions/vxjson.Item"},"type":"object"})"));
  // Written whatever its value: every member but the ones left out when empty.
  EXPECT_EQ(Written(folder.Get("x-always-present")), SchemaText(R"(["id","by","root","byName"])"));
  EXPECT_EQ(Written(set.Definitions().at("vxjson.Item").AsObject("properties").Get("children")),
            SchemaText(R"({"items":{"$ref":"#/definitions/vxjson.Item"},"type":"array"})"));
}

// Definitions are named after the innermost namespace and the type; a
// second type of that name takes one namespace more; template arguments
// follow the template's name.
namespace one::inner {
struct Tag {
  std::string a;
  static constexpr auto JSONFields() { return Fields(Field("a", &Tag::a)); }
};
}  // namespace one::inner
namespace two::inner {
struct Tag {
  std::string b;
  static constexpr auto JSONFields() { return Fields(Field("b", &Tag::b)); }
};
}  // namespace two::inner
template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
  static constexpr auto JSONFields() { return Fields(Field("items", &Page::items), Field("total", &Page::total)); }
};

TEST(Describe, Names) {
  SchemaSet set;
  const struct {
    JSONObject got;
    std::string_view ref;
  } cases[] = {
      {set.Of<one::inner::Tag>(), "#/definitions/inner.Tag"},
      {set.Of<two::inner::Tag>(), "#/definitions/two.inner.Tag"},
      {set.Of<one::inner::Tag>(), "#/definitions/inner.Tag"},
      {set.Of<Page<one::inner::Tag>>(), "#/definitions/vxjson.Page-inner.Tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.AsString("$ref"), c.ref);
  EXPECT_EQ(set.Definitions().size(), 3u);

  const struct {
    std::string_view pretty, name;
  } compilers[] = {
      {"std::string_view tavrin::vxjson::describe_detail::QualifiedName() [with T = tavrin::domain::Tag; "
       "std::string_view = std::basic_string_view<char>]",
       "tavrin::domain::Tag"},
      {"std::string_view tavrin::vxjson::describe_detail::QualifiedName() [T = tavrin::app::Page<std::pair<int, "
       "int>>]",
       "tavrin::app::Page<std::pair<int, int>>"},
  };
  for (const auto& c : compilers) EXPECT_EQ(describe_detail::ParseQualifiedName(c.pretty), c.name);
}

// What the record's own tables say: descriptions and examples (read as
// the member's type), what a client must send, and the bounds.
struct Group {
  std::string name;
  std::string color;
  int64_t parent = 0;
  std::vector<std::string> members;
  util::Duration every;
  static constexpr auto JSONFields() {
    return Fields(Field("name", &Group::name), Field("color", &Group::color, OmitEmpty),
                  Field("parent", &Group::parent, OmitEmpty), Field("members", &Group::members, OmitEmpty),
                  Field("every", &Group::every, OmitEmpty));
  }
  static constexpr auto JSONDocs() {
    return Docs({{"name", "The group's name", "edge"},
                 {"parent", "The group it sits in", "42"},
                 {"members", "", R"(["a", "b"])"},
                 {"every", "How often it is checked", "1h"}});
  }
  static constexpr auto ValidationRules() {
    using namespace validate;
    return Rules(Rule("name", &Group::name, Required, Min(3), Max(64)), Rule("parent", &Group::parent, Min(1)),
                 Rule("members", &Group::members, Max(10)), Rule("color", &Group::color, HexColor));
  }
};

TEST(Describe, DocsAndRules) {
  SchemaSet set;
  set.Of<Group>();
  const JSONObject def = set.Definitions().at("vxjson.Group");
  const JSONObject props = def.AsObject("properties");
  const struct {
    std::string_view key, schema;
  } cases[] = {
      {"name", R"({"description":"The group's name","example":"edge","maxLength":64,"minLength":3,"type":"string"})"},
      {"parent", R"({"description":"The group it sits in","example":42,"format":"int64","minimum":1,"type":"integer"})"},
      {"members", R"({"example":["a","b"],"items":{"type":"string"},"maxItems":10,"type":"array"})"},
      {"color", R"({"type":"string"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Written(props.Get(c.key)), SchemaText(c.schema));
  }
  // The type's own note follows the member's.
  EXPECT_EQ(props.AsObject("every").AsString("description").substr(0, 25), "How often it is checked; ");
  EXPECT_EQ(Written(def.Get("required")), SchemaText(R"(["name"])"));
  EXPECT_TRUE(set.Problems().empty());
}

// A body the handler checks without some keys' rules (a creation before
// the store gives the id) is the record's definition without them, under a
// name of its own; the record's stays as it is.
TEST(Describe, WithoutSkippedRules) {
  SchemaSet set;
  const JSONObject ref = set.Of<Group>();
  const JSONObject without = set.Without(ref, {"name"});
  EXPECT_EQ(without.AsString("$ref"), "#/definitions/vxjson.Group-without-name");
  const JSONObject def = set.Definitions().at("vxjson.Group-without-name");
  EXPECT_FALSE(def.Contains("required"));
  const JSONObject props = def.AsObject("properties");
  EXPECT_EQ(Written(props.Get("name")), SchemaText(R"({"description":"The group's name","example":"edge","type":"string"})"));
  EXPECT_EQ(props.AsObject("parent").AsInt64("minimum"), 1);
  EXPECT_EQ(Written(set.Definitions().at("vxjson.Group").Get("required")), SchemaText(R"(["name"])"));
  // Asked again, the same definition; keys without rules, or none, change
  // nothing.
  EXPECT_EQ(Written(JSONValue(set.Without(ref, {"name"}))), Written(JSONValue(without)));
  EXPECT_EQ(Written(JSONValue(set.Without(ref, {"every"}))), Written(JSONValue(ref)));
  EXPECT_EQ(Written(JSONValue(set.Without(ref, {}))), Written(JSONValue(ref)));
}

// A record whose descriptions are kept apart from it (its header is read
// by most of the tree) is described from the table handed to the set, with
// the same checks as its own.
struct Plain {
  int64_t count = 0;
  std::string label;
  static constexpr auto JSONFields() { return Fields(Field("count", &Plain::count), Field("label", &Plain::label)); }
};

TEST(Describe, DocsKeptApart) {
  SchemaSet set;
  set.AddDocs({DocsOf<Plain>({{"count", "How many", "3"}, {"lable", "a typo", ""}})});
  set.Of<Plain>();
  const JSONObject props = set.Definitions().at("vxjson.Plain").AsObject("properties");
  EXPECT_EQ(Written(props.Get("count")),
            SchemaText(R"({"description":"How many","example":3,"format":"int64","type":"integer"})"));
  EXPECT_EQ(Written(props.Get("label")), SchemaText(R"({"type":"string"})"));
  EXPECT_EQ(set.Problems(), (std::vector<std::string>{R"(vxjson.Plain: no member "lable" for its description)"}));
}

// Descriptions that name no member and examples that are no value of their
// member's type are reported, not written.
struct Misdocumented {
  int64_t count = 0;
  bool on = false;
  static constexpr auto JSONFields() { return Fields(Field("count", &Misdocumented::count), Field("on", &Misdocumented::on)); }
  static constexpr auto JSONDocs() {
    return Docs({{"cuont", "a typo", ""}, {"count", "How many", "many"}, {"on", "Whether", "\"yes\""}});
  }
};

TEST(Describe, ProblemsOfTheDocs) {
  SchemaSet set;
  set.Of<Misdocumented>();
  EXPECT_EQ(set.Problems(), (std::vector<std::string>{
                                R"(vxjson.Misdocumented: no member "cuont" for its description)",
                                R"(vxjson.Misdocumented: the example of "count" is no value of its type)",
                                R"(vxjson.Misdocumented: the example of "on" is no value of its type)"}));
  const JSONObject props = set.Definitions().at("vxjson.Misdocumented").AsObject("properties");
  EXPECT_EQ(Written(props.Get("count")), SchemaText(R"({"description":"How many","format":"int64","type":"integer"})"));
}

}  // namespace
}  // namespace tavrin::vxjson
