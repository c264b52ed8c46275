/*
 * Builds a GraphQL schema from the framework's, the server's and the linked connectors' texts,
 * binds resolvers to its fields and runs documents against it. NewPrivateSchema does the work
 * once: it collects texts, builds the schema, then adds resolvers that capture pointers from
 * PrivateRoot. Execute later takes a document through parsing, validation and execution. Connector
 * queries end in the registry's describe call or in InvokeConnectorCapability, and reported errors
 * end in the file source database. The objects behind PrivateRoot must outlive the schema, and
 * connectors must be preloaded before it is built.
 */
#include "sensorgraph/private/private.h"

#include "domain/files.h"
#include "domain/repo.h"
#include "graph/private/schema.h"
#include "graph/public/schema.h"
#include "lib/graphql/language.h"
#include "lib/graphql/scalars.h"
#include "lib/graphql/validate.h"
#include "lib/logctl/logctl.h"
#include "lib/util/gofmt.h"
#include "lib/util/resources.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/numparse.h"
#include "sensorgraph/invoke.h"
#include "sensorgraph/registry.h"
#include "sensorgraph/runtime.h"
#include "sensorgraph/schema.h"

namespace tavrin::sensorgraph::privateschema {

namespace gql = graphql;
using vxjson::JSONObject;
using vxjson::JSONValue;

namespace {

// Each connector's resolvers package compiles its queries in under this
// path; a linked connector's text is there, an unlinked one's is not.
constexpr std::string_view kConnectorTexts = "src/connectors/integrations/";
constexpr std::string_view kConnectorTextName = "/resolvers/schema.graphql";

gql::ResolveResult Acknowledged() {
  JSONObject o = JSONObject::New();
  o.Set("acknowledged", JSONValue(true));
  return gql::Resolved(JSONValue(std::move(o)));
}

// Reads the report leniently: a missing input leaves both texts empty, and the empty entity then
// fails as an invalid ID. The ID is parsed before the database is checked, so a malformed one gets
// its own message even without a database.
gql::ResolveResult ProcessFileError(domain::FileSourceDBService* db, const JSONObject& args) {
  const JSONValue* input = args.Find("input");
  const JSONObject* o = input ? input->object_if() : nullptr;
  const std::string entity = o ? o->AsString("entityID") : "";
  const std::string text = o ? o->AsString("error") : "";
  logctl::Debugf("ProcessFileError for %q: %s", entity, text);
  auto id = vxjson::ParseInt64(entity);
  if (!id) return std::unexpected(gql::NewFieldError(util::Sprintf("unable to persist %q due to invalid file source ID: %s", text, entity)));
  const auto failed = [&] {
    return std::unexpected(gql::NewFieldError(util::Sprintf("unable to persist error for files source ID %q: %s", entity, text)));
  };
  if (!db) return failed();
  domain::FileSourceError e;
  e.FileSourceID = *id;
  e.Message = text;
  e.CreatedAt = util::Clock::now();
  // The store's own error goes to the log alone; the caller gets the general "unable to persist"
  // text. A well-formed ID that matches no file source, such as 987654 in the tests, is refused on
  // this path.
  if (auto st = db->UpsertFileSourceError(e); !st) {
    logctl::Errorf("storing the reported error of file source %d: %v", *id, st.error());
    return failed();
  }
  return Acknowledged();
}

}  // namespace

util::Result<PrivateSchema> NewPrivateSchema(const PrivateRoot& root) {
  auto framework = graph::publicschema::FrameworkTexts();
  if (!framework) return util::Fail(framework.error());
  auto own = graph::privateschema::Texts();
  if (!own) return util::Fail(own.error());
  // Holds views, not copies, so `framework` and `own` have to stay alive until BuildSchema has
  // read them.
  std::vector<std::string_view> texts;
  for (const auto& t : *framework) texts.push_back(t.source);
  // The server's text declares Query and Mutation; the rest extend them.
  for (const auto& t : *own) texts.push_back(t.source);
  for (const std::string& path : util::resources::List(kConnectorTexts))
    if (path.ends_with(kConnectorTextName))
      if (auto bytes = util::resources::Get(path)) texts.push_back(*bytes);
  gql::SchemaOptions so;
  gql::AddScalarCoercions(so);
  // Scalar coercions are added to the options before this call, as BuildSchema takes them as
  // input. On failure just the first of the errors is passed on.
  auto schema = gql::BuildSchema(texts, so);
  if (!schema)
    return util::Fail(util::Sprintf("building the private GraphQL schema: %s", schema.error()[0].ToString()));

  auto r = std::make_shared<gql::Resolvers>();
  gql::AddScalarSerializers(*r, false);
  BindForms(*r, PublicRoot{.Connectors = root.Connectors});
  r->Field("Query", "test", [](const gql::Resolved&, const JSONObject&, const gql::ResolveInfo&) -> gql::ResolveResult {
    return gql::Resolved(JSONValue(std::string("success")));
  });
  r->Field("Mutation", "processFileError",
           [db = root.DB](const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo&) {
             return ProcessFileError(db, args);
           });
  // A connector's describe query, "connectorGenericHttp", is its registry
  // method "connectorGenericHTTP" but for letter case.
  if (root.Connectors)
    for (const gql::Field& f : (*schema)->query()->fields)
      for (const std::string& key : root.Connectors->Keys())
        if (util::EqualFold(f.name, key))
          r->Field("Query", std::string(f.name),
                   [registry = root.Connectors, key](const gql::Resolved&, const JSONObject&,
                                                     const gql::ResolveInfo&) -> gql::ResolveResult {
                     // Describes the connector afresh at each query and does not use the preloaded
                     // copy. The background context sets no deadline of its own.
                     auto c = registry->CallConnectorDynamically(connectors::ui::models::Context::Background(), key);
                     if (!c) return std::unexpected(gql::NewFieldError(c.error().Message()));
                     auto json = vxjson::ToJSON(*c);
                     if (!json) return std::unexpected(gql::NewFieldError(json.error().Message()));
                     return gql::Resolved(std::move(*json));
                   });
  // A fetch query is the fetch a capability names ("genericHttpFetch"),
  // served by the resolver of the connector that describes it.
  if (root.Resolvers)
    for (const auto& connector : root.Resolvers->registry().Preloaded())
      for (const auto& capability : connector.Capabilities) {
        // A capability can name a fetch that the built schema does not offer, for instance when no
        // text declares that query; such a name is passed over.
        if (capability.Fetch.empty() || !(*schema)->query()->FindField(capability.Fetch)) continue;
        // The capability and the connector ID are captured by value, so the closure does not
        // depend on the registry's list. The resolver is looked up by ID at each call, and a null
        // result becomes the "resolver is invalid (nil)" error.
        r->Field("Query", capability.Fetch,
                 [runtime = root.Resolvers, id = connector.ID, capability](
                     const gql::Resolved&, const JSONObject& args, const gql::ResolveInfo&) -> gql::ResolveResult {
                   connectors::ui::models::AppConnectorInput input;
                   if (auto st = vxjson::FromJSON(args.Get("input"), input); !st)
                     return std::unexpected(gql::NewFieldError(st.error().Message()));
                   auto ack = InvokeConnectorCapability(connectors::ui::models::Context::Background(), capability,
                                                        input, runtime->ResolverFor(id));
                   if (!ack) return std::unexpected(gql::NewFieldError(ack.error().Message()));
                   auto json = vxjson::ToJSON(*ack);
                   if (!json) return std::unexpected(gql::NewFieldError(json.error().Message()));
                   return gql::Resolved(std::move(*json));
                 });
      }
  // Comes after the bindings above, so that fields left without a resolver, such as processFile,
  // answer "not implemented".
  BindNotImplemented(**schema, *r);
  return PrivateSchema{*schema, std::move(r)};
}

std::string Execute(const PrivateSchema& s, std::string_view query, JSONObject variables) {
  auto doc = gql::Parse(query);
  if (!doc) return gql::RequestError(doc.error().message).ToJSON();
  auto errors = gql::Validate(*s.schema, **doc);
  // Validation can find several errors; the response carries the first one.
  if (!errors.empty()) return gql::RequestError(errors.front().error.message).ToJSON();
  gql::ExecuteRequest req;
  // The request borrows raw pointers. They stay valid because `s` and `doc` both outlive the
  // Execute call.
  req.schema = s.schema.get();
  req.document = doc->get();
  req.variables = std::move(variables);
  req.resolvers = s.resolvers.get();
  return gql::Execute(req).ToJSON();
}

}  // namespace tavrin::sensorgraph::privateschema
