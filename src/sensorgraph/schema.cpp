/*
 * Turns the schema texts into one schema and fills the resolver table that goes with it.
 * NewPublicSchema builds the schema, adds the scalar serializers, runs the binders and then gives
 * the operations still without a resolver one that answers with an error. That last step has to
 * follow the binders, because it looks at what they have bound.
 */
#include "sensorgraph/schema.h"

#include <cctype>

#include "graph/public/schema.h"
#include "lib/graphql/scalars.h"
#include "lib/util/gofmt.h"

namespace tavrin::sensorgraph {

namespace gql = graphql;

namespace {

// One binder per area, each in a file of its own.
constexpr Binder kBinders[] = {BindRoot,           BindForms,      BindFileSources,   BindFileSourceData,
                                BindFileCollections, BindConnectors, BindAppConnectors, BindYara};

}  // namespace

util::Result<gql::SchemaPtr> BuildPublicSchema() {
  auto texts = graph::publicschema::Texts();
  if (!texts) return util::Fail(texts.error());
  // These are views and not copies, so `texts` has to stay alive until BuildSchema returns.
  std::vector<std::string_view> sources;
  for (const auto& t : *texts) sources.push_back(t.source);
  gql::SchemaOptions so;
  gql::AddScalarCoercions(so);
  auto schema = gql::BuildSchema(sources, so);
  // Only the first of the schema errors reaches the message.
  if (!schema) return util::Fail(util::Sprintf("building the GraphQL schema: %s", schema.error()[0].ToString()));
  return *schema;
}

std::vector<std::string> UnboundOperations(const gql::Schema& schema, const gql::Resolvers& r) {
  std::vector<std::string> out;
  for (const gql::NamedType* root : {schema.query(), schema.mutation()}) {
    // A schema may lack a root type, Mutation for example; its null entry is skipped.
    if (!root) continue;
    for (const gql::Field& f : root->fields)
      if (!r.FindField(root->name, f.name)) out.push_back(util::Sprintf("%s.%s", root->name, f.name));
  }
  return out;
}

std::string NotImplementedMessage(std::string_view field) {
  std::string method(field);
  // toupper is undefined for negative values, hence the cast to unsigned char first. An empty name
  // is left as it is.
  if (!method.empty()) method[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(method[0])));
  return util::Sprintf("not implemented: %s - %s", method, field);
}

void BindNotImplemented(const gql::Schema& schema, gql::Resolvers& r) {
  for (const gql::NamedType* type : {schema.query(), schema.mutation()}) {
    if (!type) continue;
    for (const gql::Field& f : type->fields) {
      // Fields with a resolver are passed over, so the stub goes only to the rest.
      if (r.FindField(type->name, f.name)) continue;
      r.Field(std::string(type->name), std::string(f.name),
              [message = NotImplementedMessage(f.name)](const gql::Resolved&, const vxjson::JSONObject&,
                                                        const gql::ResolveInfo&) -> gql::ResolveResult {
                return std::unexpected(gql::NewFieldError(message));
              });
    }
  }
}

util::Result<PublicSchema> NewPublicSchema(const PublicRoot& root) {
  auto schema = BuildPublicSchema();
  if (!schema) return util::Fail(schema.error());
  auto r = std::make_shared<gql::Resolvers>();
  gql::AddScalarSerializers(*r);
  for (Binder bind : kBinders) bind(*r, root);
  BindNotImplemented(**schema, *r);
  // The table is handed out as pointer to const, so binding has to be finished by now.
  return PublicSchema{*schema, std::move(r)};
}

}  // namespace tavrin::sensorgraph
