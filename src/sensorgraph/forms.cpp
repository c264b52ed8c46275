// The connector framework's types as the public schema serves them. A
// description reaches the resolvers as its JSON form, whose members the
// default resolver reads; only the readme (a text in the description, a
// component in the schema) and the abstract types need resolvers.

#include "sensorgraph/schema.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

const JSONObject* ObjectOf(const gql::Resolved& v) {
  const JSONValue* j = v.json();
  return j ? j->object_if() : nullptr;
}

bool Has(const JSONObject& o, std::string_view key) { return o.Find(key) != nullptr; }

}  // namespace

void BindForms(gql::Resolvers& r, const PublicRoot&) {
  // The form resolver's Readme: a component with an empty identifier, also
  // for an empty readme.
  r.Field("AppConnector", "readme",
          [](const gql::Resolved& parent, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
            const JSONObject* connector = ObjectOf(parent);
            JSONObject markdown = JSONObject::New();
            markdown.Set("id", JSONValue(std::string()));
            markdown.Set("markdown", JSONValue(connector ? connector->AsString("readme") : std::string()));
            return gql::Resolved(JSONValue(std::move(markdown)));
          });
  // The members tell the kinds apart as the validator's reader does.
  r.Types("UIDynamicValidator", [](const gql::Resolved& v, const gql::NamedType&) -> std::optional<std::string> {
    const JSONObject* o = ObjectOf(v);
    if (!o) return std::nullopt;
    if (Has(*o, "min") || Has(*o, "max")) return "UIRangeValidator";
    if (Has(*o, "pattern")) return "UIRegexValidator";
    return "UIURLValidator";
  });
  r.Types("UIComponent", [](const gql::Resolved& v, const gql::NamedType&) -> std::optional<std::string> {
    const JSONObject* o = ObjectOf(v);
    if (!o) return std::nullopt;
    return Has(*o, "markdown") ? "UIMarkdown" : "UIImage";
  });
}

}  // namespace tavrin::sensorgraph
